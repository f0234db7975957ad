// The answers a TLS pad sends: whatever the bytes, the answer check and the opening answer's
// decoding either accept them within their bounds or refuse them with their own errors.

#include "sdk/tls/Packets.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

using namespace Tabrix::Kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy, so a read past the end is a heap overflow the sanitizer reports.
    const Report packet(data, data + size);
    const RequestKey key = requestKeyOf(packet.data(), packet.size());
    try {
        Answer answer;
        if (readAnswer(packet, key, answer) && answer.status < 0) {
            std::abort(); // a refusal is an error, never an answer
        }
    } catch (const Interface::send_error& refused) {
        if (refused.status() >= 0) {
            std::abort();
        }
    } catch (const std::runtime_error&) {
    }
    try {
        const auto opening = decodeOpeningAnswer(packet);
        if (packet.size() < 12 || opening.values.size() != (packet.size() - 10) / 2) {
            std::abort();
        }
    } catch (const std::runtime_error&) {
    }
    if (size >= OobItem::InformationLength) {
        std::array<std::uint8_t, OobItem::InformationLength> item{};
        std::copy_n(data, item.size(), item.begin());
        if (decodeOobInformation(item).productId != ((data[7] << 8) | data[8])) {
            std::abort();
        }
    }
    return 0;
}
