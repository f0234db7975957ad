#pragma once

#include "utility/cpp/Wipe.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

namespace Tabrix {

/// How a timed pop ended: with an item, at its deadline, or on a closed queue with nothing
/// left to hand out. Compares with std::cv_status: `closed` equals neither of its values.
enum class pop_status {
    no_timeout, ///< an item was handed out
    timeout,    ///< the deadline passed with nothing to hand out
    closed,     ///< the queue is closed and empty: nothing more will come
};

/// True when `status` is the cv_status of the same name.
constexpr bool operator==(pop_status status, std::cv_status wait) noexcept {
    return (status == pop_status::no_timeout && wait == std::cv_status::no_timeout) ||
           (status == pop_status::timeout && wait == std::cv_status::timeout);
}

/// A locked FIFO of at most `capacity` items that can also carry one stored failure. A stored
/// failure is delivered once, ahead of any items still queued. `interrupted` stops `wait_pop`
/// and `wait_pop_all` from blocking (a consumer's own stop); `closed` stops every pop from
/// blocking (the producer has gone: nothing more can come) until the queue is opened again.
///
/// A full queue drops its oldest item for each new one and counts it (`dropped`), so a
/// consumer that reads too slowly loses reports, never memory.
///
/// Items may be a pad's decrypted input: byte items are wiped whenever the queue lets go of
/// one it still holds (clear, an item dropped, destruction) and whenever a pop overwrites the
/// caller's previous item.
template <typename Container> class concurrent_queue_with_exception {
public:
    using value_type = typename Container::value_type;

    /// 4096 items: about four seconds of a pad's reports at 1000 a second.
    static constexpr std::size_t default_capacity = 4096;

    /// `capacity` items at most; 0 is taken as 1.
    explicit concurrent_queue_with_exception(std::size_t capacity = default_capacity)
        : capacity_(std::max<std::size_t>(capacity, 1)) {}
    concurrent_queue_with_exception(const concurrent_queue_with_exception&) = delete;
    concurrent_queue_with_exception& operator=(const concurrent_queue_with_exception&) = delete;
    ~concurrent_queue_with_exception() { wipeItems(); }

    /// Adds an item, dropping the oldest when full, and wakes the waiters.
    void push(const value_type& item) {
        {
            const std::lock_guard lock(mutex_);
            if (items_.size() >= capacity_) {
                wipeItem(items_.front());
                items_.pop_front();
                ++dropped_;
            }
            items_.push_back(item);
        }
        condition_.notify_all();
    }

    /// Blocks until an item, a stored failure, an interruption or closing. Returns false only
    /// when interrupted or closed with nothing left to hand out.
    bool wait_pop(value_type& item) {
        std::unique_lock lock(mutex_);
        condition_.wait(
            lock, [this] { return interrupted_ || closed_ || exception_ || !items_.empty(); });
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
        condition_.wait(
            lock, [this] { return interrupted_ || closed_ || exception_ || !items_.empty(); });
        rethrowStored();
        if (items_.empty()) {
            return false;
        }
        std::swap(items, items_);
        return true;
    }

    /// Ignores `interrupted`: an item, a failure, closing or the deadline ends the wait.
    /// `item` is left as it was unless the answer is no_timeout.
    template <typename Clock, typename Duration>
    pop_status wait_pop_until(value_type& item,
                              const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock lock(mutex_);
        const bool woken = condition_.wait_until(
            lock, deadline, [this] { return closed_ || exception_ || !items_.empty(); });
        rethrowStored();
        if (!items_.empty()) {
            popFront(item);
            return pop_status::no_timeout;
        }
        return woken ? pop_status::closed : pop_status::timeout;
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

    /// Nothing more will come: wakes every waiter, and every pop then returns what is left,
    /// then false (or pop_status::closed), without blocking.
    void close() {
        {
            const std::lock_guard lock(mutex_);
            closed_ = true;
        }
        condition_.notify_all();
    }

    /// Undoes close(): the producer is back, pops wait for it again.
    void open() {
        const std::lock_guard lock(mutex_);
        closed_ = false;
    }

    /// Whether close() was called since the last open().
    bool closed() {
        const std::lock_guard lock(mutex_);
        return closed_;
    }

    /// How many items a full queue has dropped so far.
    std::uint64_t dropped() {
        const std::lock_guard lock(mutex_);
        return dropped_;
    }

    /// The most items the queue holds.
    std::size_t capacity() const noexcept { return capacity_; }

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
        } else if constexpr (requires { item.wipe(); }) {
            item.wipe();
        }
    }
    void wipeItems() noexcept {
        for (auto& item : items_) {
            wipeItem(item);
        }
    }

    const std::size_t capacity_;
    std::condition_variable condition_;
    std::mutex mutex_;
    Container items_;
    std::exception_ptr exception_;
    std::uint64_t dropped_ = 0;
    bool interrupted_ = false;
    bool closed_ = false;
};

} // namespace Tabrix
