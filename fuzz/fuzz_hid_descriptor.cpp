// HID report descriptors come from the device: any byte string must give lengths within
// bounds or a `malformed` error, never a crash or an over-read.
#include "utility/cpp/platform/HidReportDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

using Tabrix::Platform::HidReportDescriptor;
using Tabrix::Platform::HidReportKind;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto descriptor = HidReportDescriptor::parse(std::span(data, size));
        for (const auto kind :
             {HidReportKind::input, HidReportKind::output, HidReportKind::feature}) {
            int previousId = -1;
            for (const auto& cap : descriptor.valueCaps(kind)) {
                if (cap.reportCount == 0 ||
                    cap.reportCount > HidReportDescriptor::MaxReportPayloadBytes ||
                    cap.reportId <= previousId ||
                    (cap.reportId != 0 && !descriptor.usesReportIds())) {
                    std::abort();
                }
                previousId = cap.reportId;
            }
        }
    } catch (const HidReportDescriptor::malformed&) {
    }
    return 0;
}
