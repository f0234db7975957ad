#pragma once

// Consumers blocked on a transport's subscriptions, two in each of the three pops, the timed
// one with a deadline a minute away: what each pop ended with, or that one still waited
// seconds after the event that should have woken it.

#include "sdk/usb/Interface.h"

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Tabrix::Testing {

class QueueWaiters {
public:
    using Clock = std::chrono::steady_clock;

    enum class Pop { one, all, until };

    explicit QueueWaiters(Kiv::Interface& transport) {
        for (const Pop pop : {Pop::one, Pop::all, Pop::until, Pop::one, Pop::all, Pop::until}) {
            waiters_.push_back(std::make_unique<Waiter>(transport.interfaceQueue(), pop));
        }
        // No sign shows that a thread is inside its wait. One that comes late finds the
        // queue closed and returns at once all the same: the pause only makes this the case
        // of consumers that already wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    QueueWaiters(const QueueWaiters&) = delete;
    QueueWaiters& operator=(const QueueWaiters&) = delete;
    ~QueueWaiters() { release(); }

    /// Call right before the event that must wake them.
    void markEvent() { event_ = Clock::now(); }

    /// Each waiter's pops, e.g. "device_removed_error, closed", or "still waiting" for one
    /// that `limit` after the event had not ended; such a one is then let go.
    std::vector<std::string> outcomes(std::chrono::seconds limit = std::chrono::seconds(5)) {
        std::vector<std::string> result;
        for (auto& waiter : waiters_) {
            if (waiter->done.wait_until(event_ + limit) == std::future_status::ready) {
                result.push_back(waiter->done.get());
            } else {
                result.push_back("still waiting");
            }
        }
        release();
        return result;
    }

private:
    struct Waiter {
        Waiter(Kiv::InterfaceQueue subscription, Pop pop)
            : queue(std::move(subscription)),
              done(std::async(std::launch::async, [this, pop] { return popUntilEnd(pop); })) {}
        ~Waiter() {
            if (done.valid()) {
                done.wait();
            }
        }

        // Reports that arrive (a pad's pen) are taken and not told; failures and the end are.
        std::string popUntilEnd(Pop pop) {
            std::string text;
            for (;;) {
                try {
                    const std::string ended = popOnce(pop);
                    if (ended != "item") {
                        return text + ended;
                    }
                } catch (const std::exception& failure) {
                    text += std::string(failure.what()) + ", ";
                }
            }
        }
        const char* popOnce(Pop pop) {
            Kiv::Report report;
            std::deque<Kiv::Report> reports;
            switch (pop) {
            case Pop::one:
                return queue.wait_pop(report) ? "item" : "closed";
            case Pop::all:
                return queue.wait_pop_all(reports) ? "item" : "closed";
            case Pop::until:
                switch (queue.wait_pop_until(report, Clock::now() + std::chrono::minutes(1))) {
                case Kiv::pop_status::no_timeout:
                    return "item";
                case Kiv::pop_status::timeout:
                    return "timeout";
                case Kiv::pop_status::closed:
                    return "closed";
                }
            }
            return "?";
        }

        Kiv::InterfaceQueue queue;
        std::future<std::string> done;
    };

    // A waiter still blocked is let go by its own queue, so that it can be joined.
    void release() {
        for (auto& waiter : waiters_) {
            waiter->queue.queue().close();
        }
        waiters_.clear();
    }

    std::vector<std::unique_ptr<Waiter>> waiters_;
    Clock::time_point event_ = Clock::now();
};

} // namespace Tabrix::Testing
