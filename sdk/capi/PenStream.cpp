/*
 * Runs a pad's pen data on a thread of its own. run waits on the transport's timed report queue,
 * SampleDecoder turns each report into kiv_pen_sample values, and take either hands each to the
 * caller's callback or appends it to a bounded queue that read drains. lifecycle_ serialises start
 * and stop from other threads; mutex_ guards the queue, the callback and the end state, and
 * changed_ wakes readers and setCallback. Sample copies are wiped once passed on.
 */
#include "sdk/capi/PenStream.h"

#include "sdk/capi/CallGuard.h"
#include "sdk/protocol/ReportBytes.h"
#include "sdk/protocol/ReportHandler.h"
#include "utility/cpp/ReaderThreads.h"
#include "utility/cpp/Wipe.h"

#include <chrono>
#include <iterator>
#include <vector>

namespace Tabrix::Capi {
namespace {

using namespace Kiv::ProtocolHelper;

// steady_clock is CLOCK_MONOTONIC on Linux, the clock kiv_pen_sample promises.
std::int64_t microseconds(std::chrono::steady_clock::time_point at) noexcept {
    // This is the host time every decoded sample carries.
    return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

// Decodes the plain pen forms into kiv_pen_sample; sealed reports and events are ignored.
class SampleDecoder : public ReportHandler {
public:
    SampleDecoder(PenForm form, PenStream::Limits limits, std::vector<kiv_pen_sample>& out)
        : form_(form), limits_(limits), out_(out) {}

    // When the report about to be handled arrived.
    void arrivedAt(std::chrono::steady_clock::time_point arrival) noexcept {
        // Every sample decoded from one report shares that report's arrival time.
        arrivalUs_ = microseconds(arrival);
    }

    void onPenSample(const PenSample& record) override {
        if (accepts(PenForm::plain)) {
            out_.push_back(sampleOf(record));
        }
    }
    void onPenSampleTimeCount(const PenSampleTimeCount& record) override {
        if (accepts(PenForm::timed)) {
            kiv_pen_sample sample = sampleOf(record);
            sample.pad_time = record.timeCount;
            sample.flags |= KIV_SAMPLE_HAS_PAD_TIME;
            out_.push_back(sample);
        }
    }
    void onPenSampleTimeCountSequence(const PenSampleTimeCountSequence& record) override {
        if (accepts(PenForm::timedSequenced)) {
            kiv_pen_sample sample = sampleOf(record);
            sample.pad_time = record.timeCount;
            sample.sequence = record.sequence;
            sample.flags |= KIV_SAMPLE_HAS_PAD_TIME | KIV_SAMPLE_HAS_SEQUENCE;
            out_.push_back(sample);
        }
    }

private:
    // Under PenForm::any all three record forms are taken; any other form takes only its own
    // records.
    bool accepts(PenForm form) const noexcept { return form_ == PenForm::any || form_ == form; }

    kiv_pen_sample sampleOf(const PenSample& record) const noexcept {
        kiv_pen_sample sample{};
        sample.host_time_us = arrivalUs_;
        sample.x = record.x;
        sample.y = record.y;
        sample.pressure = record.pressure;
        sample.max_x = limits_.maxX;
        sample.max_y = limits_.maxY;
        sample.max_pressure = limits_.maxPressure;
        sample.switches = record.sw;
        // Bit 0 of the switches counts as touching and a non-zero rdy as in range: rdy 1 with sw 3
        // gives IN_RANGE and TOUCHING, switches kept as 3.
        sample.flags = static_cast<std::uint8_t>((record.rdy != 0 ? KIV_SAMPLE_IN_RANGE : 0) |
                                                 ((record.sw & 1) != 0 ? KIV_SAMPLE_TOUCHING : 0));
        return sample;
    }

    PenForm form_;
    PenStream::Limits limits_;
    // run's local vector: the decoder appends, and run hands out and wipes after each report.
    std::vector<kiv_pen_sample>& out_;
    std::int64_t arrivalUs_ = 0;
};

void wipeSamples(std::vector<kiv_pen_sample>& samples) noexcept {
    // clear alone would leave the pen coordinates in the vector's storage.
    Tabrix::wipe(samples.data(), samples.size() * sizeof(kiv_pen_sample));
    samples.clear();
}

} // namespace

PenStream::~PenStream() {
    if (subscription_) {
        subscription_->queue().interrupt();
        subscription_->queue().notify_all();
    }
    if (thread_.joinable()) {
        // A thread cannot join itself, so from the stream's own thread it is detached instead.
        if (onOwnThread()) {
            thread_.detach(); // a callback closed its pad: the thread touches nothing more
        } else {
            thread_.join();
        }
    }
}

void PenStream::start(Kiv::Interface& transport, bool secure, PenForm form, Limits limits,
                      std::size_t capacity) {
    const std::lock_guard lifecycle(lifecycle_);
    // The previous thread and subscription end first, so only one thread reads the transport.
    end();
    // The subscription exists before the thread starts, since run uses it at once.
    subscription_.emplace(transport.timedInterfaceQueue());
    secure_ = secure;
    form_ = form;
    limits_ = limits;
    {
        // read and setCallback may be waiting, so the shared state resets under mutex_.
        const std::lock_guard lock(mutex_);
        capacity_ = capacity;
        dropped_ = 0;
        running_ = true;
        ended_.reset();
        endText_.clear();
    }
    thread_ = routedThread([this] {
        // Stored before run, so onOwnThread already holds in the first callback.
        ownThread_ = std::this_thread::get_id();
        run();
    });
}

void PenStream::stop() {
    if (onOwnThread()) {
        // From its own callback the thread ends once the callback returns; the next stop or
        // start from another thread joins it.
        if (subscription_) {
            subscription_->queue().interrupt();
            subscription_->queue().notify_all();
        }
        // With running_ false, take hands out nothing more once this callback returns, and readers
        // wake.
        dropQueue();
        return;
    }
    const std::lock_guard lifecycle(lifecycle_);
    end();
}

void PenStream::end() {
    // Interrupting first wakes the thread out of its wait, so the join below can finish.
    if (subscription_) {
        subscription_->queue().interrupt();
        subscription_->queue().notify_all();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    // Cleared after the join so a reused thread id is not taken for this stream's.
    ownThread_ = std::thread::id();
    subscription_.reset();
    dropQueue();
}

void PenStream::dropQueue() {
    const std::lock_guard lock(mutex_);
    running_ = false;
    for (kiv_pen_sample& sample : queue_) {
        Tabrix::wipe(&sample, sizeof sample);
    }
    queue_.clear();
    // Readers wake; with the queue empty and running_ false they answer not started unless an end
    // reason is set.
    changed_.notify_all();
}

void PenStream::close() {
    const std::lock_guard lock(mutex_);
    // closed_ is never cleared, so every later read answers KIV_ERROR_CLOSED at once.
    closed_ = true;
    changed_.notify_all();
}

void PenStream::run() {
    std::vector<kiv_pen_sample> samples;
    // Form and limits are taken once per thread; start makes a new thread for new settings.
    SampleDecoder decoder(form_, limits_, samples);
    Kiv::TimedReport report;
    try {
        while (subscription_->wait_pop(report)) {
            decoder.arrivedAt(report.arrival);
            const Kiv::Report& bytes = report.bytes;
            decoder.handleReport(ReportBytes(bytes.data()),
                                 ReportBytes(bytes.data() + bytes.size()), secure_);
            // The raw report is wiped as soon as it is decoded.
            report.wipe();
            for (const kiv_pen_sample& sample : samples) {
                // take answers false only when the callback destroyed the pad, and with it this
                // stream, so run returns touching no member.
                if (!take(sample)) {
                    wipeSamples(samples);
                    return; // the pad is gone with this stream
                }
            }
            wipeSamples(samples);
        }
    } catch (...) {
        wipeSamples(samples);
        // Any exception becomes the end reason, which readers get once the queue is drained.
        const Failure failure = describe(std::current_exception());
        const std::lock_guard lock(mutex_);
        ended_ = failure.status;
        endText_ = failure.text;
        changed_.notify_all();
    }
}

bool PenStream::take(const kiv_pen_sample& sample) {
    std::unique_lock lock(mutex_);
    // After stop the thread may still hold decoded samples; they are discarded.
    if (!running_) {
        return true;
    }
    if (callback_ != nullptr) {
        const kiv_pen_fn fn = callback_;
        void* const user = user_;
        inCallback_ = true;
        // The lock is released for the call, so the callback may call back into this stream, for
        // example read or setCallback.
        lock.unlock();
        if (!deliver_(fn, user, sample)) {
            return false;
        }
        lock.lock();
        inCallback_ = false;
        // setCallback waits on changed_ for inCallback_ to clear.
        changed_.notify_all();
        return true;
    }
    // With capacity 2 and a, b queued, c arrives: a is wiped and dropped, dropped_ becomes 1, and
    // b, c remain.
    if (queue_.size() >= capacity_) {
        Tabrix::wipe(&queue_.front(), sizeof(kiv_pen_sample));
        queue_.pop_front();
        ++dropped_;
    }
    queue_.push_back(sample);
    changed_.notify_all();
    return true;
}

kiv_status PenStream::read(kiv_pen_sample* samples, std::size_t capacity, std::size_t& count,
                           int timeoutMs, std::string& failure) {
    count = 0;
    std::unique_lock lock(mutex_);
    const auto ready = [this] {
        return !queue_.empty() || closed_ || ended_ || !running_;
    };
    // A negative timeout waits without limit; 0 only tests the predicate once.
    if (timeoutMs < 0) {
        changed_.wait(lock, ready);
    } else {
        changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    }
    // Closing wins over queued samples.
    if (closed_) {
        failure = "the pad was closed while the call waited";
        return KIV_ERROR_CLOSED;
    }
    while (count < capacity && !queue_.empty()) {
        samples[count++] = queue_.front();
        Tabrix::wipe(&queue_.front(), sizeof(kiv_pen_sample));
        queue_.pop_front();
    }
    if (count > 0) {
        return KIV_OK;
    }
    // The end reason comes only after the queue is drained, so samples decoded before a failure
    // are read first.
    if (ended_) {
        failure = endText_;
        return *ended_;
    }
    if (!running_) {
        failure = "pen data is not started (kiv_pad_start_pen)";
        return KIV_ERROR_NOT_STARTED;
    }
    // Reached only when the wait ran out with the stream running and nothing queued.
    failure = "no pen sample within " + std::to_string(timeoutMs) + " ms";
    return KIV_ERROR_TIMEOUT;
}

std::uint64_t PenStream::dropped() const {
    const std::lock_guard lock(mutex_);
    return dropped_;
}

void PenStream::setCallback(kiv_pen_fn fn, void* user) {
    std::unique_lock lock(mutex_);
    callback_ = fn;
    user_ = user;
    // From the stream's own thread inCallback_ is true for the very callback making this call, so
    // waiting would never end.
    if (!onOwnThread()) {
        changed_.wait(lock, [this] { return !inCallback_; });
    }
}

} // namespace Tabrix::Capi
