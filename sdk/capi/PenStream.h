#pragma once

// A pad's pen data for the C caller: its own thread takes the transport's reports, decodes
// them into one sample form and either queues them (bounded: the oldest is dropped and
// counted) or hands each to the caller's callback.

#include "sdk/capi/include/kiv/kiv.h"

#include "sdk/usb/Interface.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace Tabrix::Capi {

// The report form the pad was set to; samples of another form (still in flight from the
// form another program left) are not handed out.
enum class PenForm { any, plain, timed, timedSequenced };

class PenStream {
public:
    // `deliver` calls the callback for a sample; it answers false when the pad has been
    // destroyed meanwhile (the callback closed it), after which the thread touches nothing.
    using Deliver = std::function<bool(kiv_pen_fn fn, void* user, const kiv_pen_sample&)>;

    explicit PenStream(Deliver deliver) : deliver_(std::move(deliver)) {}
    ~PenStream();
    PenStream(const PenStream&) = delete;
    PenStream& operator=(const PenStream&) = delete;

    struct Limits {
        std::uint16_t maxX = 0;
        std::uint16_t maxY = 0;
        std::uint16_t maxPressure = 0;
    };
    // Subscribes to `transport`'s reports and starts the thread; a running one is stopped
    // first. Not from the stream's own thread.
    void start(Kiv::Interface& transport, bool secure, PenForm form, Limits limits,
               std::size_t capacity);
    // Stops the thread (from the thread itself: it ends after its callback) and drops the
    // queue.
    void stop();
    // Wakes every reader for good: the pad is being closed.
    void close();

    kiv_status read(kiv_pen_sample* samples, std::size_t capacity, std::size_t& count,
                    int timeoutMs, std::string& failure);
    [[nodiscard]] std::uint64_t dropped() const;
    // Waits until no call of the previous callback runs, unless called from one.
    void setCallback(kiv_pen_fn fn, void* user);

    // Whether the calling thread is this stream's.
    [[nodiscard]] bool onOwnThread() const noexcept {
        return ownThread_.load() == std::this_thread::get_id();
    }

private:
    void run();
    // false when the pad was destroyed by a callback
    bool take(const kiv_pen_sample& sample);
    // Ends the thread and the subscription; under lifecycle_, not on the stream's thread.
    void end();
    void dropQueue();

    const Deliver deliver_;
    // start and stop from other threads than the stream's, one at a time: the subscription
    // and the thread change only under it. Never taken by the stream's own thread, which a
    // holder may be joining.
    std::mutex lifecycle_;
    std::optional<Kiv::TimedInterfaceQueue> subscription_;
    std::thread thread_;
    std::atomic<std::thread::id> ownThread_{}; // set by the thread itself before any callback
    bool secure_ = false;
    PenForm form_ = PenForm::any;
    Limits limits_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<kiv_pen_sample> queue_;
    std::size_t capacity_ = 0;
    std::uint64_t dropped_ = 0;
    bool running_ = false;
    bool closed_ = false;
    std::optional<kiv_status> ended_; // why the pad's data ended (removed, a failure)
    std::string endText_;
    kiv_pen_fn callback_ = nullptr;
    void* user_ = nullptr;
    bool inCallback_ = false;
};

} // namespace Tabrix::Capi
