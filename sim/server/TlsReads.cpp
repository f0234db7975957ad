/*
 * Answers the bulk IN reads that hosts hold pending on a TLS pad. serve hands the pad's waiting
 * bytes to pending reads and sends each with code ok. end closes pending reads with a code and no
 * data. Both walk every connection's TlsPipeReader and take a read out of `pending` before
 * replying, so no read is answered twice.
 */
#include "sim/server/TlsReads.h"

namespace Tabrix::Kivsim {

// The reply body is the 32-bit code followed by the data bytes, sent under the read's sequence so
// the host can match it to its request, then flushed at once.
void TlsReads::answer(Connection& connection, const PendingRead& read, std::uint32_t code,
                      const std::vector<std::uint8_t>& data) {
    Wire::Writer out;
    out.u32(code).bytes(data);
    connection.reply(read.sequence, out.take());
    connection.flush();
}

void TlsReads::serve(PadRuntime& pad) {
    auto* const tls = pad.tls();
    if (tls == nullptr) {
        return;
    }
    // Once takeOutbound has emptied the pad, hasOutbound turns false and the readers visited after
    // it keep their reads pending for a later serve.
    connections_.forEachWith<TlsPipeReader>([&](Connection& connection, TlsPipeReader& reader) {
        if (!reader.pending || reader.link.pad != &pad || connection.dead || !reader.link.live() ||
            !tls->hasOutbound()) {
            return;
        }
        // Copied out before reset, because reset destroys the value held in the optional.
        const auto read = *reader.pending;
        reader.pending.reset();
        // Each read takes at most its own capacity; any bytes left over go to the next reader in
        // the walk.
        answer(connection, read, Wire::Code::ok, tls->takeOutbound(read.capacity));
    });
}

void TlsReads::end(const PadRuntime& pad, std::uint32_t code,
                   std::optional<std::uint64_t> session) {
    connections_.forEachWith<TlsPipeReader>([&](Connection& connection, TlsPipeReader& reader) {
        // With no session given, every pending read on the pad ends; with one, only the reader
        // whose token matches it.
        if (!reader.pending || reader.link.pad != &pad || (session && reader.token != *session)) {
            return;
        }
        const auto read = *reader.pending;
        reader.pending.reset();
        answer(connection, read, code, {});
    });
}

} // namespace Tabrix::Kivsim
