/*
 * Buffers outgoing bytes for one client socket and sends them without blocking. queue appends to
 * out_, and reply and replyCode wrap payloads in reply frames. flush sends from outAt_ onward; it
 * marks the connection dead on a send error, or, when closeAfterFlush is set, once everything has
 * been sent.
 */
#include "sim/server/Connection.h"

#include <cerrno>
#include <sys/socket.h>

namespace Tabrix::Kivsim {

void Connection::queue(std::span<const std::uint8_t> bytes) {
    // Once every queued byte has been sent, the buffer is reset rather than left to grow; unsent
    // bytes are never dropped.
    if (outAt_ > 0 && outAt_ == out_.size()) {
        out_.clear();
        outAt_ = 0;
    }
    out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void Connection::queueText(const std::string& text) {
    queue(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void Connection::reply(std::uint32_t sequence, const std::vector<std::uint8_t>& payload) {
    queue(Wire::encodeFrame(Wire::Type::reply, sequence, payload));
}

void Connection::replyCode(std::uint32_t sequence, std::uint32_t code) {
    Wire::Writer out;
    out.u32(code);
    reply(sequence, out.take());
}

void Connection::flush() {
    while (pending() > 0) {
        // With MSG_NOSIGNAL, a closed peer shows up as a send error, which marks the connection
        // dead, instead of raising SIGPIPE.
        const ssize_t count = ::send(fd_.get(), out_.data() + outAt_, pending(), MSG_NOSIGNAL);
        if (count < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                return;
            }
            dead = true;
            return;
        }
        outAt_ += static_cast<std::size_t>(count);
    }
    if (closeAfterFlush) {
        dead = true;
    }
}

} // namespace Tabrix::Kivsim
