// kivsim's pad firmware and its text inputs: any sequence of feature reports and bulk data
// (pictures in every mode, zlib included), any pad description and any pen trace is
// answered or refused, never a crash.

#include "sim/model/PadModel.h"
#include "sim/model/PenTrace.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace Tabrix::Kivsim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        parsePadFile(text);
    } catch (const PadDescriptionError&) {
    }
    try {
        parseHidRecording(text);
    } catch (const TraceError&) {
    }

    auto spec = preset("colour");
    spec.screenWidth = 13;
    spec.screenHeight = 7;
    spec.busyReads = 1;
    PadModel pad(spec);
    std::size_t at = 0;
    const auto take = [&](std::size_t count) {
        const auto start = data + at;
        const auto taken = std::min(count, size - at);
        at += taken;
        return std::span(start, taken);
    };
    while (at + 2 <= size) {
        const auto op = data[at++] % 4;
        const auto length = data[at++];
        switch (op) {
        case 0: {
            const auto id = take(1);
            if (!id.empty()) {
                pad.getFeature(id[0], length * 3u);
            }
            break;
        }
        case 1:
            pad.setFeature(take(length));
            break;
        case 2:
            pad.bulkData(take(length * 4u));
            break;
        default:
            pad.powerOn();
            break;
        }
    }
    return 0;
}
