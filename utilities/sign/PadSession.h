#pragma once

// The pad's side of a capture, on a worker thread: connect, read who the pad is, show the
// prompt, turn pen data on, hand every pen sample to the capture until it ends, then clear the
// pad's screen and release the pad, however the capture ended.

#include "sdk/protocol/Protocol.h"
#include "sdk/protocol/ReportHandler.h"
#include "sdk/usb/Interface.h"
#include "utilities/identify/PadIdentity.h"
#include "utilities/runner/PadText.h"
#include "utilities/sign/CaptureControl.h"
#include "utilities/sign/PromptScreen.h"
#include "utilities/sign/Signature.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace Tabrix::Kivutilities::Sign {

// The pad a session runs on, as its messages and the record name it.
struct PadOrigin {
    enum class Kind { hid, composite, tls }; // composite: HID with a bulk pipe
    std::string path;                        // UTF-8
    Kind kind = Kind::hid;
    std::uint16_t vendorId = 0; // a HID pad's; a TLS pad tells its product itself
    std::uint16_t productId = 0;
};

// A sealed pen report came: it needs the pad's key, which no program here holds.
class SealedPenData : public std::runtime_error {
public:
    explicit SealedPenData(std::uint8_t reportId);
};

// The pen samples of the plain pen reports, as the capture takes them, each stamped with the
// arrival of its report (arrivedAt; when none was given, the time it is decoded) from `start`,
// when pen data was turned on. Their capture times come once the capture is over
// (assignTimes). A sealed pen report
// (0x10, 0x31, 0x33) throws SealedPenData, or is skipped while skipSealed is on: its bytes are
// no signature, and taken as samples they would be written as ink.
class SampleReader : public Kiv::ProtocolHelper::ReportHandler {
public:
    using Take = std::function<void(const Sample&)>;
    explicit SampleReader(
        Take take, std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now())
        : take_(std::move(take)), start_(start) {}

    void onPenSample(const Kiv::ProtocolHelper::PenSample& record) override;
    void onPenSampleTimeCount(const Kiv::ProtocolHelper::PenSampleTimeCount& record) override;
    void onPenSampleTimeCountSequence(
        const Kiv::ProtocolHelper::PenSampleTimeCountSequence& record) override;
    void onPenSamplePair(const Kiv::ProtocolHelper::PenSamplePair& record) override;
    void onPenSamplePairCounts(const Kiv::ProtocolHelper::PenSamplePairCounts& record) override;
    void onPenSampleCounts(const Kiv::ProtocolHelper::PenSampleCounts& record) override;
    void skipSealed(bool skip) noexcept { skipSealed_ = skip; }
    // The report about to be handled arrived at `at`.
    void arrivedAt(std::chrono::steady_clock::time_point at) noexcept { arrival_ = at; }

private:
    void refuseSealed(std::uint8_t reportId) const;
    void take(const Kiv::ProtocolHelper::PenSample& record, std::optional<std::uint16_t> timeCount,
              std::optional<std::uint16_t> sequence);

    Take take_;
    std::chrono::steady_clock::time_point start_;
    std::optional<std::chrono::steady_clock::time_point> arrival_;
    bool skipSealed_ = false;
};

class PadSession {
public:
    // `transport`: the pad, already open (PadPicker opens it), released at the end.
    PadSession(PadOrigin pad, std::unique_ptr<Kiv::Interface> transport, PromptText text,
               CaptureControl& control)
        : pad_(std::move(pad)), opened_(std::move(transport)), text_(std::move(text)),
          control_(control) {}
    // `transport` stays its owner's, open, once the session is over.
    PadSession(PadOrigin pad, Kiv::Interface& transport, PromptText text, CaptureControl& control)
        : pad_(std::move(pad)), borrowed_(&transport), text_(std::move(text)), control_(control) {}
    PadSession(const PadSession&) = delete;
    PadSession& operator=(const PadSession&) = delete;

    // The worker body. A removed pad or a failure ends the capture (Ending::removed,
    // Ending::failed, with what failed); it returns once the pad is released.
    void run();
    // Has run() leave its pen data and finish; any thread, any time.
    void stop();

    // Once the capture has begun: the pad, for the outputs' header. Read after run() returned.
    [[nodiscard]] const PadDescription& description() const noexcept { return description_; }
    [[nodiscard]] const std::string& startTime() const noexcept { return startTime_; }
    // When pen data was turned on, the zero of the samples' host times: set before the capture
    // begins, so its events may read it.
    [[nodiscard]] std::chrono::steady_clock::time_point penDataOn() const noexcept {
        return penDataOn_;
    }
    // What failed while clearing the screen or releasing the pad, after the capture ended.
    [[nodiscard]] const std::optional<std::string>& cleanupFailure() const noexcept {
        return cleanupFailure_;
    }

private:
    void describePad(const PadIdentity& identity);
    void capture(Kiv::Interface& transport, Kiv::InterfaceQueue& queue);
    // `reports`: those that came before pen data was turned on.
    // `penDataOn`: when pen data was turned on, the zero of the samples' host times.
    void collect(Kiv::InterfaceQueue& queue, std::deque<Kiv::Report>& reports, bool secure,
                 std::chrono::steady_clock::time_point penDataOn);
    // Sends the prompt as a whole picture, OK drawn enabled or disabled.
    void sendPrompt(Kiv::Protocol& protocol, const PadIdentity& identity, std::uint32_t blockSize,
                    const FittedPrompt& prompt, bool okEnabled, std::stop_token stop);
    // On a thread of its own, so that a transfer never holds up the pen reports: the prompt
    // again each time OK turns enabled or disabled, until the capture ends or `stop`.
    void redrawOnOkChange(Kiv::Interface& transport, const PadIdentity& identity,
                          std::uint32_t blockSize, const FittedPrompt& prompt, bool shown,
                          std::stop_token stop);
    // Clears the screen; releases the pad when the session owns it.
    void cleanUp(Kiv::Interface& transport, bool release);

    PadOrigin pad_;
    std::unique_ptr<Kiv::Interface> opened_;
    Kiv::Interface* borrowed_ = nullptr;
    PromptText text_;
    CaptureControl& control_;
    std::atomic<bool> stopping_{false};
    std::stop_source stopSource_; // ends a status wait or the prompt's transfer at once
    std::atomic<bool> removed_{false};
    bool promptStarted_ = false;
    std::mutex mutex_; // stop() reaches the transport while run() replaces it
    Kiv::Interface* transport_ = nullptr;
    PadDescription description_;
    std::string startTime_;
    std::chrono::steady_clock::time_point penDataOn_{};
    std::optional<std::string> cleanupFailure_;
};

// What an exception being handled says, with the error code of a system error.
std::string failureDescription(const std::exception_ptr& failure);
// Whether it says the pad is gone.
bool isRemoval(const std::exception_ptr& failure);

} // namespace Tabrix::Kivutilities::Sign
