#pragma once

// Our own reading of a HID report descriptor: per report id and kind, how long the report
// is. That is all the pads' transport needs from the HID parser (the value capabilities).
// It belongs to no backend: the Linux one reads what hidraw hands it, and kivsim checks the
// descriptors it builds.

#include "utility/cpp/platform/Platform.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace Tabrix::Platform {

class HidReportDescriptor {
public:
    // The descriptor breaks a rule that the Linux kernel's parser enforces as well (truncated
    // item, unbalanced collection, pop without push, report id 0, or a limit below).
    class malformed : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Limits of the kernel's parser (hid-core.c): a descriptor beyond them never reaches a
    // hidraw node. Its collection stack grows as needed, so collections may nest to any depth.
    // Largest report: HID_MAX_BUFFER_SIZE less the report id byte.
    static constexpr std::size_t MaxReportPayloadBytes = 16383;
    static constexpr std::uint32_t MaxReportSizeBits = 256;
    // HID_MAX_USAGES: the largest Report Count, and the most usages one main item may have.
    static constexpr std::uint32_t MaxReportCount = 12288;
    static constexpr std::uint32_t MaxUsages = 12288;
    // HID_MAX_FIELDS: main items with usages in one report.
    static constexpr std::size_t MaxFieldsPerReport = 256;
    // HID_GLOBAL_STACK_SIZE: Push items without their Pop.
    static constexpr std::size_t MaxPushDepth = 4;

    // Throws `malformed`; reads nothing beyond `bytes`.
    static HidReportDescriptor parse(std::span<const std::uint8_t> bytes);

    // One entry per report id of this kind that carries data, by ascending id.
    [[nodiscard]] std::vector<HidValueCap> valueCaps(HidReportKind kind) const;
    // Whether reports start with a report id byte on the wire.
    [[nodiscard]] bool usesReportIds() const noexcept { return usesReportIds_; }
    // Usage page and usage of the first application collection; 0 when there is none.
    [[nodiscard]] std::uint16_t usagePage() const noexcept { return usagePage_; }
    [[nodiscard]] std::uint16_t usage() const noexcept { return usage_; }

private:
    HidReportDescriptor() = default;

    // Payload bits per kind and report id; ids never mentioned stay 0.
    std::array<std::array<std::uint32_t, 256>, 3> bits_{};
    bool usesReportIds_ = false;
    std::uint16_t usagePage_ = 0;
    std::uint16_t usage_ = 0;

    friend class HidDescriptorParser;
};

} // namespace Tabrix::Platform
