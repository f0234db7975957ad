// The TLS reader's framer: the decrypted stream, cut into records of sizes the input also
// chooses, gives only whole packets whose length fields are their sizes, loses no byte, and
// refuses a length it cannot frame.

#include "sdk/tls/Packets.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

using namespace Tabrix::Kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    // The first byte sets the record size; the rest is the stream.
    const std::size_t recordSize = 1 + data[0] % 64;
    const std::vector<std::uint8_t> stream(data + 1, data + size);
    PacketFramer framer;
    std::size_t delivered = 0;
    const auto check = [&delivered](const Report& packet) {
        const std::uint32_t length = (std::uint32_t{packet[0]} << 24) |
                                     (std::uint32_t{packet[1]} << 16) |
                                     (std::uint32_t{packet[2]} << 8) | packet[3];
        if (length != packet.size() || length < 6 || length > PacketFramer::MaximumPacketLength) {
            std::abort();
        }
        delivered += packet.size();
    };
    std::size_t fed = 0;
    try {
        while (fed < stream.size()) {
            const std::size_t length = std::min(recordSize, stream.size() - fed);
            // An exact-size record, so a read past its end is reported.
            const std::vector<std::uint8_t> record(stream.begin() + static_cast<long>(fed),
                                                   stream.begin() +
                                                       static_cast<long>(fed + length));
            framer.feed(record.data(), record.size(), check);
            fed += length;
            if (delivered + framer.pending() != fed) {
                std::abort();
            }
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
