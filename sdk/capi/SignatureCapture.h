#pragma once

// A signature capture behind a kiv_capture handle: sign's engine (CaptureControl over a
// PadSession, the writers of Signature) run on the library's threads. The session's thread
// reads the pad; the capture's own thread hands the samples and presses to the caller's
// callbacks in order (never under the engine's lock, so they may call back), keeps the
// timeout, and once the capture ends waits for the session, keeps the signature of an OK,
// gives the pad back and calls the end callback.
//
// The handle counts its users as kiv_pad does: the caller's ownership and the capture's
// thread. kiv_capture_free gives up the caller's share (after the thread ended, unless it is
// called on one of the capture's threads); whoever leaves last destroys it.

#include "sdk/capi/include/kiv/kiv.h"

#include "sdk/capi/Pad.h"
#include "utilities/sign/CaptureControl.h"
#include "utilities/sign/PadSession.h"
#include "utilities/sign/Signature.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace Tabrix::Capi {

// The caller's options, read and copied when the capture starts.
struct CaptureSettings {
    Kivutilities::Sign::PromptText text;
    Kivutilities::Sign::CaptureRecord record; // the texts as the record keeps them
    std::optional<std::chrono::steady_clock::time_point> deadline;
    Kivutilities::Sign::EmptySignature empty = Kivutilities::Sign::EmptySignature::refused;
    std::optional<Kivutilities::Sign::DocumentBinding> document;
    kiv_capture_sample_fn onSample = nullptr;
    kiv_capture_button_fn onButton = nullptr;
    kiv_capture_end_fn onEnd = nullptr;
    void* user = nullptr;
};

// Reads and checks the options (ApiError INVALID_ARGUMENT); reads the document's hash.
CaptureSettings readCaptureOptions(const kiv_capture_options* options);

} // namespace Tabrix::Capi

struct kiv_capture : private Tabrix::Kivutilities::Sign::CaptureEvents {
    // Takes a share of `pad`, which must have been claimed for the capture (capturing set).
    kiv_capture(kiv_pad* pad, Tabrix::Capi::CaptureSettings settings);
    ~kiv_capture() override;
    kiv_capture(const kiv_capture&) = delete;
    kiv_capture& operator=(const kiv_capture&) = delete;

    // Starts the threads; the handle then holds two shares.
    void start();
    // ApiError NOT_STARTED before the prompt is on the pad.
    void press(kiv_button button);
    // Answers the end once the capture has finished, or nothing at the deadline.
    std::optional<kiv_capture_end> wait(int timeoutMs);
    // The end's status and text, once finished.
    [[nodiscard]] kiv_status endStatus() const;
    [[nodiscard]] std::string endText() const;
    // Samples as kiv_capture_samples hands them out.
    void samples(kiv_signature_sample* into, std::size_t capacity, std::size_t& count) const;
    // The signature, once SIGNED; ApiError INVALID_ARGUMENT otherwise.
    [[nodiscard]] const Tabrix::Kivutilities::Sign::Signature& signature() const;
    // Ends the capture and gives up the caller's share.
    void free() noexcept;

    const std::uint64_t id;

private:
    struct Event {
        enum class Kind { sample, button } kind = Kind::sample;
        kiv_signature_sample sample{};
        kiv_button button = KIV_BUTTON_OK;
        bool fromHost = false;
        bool taken = false;
    };

    // CaptureEvents, told under the engine's lock: queued for the capture's thread.
    void sampleKept(const Tabrix::Kivutilities::Sign::Sample& sample, std::int32_t stroke) override;
    void strokeStarted() override {}
    void strokeEnded(std::size_t /*samples*/) override {}
    void buttonPressed(Tabrix::Kivutilities::Sign::Button button, bool onPad, bool taken) override;
    void queue(const Event& event);

    void ended();             // the engine's end, on whatever thread ended it
    void run();               // the capture's thread
    void deliverUntilEnded(); // the callbacks, the timeout
    void finish();            // the session over: the signature, the pad given back
    [[nodiscard]] bool onOwnThreads() const noexcept;
    // Gives up one share; destroys the capture when it was the last.
    static void release(kiv_capture* capture) noexcept;

    [[nodiscard]] kiv_signature_sample toSample(const Tabrix::Kivutilities::Sign::Sample& sample,
                                                std::int32_t stroke, double timeMs) const;

    kiv_pad* const pad_; // until the capture's thread gives its share back
    // The pad's tablet, for the samples handed out when the pad may be gone.
    const std::uint16_t maxX_;
    const std::uint16_t maxY_;
    const std::uint16_t maxPressure_;
    const Tabrix::Capi::CaptureSettings settings_;
    std::atomic<int> users_{1};
    std::atomic<bool> freed_{false}; // the caller gave up the handle: no more callbacks
    std::atomic<bool> closedByPad_{false};

    Tabrix::Kivutilities::Sign::CaptureControl control_;
    Tabrix::Kivutilities::Sign::PadSession session_;

    std::mutex eventsMutex_;
    std::condition_variable eventsChanged_;
    std::deque<Event, Tabrix::WipingAllocator<Event>> events_;
    bool controlEnded_ = false;

    mutable std::mutex stateMutex_;
    std::condition_variable finishedChanged_;
    bool finished_ = false;
    kiv_capture_end end_ = KIV_CAPTURE_RUNNING;
    kiv_status status_ = KIV_OK;
    std::string text_;
    std::optional<Tabrix::Kivutilities::Sign::Signature> signature_;

    std::optional<std::stop_callback<std::function<void()>>> padClosed_;
    std::atomic<std::thread::id> ownThreadId_{};
    std::thread sessionThread_;
    std::thread thread_; // joins sessionThread_
};
