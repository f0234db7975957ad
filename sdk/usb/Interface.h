#pragma once

#include "utility/cpp/Export.h"

#include "utility/cpp/concurrent_queue_with_exception.h"
#include "utility/cpp/noncopyable.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace Tabrix::Kiv {

using Report = std::vector<std::uint8_t>;
using ReportQueue = Tabrix::concurrent_queue_with_exception<std::deque<Report>>;

/// A report and when it arrived: the transport's reader reads the clock as the transfer that
/// carried it ends, so that a consumer that falls behind still knows when the pad sent it.
struct TimedReport {
    Report bytes;
    std::chrono::steady_clock::time_point arrival;
    /// The queue wipes its items through this: the bytes may be decrypted pen data.
    void wipe() noexcept { Tabrix::wipe(bytes); }
};
using TimedReportQueue = Tabrix::concurrent_queue_with_exception<std::deque<TimedReport>>;
using Tabrix::pop_status;
using ReportLengths = std::array<std::uint16_t, 256>;

/// Common base of the transport errors; never raised by itself.
class KIV_EXPORT runtime_error : public std::runtime_error {
protected:
    using std::runtime_error::runtime_error;
};

/// The queue registry. Shared so that a subscription handle may outlive its transport.
class KIV_EXPORT InterfaceImpl {
public:
    ///@{
    /// A new queue of at most `capacity` reports and its removal; a report, a failure,
    /// clearing, interrupting, waking, closing or opening again for every queue. A queue
    /// subscribed while the registry is closed starts closed.
    std::shared_ptr<ReportQueue> subscribe(std::size_t capacity);
    std::shared_ptr<TimedReportQueue> subscribeTimed(std::size_t capacity);
    void unsubscribe(const ReportQueue* queue);
    void unsubscribe(const TimedReportQueue* queue);
    void queueReport(const Report& report, std::chrono::steady_clock::time_point arrival);
    void queueSetException(const std::exception_ptr& failure);
    void queueClear();
    void queueInterrupt();
    void queueNotifyAll();
    void queueClose();
    void queueOpen();
    ///@}

private:
    template <typename Visit> void forEachQueue(Visit&& visit);

    /// Read without the lock so that the reader skips all work while nobody listens;
    /// written only under `mutex_`.
    std::atomic<bool> empty_{true};
    std::mutex mutex_;
    std::list<std::shared_ptr<ReportQueue>> queues_;
    std::list<std::shared_ptr<TimedReportQueue>> timedQueues_;
    bool closed_ = false; ///< under `mutex_`
};

/// Move-only subscription: unsubscribes on destruction, and is safe after the transport
/// is gone.
///
/// It holds at most capacity() reports (4096 unless Interface::interfaceQueue was given
/// another number): a consumer that reads too slowly loses the oldest reports, and dropped()
/// counts them. When the transport's connection ends (disconnect, destruction, or a reader
/// that met the pad's removal or another failure, which is handed out first), the queue is
/// closed: every waiter wakes, the reports still queued are handed out, then the pops return
/// false or pop_status::closed at once instead of blocking. A new connect of the same
/// transport opens the queue again.
class KIV_EXPORT InterfaceQueue {
public:
    /// Made by Interface::interfaceQueue(): `queue` receives every report `registry` hands out.
    InterfaceQueue(std::weak_ptr<InterfaceImpl> registry, std::shared_ptr<ReportQueue> queue);
    /// Moves the subscription; the moved-from object holds none.
    InterfaceQueue(InterfaceQueue&&) noexcept = default;
    /// Ends this subscription, then takes over `other`'s.
    InterfaceQueue& operator=(InterfaceQueue&& other) noexcept;
    InterfaceQueue(const InterfaceQueue&) = delete;
    InterfaceQueue& operator=(const InterfaceQueue&) = delete;
    ~InterfaceQueue();

    ///@{
    /// As concurrent_queue_with_exception's calls of the same names: the next report, every
    /// report waiting, or the next one before a deadline; a stored failure is thrown. False
    /// (pop_status::closed for the timed one) once the queue is closed and empty, or, for the
    /// first two, interrupted and empty.
    bool wait_pop(Report& item) { return queue_->wait_pop(item); }
    bool wait_pop_all(std::deque<Report>& items) { return queue_->wait_pop_all(items); }
    template <typename Clock, typename Duration>
    pop_status wait_pop_until(Report& item,
                              const std::chrono::time_point<Clock, Duration>& deadline) {
        return queue_->wait_pop_until(item, deadline);
    }
    ///@}
    /// How many reports were dropped because the queue was full.
    std::uint64_t dropped() { return queue_->dropped(); }
    /// The most reports the queue holds.
    std::size_t capacity() const noexcept { return queue_->capacity(); }
    /// The queue itself.
    ReportQueue& queue() { return *queue_; }

private:
    void unsubscribe() noexcept;

    std::weak_ptr<InterfaceImpl> registry_;
    std::shared_ptr<ReportQueue> queue_;
};

