#pragma once

// Opens sessions on pads with the real system's sharing rules, and lets a second connection
// join a session by its token.

#include "sim/server/Bus.h"
#include "sim/server/ConnectionTable.h"

#include <algorithm>
#include <cwctype>
#include <functional>
#include <random>
#include <string>

namespace Tabrix::Kivsim {

// Device paths compare without regard to case, as the real system's do.
inline bool sameText(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towupper(static_cast<wint_t>(x)) ==
                      std::towupper(static_cast<wint_t>(y));
           });
}

class SessionDesk {
public:
    using PathMatch = std::function<bool(const PadRuntime& pad, const std::wstring& path)>;

    SessionDesk(const Bus& bus, const ConnectionTable& connections)
        : bus_(bus), connections_(connections) {}

    // Opens a session of type `S` on the present pad that `matches` the requested path.
    // Replies and answers null when it cannot.
    template <typename S>
    S* open(Connection& connection, const Wire::Frame& frame, Wire::Reader& in,
            const PathMatch& matches) {
        const auto request = Wire::readOpenRequest(in);
        in.end();
        if (!connection.isFresh()) {
            connection.replyCode(frame.sequence, Wire::Code::badRequest);
            return nullptr;
        }
        PadRuntime* const pad = findPresent(request.path, matches);
        if (pad == nullptr) {
            connection.replyCode(frame.sequence, Wire::Code::missingPath);
            return nullptr;
        }
        if (connections_.conflicts<S>(*pad, request.exclusive)) {
            connection.replyCode(frame.sequence, Wire::Code::held);
            return nullptr;
        }
        S session;
        session.link = {pad, pad->generation()};
        session.exclusive = request.exclusive;
        session.token = newToken();
        connection.role = std::move(session);
        return connection.as<S>();
    }

    // Makes `connection` the follower `F` of the session `S` whose token it sends;
    // `goneCode` answers when that session's pad has left.
    template <typename S, typename F>
    void attach(Connection& connection, const Wire::Frame& frame, Wire::Reader& in,
                std::uint32_t goneCode) {
        const auto token = in.u64();
        in.end();
        const S* const session = connections_.session<S>(token);
        if (!connection.isFresh() || token == 0 || session == nullptr) {
            connection.replyCode(frame.sequence, Wire::Code::badRequest);
            return;
        }
        if (!session->link.live()) {
            connection.replyCode(frame.sequence, goneCode);
            return;
        }
        F follower;
        follower.link = session->link;
        follower.token = token;
        connection.role = std::move(follower);
        connection.replyCode(frame.sequence, Wire::Code::ok);
    }

private:
    PadRuntime* findPresent(const std::wstring& path, const PathMatch& matches) const;
    std::uint64_t newToken();

    const Bus& bus_;
    const ConnectionTable& connections_;
    std::mt19937_64 random_{std::random_device{}()};
};

} // namespace Tabrix::Kivsim
