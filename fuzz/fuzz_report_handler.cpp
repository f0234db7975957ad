// The input-report walk: whatever a pad sends, in either layout, the walk ends inside the
// bytes (or raises the decoder's range_error in secure mode) and wipes what it decrypted.

#include "sdk/protocol/ReportHandler.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

using namespace Tabrix::Kiv::ProtocolHelper;

namespace {

// Reads every field of what it is given, so the sanitizers see any byte out of bounds.
class Touching : public ReportHandler {
public:
    std::uint64_t sum = 0;

    void decrypt(std::span<std::uint8_t> payload) override {
        if (payload.size() != 16 && payload.size() != 20) {
            std::abort();
        }
        for (auto& byte : payload) {
            byte ^= 0x5A;
        }
    }
    void onPenSample(const PenSample& r) override { add(r); }
    void onPenSampleTimeCount(const PenSampleTimeCount& r) override { add(r); }
    void onPenSampleTimeCountSequence(const PenSampleTimeCountSequence& r) override {
        add(r);
        sum += r.sequence;
    }
    void onPenSamplePair(const PenSamplePair& r) override { add(r.first), add(r.second); }
    void onPenSamplePairCounts(const PenSamplePairCounts& r) override { sum += r.count2; }
    void onPenSampleCounts(const PenSampleCounts& r) override { sum += r.value; }
    void onEventNibbles(const EventNibbles& r) override {
        for (const auto digit : r.digits) {
            if (digit > 15) {
                std::abort();
            }
        }
    }
    void onSealedEventNibbles(const SealedEventNibbles& r) override { onEventNibbles(r.event); }

private:
    void add(const PenSample& r) {
        if (r.rdy > 1 || r.sw > 7 || r.pressure > 4095) {
            std::abort();
        }
        sum += r.x + r.y;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy, so a read past the end is a heap overflow the sanitizer reports.
    const std::vector<std::uint8_t> bytes(data, data + size);
    for (const bool secure : {false, true}) {
        Touching handler;
        try {
            const auto [stop, known] = handler.handleReport(bytes.begin(), bytes.end(), secure);
            if (stop < bytes.begin() || stop > bytes.end() || (secure && !known)) {
                std::abort();
            }
        } catch (const std::range_error&) {
            if (!secure) {
                std::abort(); // HID mode stops before a short report instead
            }
        }
    }
    return 0;
}