/// As InterfaceQueue, for reports with their arrival times.
class KIV_EXPORT TimedInterfaceQueue {
public:
    /// Made by Interface::timedInterfaceQueue().
    TimedInterfaceQueue(std::weak_ptr<InterfaceImpl> registry,
                        std::shared_ptr<TimedReportQueue> queue);
    TimedInterfaceQueue(TimedInterfaceQueue&&) noexcept = default;
    TimedInterfaceQueue& operator=(TimedInterfaceQueue&& other) noexcept;
    TimedInterfaceQueue(const TimedInterfaceQueue&) = delete;
    TimedInterfaceQueue& operator=(const TimedInterfaceQueue&) = delete;
    ~TimedInterfaceQueue();

    /// As InterfaceQueue::wait_pop.
    bool wait_pop(TimedReport& item) { return queue_->wait_pop(item); }
    /// How many reports were dropped because the queue was full.
    std::uint64_t dropped() { return queue_->dropped(); }
    /// The queue itself.
    TimedReportQueue& queue() { return *queue_; }

private:
    void unsubscribe() noexcept;

    std::weak_ptr<InterfaceImpl> registry_;
    std::shared_ptr<TimedReportQueue> queue_;
};

/// The transport contract every connection to a pad fulfils.
class KIV_EXPORT Interface : public Tabrix::noncopyable {
public:
    /// A call on a transport that is not connected.
    class KIV_EXPORT not_connected_error : public runtime_error {
    public:
        not_connected_error() : runtime_error("not_connected_error") {}
    };
    /// The pad went away while the call ran.
    class KIV_EXPORT device_removed_error : public runtime_error {
    public:
        device_removed_error() : runtime_error("device_removed_error") {}
    };
    /// write() on a transport without a bulk pipe (see supportsWrite()).
    class KIV_EXPORT write_not_supported_error : public runtime_error {
    public:
        write_not_supported_error() : runtime_error("write_not_supported_error") {}
    };
    /// The pad or the system failed the transfer.
    class KIV_EXPORT io_error : public runtime_error {
    public:
        io_error() : runtime_error("io_error") {}
    };
    /// The pad did not answer in time, or its status never allowed the operation.
    class KIV_EXPORT timeout_error : public runtime_error {
    public:
        timeout_error() : runtime_error("timeout_error") {}
    };
    /// The pad answered a request with an error status.
    class KIV_EXPORT send_error : public std::runtime_error {
    public:
        /// The pad's status, the request's packet type and its report id.
        send_error(std::int16_t status = 0, std::uint16_t type = 0, std::uint8_t reportId = 0)
            : std::runtime_error("send_error"), status_(status), type_(type), reportId_(reportId) {}
        std::int16_t status() const noexcept { return status_; } ///< the pad's (negative) status
        std::uint16_t type() const noexcept { return type_; }    ///< the request's packet type
        std::uint8_t reportId() const noexcept { return reportId_; } ///< the request's report id

    private:
        std::int16_t status_;
        std::uint16_t type_;
        std::uint8_t reportId_;
    };

    Interface();
    /// Closes every subscriber's queue.
    virtual ~Interface();

    /// Closes the connection; its subscribers' queues are closed, so that every waiter wakes.
    /// Safe when not connected.
    virtual void disconnect() = 0;
    /// Whether the connection is open: false once disconnected, and once the reader met the
    /// pad's removal (or another failure that ended it), even before disconnect.
    virtual bool isConnected() const = 0;
    /// Reads feature report `buffer[0]`, `length` bytes with its id, into `buffer`.
    virtual void get(std::uint8_t* buffer, std::uint32_t length) = 0;
    /// Writes the feature report in `buffer`, its id in byte 0.
    virtual void set(const std::uint8_t* buffer, std::uint32_t length) = 0;
    /// Whether write() can send a picture stream in one bulk write.
    virtual bool supportsWrite() const = 0;
    /// One bulk write; write_not_supported_error without a bulk path.
    virtual void write(const std::uint8_t* data, std::uint32_t length) = 0;
    /// Leaves `lengths` untouched and answers false unless a transport knows better.
    virtual bool getReportCountLengths(ReportLengths& lengths);
    /// The pad's USB product id.
    virtual std::uint16_t getProductId() = 0;

    /// Reports that arrive after this call reach the new queue; earlier ones do not. The queue
    /// holds at most `capacity` reports (at least 1), dropping the oldest when full.
    InterfaceQueue interfaceQueue(std::size_t capacity = ReportQueue::default_capacity);
    /// The same, each report with the time its reader received it.
    TimedInterfaceQueue timedInterfaceQueue(std::size_t capacity = ReportQueue::default_capacity);

    ///@{
    /// What a transport's reader calls: a report for every queue, a failure that each queue
    /// hands out once, and clearing, interrupting or waking them all; closing them when the
    /// connection ends, and opening them when a new one starts.
    void
    queueReport(const Report& report,
                std::chrono::steady_clock::time_point arrival = std::chrono::steady_clock::now()) {
        impl->queueReport(report, arrival);
    }
    void queueSetException(const std::exception_ptr& failure) { impl->queueSetException(failure); }
    void queueClear() { impl->queueClear(); }
    void queueInterrupt() { impl->queueInterrupt(); }
    void queueNotifyAll() { impl->queueNotifyAll(); }
    void queueClose() { impl->queueClose(); }
    void queueOpen() { impl->queueOpen(); }
    ///@}

private:
    const std::shared_ptr<InterfaceImpl> impl;
};

} // namespace Tabrix::Kiv
