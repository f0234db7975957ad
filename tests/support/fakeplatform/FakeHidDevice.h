#pragma once

#include "utility/cpp/platform/Platform.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

namespace Tabrix::Testing {

using Bytes = std::vector<std::uint8_t>;

// The open rule of a device file: any number of shared openers, or one exclusive one.
// A conflict is the sharing violation (32).
class OpenCount {
public:
    std::error_code tryOpen(bool exclusive);
    void close();
    [[nodiscard]] std::size_t count() const;

private:
    mutable std::mutex mutex_;
    std::size_t count_ = 0;
    bool exclusive_ = false;
};

// One scripted HID pad interface. Tests script it and inspect it from their own thread
// while a reader thread reads from it.
class FakeHidDevice : public std::enable_shared_from_this<FakeHidDevice> {
public:
    // Answers a feature call in place of the report table: fill or read the buffer and
    // return an error code (empty for success).
    using FeatureHandler = std::function<std::error_code(std::uint8_t* buffer, std::size_t length)>;

    explicit FakeHidDevice(Platform::HidAttributes attributes = {});

    void setAttributes(Platform::HidAttributes attributes);
    void failAttributes(std::uint32_t win32Code);
    void setValueCaps(Platform::HidReportKind kind, std::vector<Platform::HidValueCap> caps);
    // valueCaps of that kind fails with this NTSTATUS.
    void failValueCaps(Platform::HidReportKind kind, std::uint32_t ntstatus);

    // A get of report id byte 0 of `report` copies it into the caller's buffer (as much
    // as fits: a shorter report is a short answer); an unknown id fails with
    // ERROR_INVALID_PARAMETER.
    void setFeatureReport(Bytes report);
    void onGetFeature(FeatureHandler handler);
    void onSetFeature(FeatureHandler handler);
    // Feature calls find no answer, as from a pad that has stopped answering: each waits
    // until the caller's stop event is set (995), or 5 s without one (121). False answers again.
    void silence(bool silent = true);
    [[nodiscard]] std::vector<Bytes> featureSets() const;

    // Each read returns the next chunk whole (cut to the reader's capacity), so one chunk
    // can carry several reports.
    void queueRead(Bytes chunk);
    // The next read (after the chunks already queued) fails with this win32api code, when
    // it starts or while it waits.
    void queueReadFailure(std::uint32_t win32Code, Platform::IoStage stage);

    // The pad goes away: reads and feature calls fail with 1167, new opens with 2.
    void unplug();
    [[nodiscard]] bool isUnplugged() const;
    // Opens held, and whether another program holds one open (shared or not).
    [[nodiscard]] std::size_t openHandles() const { return opens_.count(); }

    std::error_code open(bool exclusive, std::unique_ptr<Platform::HidDevice>& out);

    // The calls of an opened handle.
    std::error_code attributes(Platform::HidAttributes& attributes);
    std::error_code valueCaps(Platform::HidReportKind kind,
                              std::vector<Platform::HidValueCap>& out);
    std::error_code getFeature(std::uint8_t* buffer, std::size_t length, std::size_t& received,
                               const Platform::StopEvent* stop = nullptr);
    std::error_code setFeature(const std::uint8_t* buffer, std::size_t length,
                               const Platform::StopEvent* stop = nullptr);
    Platform::HidReadResult read(std::uint8_t* buffer, std::size_t capacity,
                                 const Platform::StopEvent& stop);
    void closeHandle() { opens_.close(); }

private:
    struct ReadStep {
        Bytes chunk;
        std::error_code failure;
        Platform::IoStage stage = Platform::IoStage::completion;
    };
    void pushReadStep(ReadStep step);

    mutable std::mutex mutex_;
    Platform::HidAttributes attributes_;
    std::optional<std::uint32_t> attributesFailure_;
    std::map<Platform::HidReportKind, std::vector<Platform::HidValueCap>> caps_;
    std::map<Platform::HidReportKind, std::uint32_t> capsFailures_;
    std::map<std::uint8_t, Bytes> featureReports_;
    FeatureHandler getHandler_;
    FeatureHandler setHandler_;
    std::vector<Bytes> featureSets_;
    bool silent_ = false;
    std::deque<ReadStep> reads_;
    bool unplugged_ = false;
    // Set whenever a read may have something new to return.
    Platform::StopEvent changed_;
    OpenCount opens_;
};

} // namespace Tabrix::Testing
