#pragma once

#include "utility/cpp/Wipe.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

namespace Tabrix {

/// A locked FIFO that can also carry one stored failure. A stored failure is delivered
/// once, ahead of any items still queued; `interrupted` stops `wait_pop` from blocking.
///
/// Items may be a pad's decrypted input: byte items are wiped whenever the queue lets go of
/// one it still holds (clear, destruction) and whenever a pop overwrites the caller's
/// previous item.
template <typename Container> class concurrent_queue_with_exception {
public:
    using value_type = typename Container::value_type;

    concurrent_queue_with_exception() = default;
    concurrent_queue_with_exception(const concurrent_queue_with_exception&) = delete;
    concurrent_queue_with_exception& operator=(const concurrent_queue_with_exception&) = delete;
    ~concurrent_queue_with_exception() { wipeItems(); }

    /// Adds an item and wakes the waiters.
    void push(const value_type& item) {
        {
            const std::lock_guard lock(mutex_);
            items_.push_back(item);
        }
        condition_.notify_all();
    }

    /// Blocks until an item, a stored failure or an interruption. Returns false only when
    /// interrupted with nothing left to hand out.
    bool wait_pop(value_type& item) {
        std::unique_lock lock(mutex_);
        condition_.wait(lock, [this] { return interrupted_ || exception_ || !items_.empty(); });
        rethrowStored();
        if (items_.empty()) {
            return false;
        }
        popFront(item);
        return true;
    }

    /// As `wait_pop`, but hands out every item queued at once, so that a consumer woken once
    /// takes the whole backlog. `items` is emptied first (its items wiped).
    bool wait_pop_all(Container& items) {
        for (auto& item : items) {
            wipeItem(item);
        }
        items.clear();
        std::unique_lock lock(mutex_);
        condition_.wait(lock, [this] { return interrupted_ || exception_ || !items_.empty(); });
        rethrowStored();
        if (items_.empty()) {
            return false;
        }
        std::swap(items, items_);
        return true;
    }

    /// Ignores `interrupted`: only an item, a failure or the deadline ends the wait.
    template <typename Clock, typename Duration>
    std::cv_status wait_pop_until(value_type& item,
                                  const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock lock(mutex_);
        if (!exception_) {
            while (items_.empty()) {
                if (condition_.wait_until(lock, deadline) == std::cv_status::timeout &&
                    items_.empty() && !exception_) {
                    return std::cv_status::timeout;
                }
                if (exception_) {
                    break;
                }
            }
        }
        rethrowStored();
        popFront(item);
        return std::cv_status::no_timeout;
    }

    /// Drops (and wipes) every item and a stored failure, and wakes the waiters.
    void clear() {
        {
            const std::lock_guard lock(mutex_);
            wipeItems();
            items_.clear();
            exception_ = nullptr;
        }
        condition_.notify_all();
    }

    /// Stores a failure: the next pop rethrows it, once, ahead of any item still queued.
    void set_exception(std::exception_ptr failure) {
        {
            const std::lock_guard lock(mutex_);
            exception_ = std::move(failure);
        }
        condition_.notify_all();
    }

    /// No wake-up: callers follow with notify_all().
    void interrupt() {
        const std::lock_guard lock(mutex_);
        interrupted_ = true;
    }

    /// Wakes every waiter, e.g. after interrupt().
    void notify_all() { condition_.notify_all(); }

private:
    void rethrowStored() {
        if (exception_) {
            std::rethrow_exception(std::exchange(exception_, nullptr));
        }
    }
    void popFront(value_type& item) {
        wipeItem(item);
        item = std::move(items_.front());
        items_.pop_front();
    }
    static void wipeItem(value_type& item) noexcept {
        if constexpr (requires { Tabrix::wipe(item); }) {
            Tabrix::wipe(item);
        }
    }
    void wipeItems() noexcept {
        for (auto& item : items_) {
            wipeItem(item);
        }
    }

    std::condition_variable condition_;
    std::mutex mutex_;
    Container items_;
    std::exception_ptr exception_;
    bool interrupted_ = false;
};

} // namespace Tabrix
