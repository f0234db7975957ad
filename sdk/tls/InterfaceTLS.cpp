/*
 * Reads out-of-band items through controlIn. The array initialiser sets byte 0 to the item number
 * and zeroes the rest, and the pad's answer then overwrites the whole buffer before it is decoded
 * or compared.
 */
#include "sdk/tls/InterfaceTLS.h"

#include <array>
#include <thread>

namespace Tabrix::Kiv {

namespace {
constexpr int StatusReads = 26;
} // namespace

OobInformation InterfaceTLS::readOobInformation() {
    std::array<std::uint8_t, OobItem::InformationLength> item{OobItem::Information};
    controlIn(item.data(), static_cast<std::uint16_t>(item.size()));
    return decodeOobInformation(item);
}

std::uint8_t InterfaceTLS::waitForOobStatus(std::uint16_t wanted, std::chrono::milliseconds delay) {
    for (int read = 0; read < StatusReads; ++read) {
        if (read > 0) {
            if (statusSleep_) {
                statusSleep_(delay);
            } else {
                std::this_thread::sleep_for(delay);
            }
        }
        std::array<std::uint8_t, OobItem::StatusLength> status{OobItem::Status};
        controlIn(status.data(), static_cast<std::uint16_t>(status.size()));
        // Bytes 1 and 2 form a big-endian word. With wanted 3, an answer whose bytes 1 and 2 are
        // 0x00 and 0x03 matches and returns 0x03.
        if (static_cast<std::uint16_t>((status[1] << 8) | status[2]) == wanted) {
            return status[2];
        }
    }
    throw timeout_error();
}

} // namespace Tabrix::Kiv
