#pragma once

// The firmware of one simulated pad: feature reports, the status machine, the image
// transfer and the screen. No I/O: the runtime around it moves the bytes and writes files.

#include "sim/model/HidDescriptor.h"
#include "sim/model/PadDescription.h"
#include "sim/model/Reports.h"
#include "sim/model/Screen.h"
#include "sim/model/UnplugTrigger.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace Tabrix::Kivsim {

// How the pad answers a feature transfer.
enum class ReportResult {
    ok,
    unknownReport, // not an id of this pad's descriptor
    wrongLength,   // the transfer does not match the report's length
    refused,       // the pad stalls: wrong direction, a Set its status does not allow, bad
                   // content, or a refusal fault
};

std::string_view resultName(ReportResult result) noexcept;

struct GetAnswer {
    ReportResult result = ReportResult::ok;
    std::vector<std::uint8_t> report; // the full report when ok
};

class PadModel {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    using Log = std::function<void(const std::string&)>;

    explicit PadModel(PadDescription spec, Now now = &Clock::now);

    [[nodiscard]] const PadDescription& spec() const noexcept { return spec_; }
    [[nodiscard]] const ReportTable& reports() const noexcept { return reports_; }
    [[nodiscard]] const std::vector<std::uint8_t>& reportDescriptor() const noexcept {
        return descriptor_;
    }
    void setLog(Log log) { log_ = std::move(log); }

    // A Get of a report with a Get entry is answered in every status; a Set only in the
    // statuses its catalogue entry allows.
    GetAnswer getFeature(std::uint8_t id, std::size_t length);
    ReportResult setFeature(std::span<const std::uint8_t> report);
    // Image bytes that arrive on the bulk pipe.
    void bulkData(std::span<const std::uint8_t> data);

    // A fresh start, as after power-up or a hardware reset: white screen, ready, defaults.
    void powerOn();
    // A hardware reset however it was asked for (the Reset report, or a TLS pad's
    // out-of-band command): the pad restarts once the request is answered.
    void hardwareReset();
    // True once after each hardware reset: the runtime takes the pad off the bus.
    bool takeRestartRequest() { return std::exchange(restartRequested_, false); }
    // A TLS pad answered the host's ClientHello: the handshake is under way.
    void clientHelloAnswered();
    // True once when an armed unplug's moment has come: the runtime takes the pad off the
    // bus, after the request is answered.
    bool takeUnplugRequest() { return std::exchange(unplugRequested_, false); }

    // The status a Status read would report now, without counting as a read.
    [[nodiscard]] std::uint8_t peekStatus();
    [[nodiscard]] std::uint8_t penMode() const noexcept { return penMode_; }
    // Whether the pen goes out sealed (PadDescription::sealedPen) rather than in penMode().
    [[nodiscard]] bool penSealed() const noexcept { return penSealed_; }
    [[nodiscard]] const Screen& screen() const noexcept { return screen_; }
    // Changes with every change of the screen.
    [[nodiscard]] std::uint64_t screenVersion() const noexcept { return screenVersion_; }
    // "white", "picture in 24-bit colour over bulk", ...
    [[nodiscard]] const std::string& screenDescription() const noexcept { return screenText_; }
    // Why the last picture was rejected; empty when the last one was shown.
    [[nodiscard]] const std::string& lastImageError() const noexcept { return imageError_; }
    // The encoding flags in effect: the reported ones, or the product's default when the
    // reported ones name no format.
    [[nodiscard]] std::uint8_t effectiveEncodingFlags() const noexcept;

    // Faults.
    void holdStatus(std::optional<std::uint8_t> status) { heldStatus_ = status; }
    [[nodiscard]] std::optional<std::uint8_t> heldStatus() const noexcept { return heldStatus_; }
    void refuseReport(std::uint8_t id, bool refuse);
    [[nodiscard]] const std::set<std::uint8_t>& refusedReports() const noexcept { return refused_; }
    UnplugTrigger& unplugTrigger() noexcept { return unplugTrigger_; }
    [[nodiscard]] const UnplugTrigger& unplugTrigger() const noexcept { return unplugTrigger_; }

private:
    [[nodiscard]] bool sealsPen() const noexcept {
        return spec_.sealedPen && spec_.encryption != Encryption::none;
    }
    struct Busy {
        std::uint8_t status;
        unsigned readsLeft;
        Clock::time_point until;
    };
    struct ImageTransfer {
        std::uint8_t mode;
        std::vector<std::uint8_t> data;
        std::size_t limit;
        bool overflowed = false;
    };

    std::uint8_t status(bool countRead);
    void startBusy(std::uint8_t status);
    void showWhite(const std::string& why);
    void log(const std::string& text) const;
    std::optional<std::string> whyModeIsRefused(std::uint8_t mode) const;
    ReportResult endImage();

    std::vector<std::uint8_t> answer(std::uint8_t id, std::size_t length);

    PadDescription spec_;
    Now now_;
    Log log_;
    ReportTable reports_;
    std::vector<std::uint8_t> descriptor_;

    Screen screen_;
    std::uint64_t screenVersion_ = 0;
    std::string screenText_;
    std::string imageError_;

    std::optional<Busy> busy_;
    std::optional<ImageTransfer> image_;
    std::uint8_t lastResult_ = 0;
    std::uint8_t penMode_ = 0;
    bool penSealed_ = false;
    bool restartRequested_ = false;
    bool droppedBulkLogged_ = false;
    std::map<std::uint8_t, std::vector<std::uint8_t>> stored_; // reports a host has set

    std::optional<std::uint8_t> heldStatus_;
    std::set<std::uint8_t> refused_;
    UnplugTrigger unplugTrigger_;
    bool unplugRequested_ = false;
};

} // namespace Tabrix::Kivsim
