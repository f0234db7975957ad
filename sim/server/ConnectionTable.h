#pragma once

// Every open client connection, and the questions the rest of the server asks about them.

#include "sim/server/Connection.h"

#include <cstdint>
#include <map>
#include <memory>

namespace Tabrix::Kivsim {

class ConnectionTable {
public:
    Connection& add(std::unique_ptr<Connection> connection);
    // Drops dead connections, and with a session the follower that belongs to it.
    void removeDead();
    void clear() { connections_.clear(); }

    // Number of control clients (`control`) or of device clients.
    [[nodiscard]] std::size_t count(bool control) const;

    template <typename Visit> void forEach(Visit visit) {
        for (auto& [id, connection] : connections_) {
            visit(*connection);
        }
    }
    template <typename Visit> void forEach(Visit visit) const {
        for (const auto& [id, connection] : connections_) {
            visit(static_cast<const Connection&>(*connection));
        }
    }
    // Calls `visit(connection, role)` for every connection whose role is `R`.
    template <typename R, typename Visit> void forEachWith(Visit visit) {
        forEach([&](Connection& connection) {
            if (auto* role = connection.as<R>()) {
                visit(connection, *role);
            }
        });
    }
    template <typename R, typename Visit> void forEachWith(Visit visit) const {
        forEach([&](const Connection& connection) {
            if (const auto* role = connection.as<R>()) {
                visit(connection, *role);
            }
        });
    }

    // A live session of type `S` on `pad` that an open with `exclusive` cannot share.
    template <typename S>
    [[nodiscard]] bool conflicts(const PadRuntime& pad, bool exclusive) const {
        bool found = false;
        forEachWith<S>([&](const Connection& other, const S& session) {
            found = found || (!other.dead && session.link.pad == &pad && session.link.live() &&
                              (exclusive || session.exclusive));
        });
        return found;
    }

    // The session of type `S` with `token` whose connection is still open.
    template <typename S> [[nodiscard]] const S* session(std::uint64_t token) const {
        const S* found = nullptr;
        forEachWith<S>([&](const Connection& other, const S& session) {
            if (found == nullptr && session.token == token && !other.dead) {
                found = &session;
            }
        });
        return found;
    }

private:
    std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    std::uint64_t next_ = 1;
};

} // namespace Tabrix::Kivsim
