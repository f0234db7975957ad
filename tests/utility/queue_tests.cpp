/*
 * Drives the report-queue machinery of the Interface base through a transport that has no device,
 * and checks the what() texts of the transport errors. Each test subscribes with interfaceQueue(),
 * feeds reports, failures, interrupts and close or open through the base's queue calls, and reads
 * back through the handle's blocking, batch or deadline pops. The tests pin what a consumer sees:
 * a stored failure before queued reports, drained reports before an interrupted or closed queue
 * ends its pops, and the oldest reports dropped when a queue is full. Several tests use threads to
 * check wake-ups and ordering while reports arrive concurrently.
 */
#include "sdk/usb/Interface.h"
#include "tests/support/queuewaiters/QueueWaiters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace Tabrix::Kiv;
using namespace std::chrono_literals;

namespace {

// A transport with no device: enough to drive the queue machinery of the base.
class BareInterface : public Interface {
public:
    void disconnect() override {}
    bool isConnected() const override { return false; }
    // Every transfer throws not_connected_error and supportsWrite is false, so only the base's
    // queue entry points are usable; the tests feed reports straight through queueReport.
    void get(std::uint8_t*, std::uint32_t) override { throw not_connected_error(); }
    void set(const std::uint8_t*, std::uint32_t) override { throw not_connected_error(); }
    bool supportsWrite() const override { return false; }
    void write(const std::uint8_t*, std::uint32_t) override { throw not_connected_error(); }
    std::uint16_t getProductId() override { throw not_connected_error(); }
};

// Reports built here differ only in their first byte, so tests tell them apart by id.
Report report(std::uint8_t id) {
    return Report{id, 0x10, 0x20};
}

} // namespace

// Each transport error's what() is its bare class name. send_error also carries the status and
// report id given to its constructor, here -3 and 0x26, and the dynamic_cast shows it is not a
// Tabrix::Kiv::runtime_error, so a catch of that type does not see it.
TEST(TransportErrors, WhatIsTheClassName) {
    EXPECT_STREQ(Interface::not_connected_error().what(), "not_connected_error");
    EXPECT_STREQ(Interface::device_removed_error().what(), "device_removed_error");
    EXPECT_STREQ(Interface::write_not_supported_error().what(), "write_not_supported_error");
    EXPECT_STREQ(Interface::io_error().what(), "io_error");
    EXPECT_STREQ(Interface::timeout_error().what(), "timeout_error");
    const Interface::send_error sendError(-3, 0x0201, 0x26);
    EXPECT_STREQ(sendError.what(), "send_error");
    EXPECT_EQ(sendError.status(), -3);
    EXPECT_EQ(sendError.reportId(), 0x26);
    // send_error is deliberately outside the transport hierarchy.
    const std::exception& asStd = sendError;
    EXPECT_EQ(dynamic_cast<const Tabrix::Kiv::runtime_error*>(&asStd), nullptr);
}

// The base answers false and leaves the caller's array as it was; the array is filled with 7 first
// so that any write would show.
TEST(ReportQueues, BaseHasNoReportLengthTable) {
    BareInterface transport;
    ReportLengths lengths{};
    lengths.fill(7);
    EXPECT_FALSE(transport.getReportCountLengths(lengths));
    for (auto length : lengths) {
        ASSERT_EQ(length, 7);
    }
}

// A queue gets only reports queued after interfaceQueue() subscribed it: report 1, queued with no
// subscriber, reaches no one, so the first pop yields report 2.
TEST(ReportQueues, OnlyReportsAfterSubscribingArrive) {
    BareInterface transport;
    transport.queueReport(report(1)); // nobody listens: dropped
    auto queue = transport.interfaceQueue();
    transport.queueReport(report(2));
    Report item;
    ASSERT_TRUE(queue.wait_pop(item));
    EXPECT_EQ(item, report(2));
}

// Three reports, then a failure: the first pop throws device_removed_error ahead of the earlier
// reports, and that throw consumes the failure, since the next pop returns report 1.
TEST(ReportQueues, StoredFailureComesOnceAndBeforeQueuedReports) {
    BareInterface transport;
    auto queue = transport.interfaceQueue();
    for (std::uint8_t id = 1; id <= 3; ++id) {
        transport.queueReport(report(id));
    }
    transport.queueSetException(std::make_exception_ptr(Interface::device_removed_error()));
    Report item;
    EXPECT_THROW(queue.wait_pop(item), Interface::device_removed_error);
    ASSERT_TRUE(queue.wait_pop(item));
    EXPECT_EQ(item, report(1));
}

// After queueInterrupt, pops still hand out what is already queued, then return false.
TEST(ReportQueues, InterruptedQueueDrainsThenReturnsFalse) {
    BareInterface transport;
    auto queue = transport.interfaceQueue();
    transport.queueReport(report(1));
    transport.queueInterrupt();
    Report item;
    EXPECT_TRUE(queue.wait_pop(item));
    EXPECT_FALSE(queue.wait_pop(item));
    EXPECT_FALSE(queue.wait_pop(item)); // stays interrupted
}

// The whole backlog at one wake-up, a stored failure still first, and the same end as wait_pop.
TEST(ReportQueues, PopAllTakesTheBacklogAfterAStoredFailure) {
    BareInterface transport;
    auto queue = transport.interfaceQueue();
    for (std::uint8_t id = 1; id <= 3; ++id) {
        transport.queueReport(report(id));
    }
    transport.queueSetException(std::make_exception_ptr(Interface::device_removed_error()));
    // items starts non-empty to show that wait_pop_all empties the caller's deque before waiting,
    // even when it then throws.
    std::deque<Report> items{report(9)};
    EXPECT_THROW(queue.wait_pop_all(items), Interface::device_removed_error);
    EXPECT_TRUE(items.empty()) << "what the caller held is let go before the wait";
    // The backlog comes as one batch in arrival order. After an interrupt, wait_pop_all still
    // returns the pending report 4, then returns false with items left empty.
    ASSERT_TRUE(queue.wait_pop_all(items));
    EXPECT_EQ(items, (std::deque<Report>{report(1), report(2), report(3)}));
    transport.queueReport(report(4));
    transport.queueInterrupt();
    ASSERT_TRUE(queue.wait_pop_all(items));
    EXPECT_EQ(items, std::deque<Report>{report(4)});
    EXPECT_FALSE(queue.wait_pop_all(items));
    EXPECT_TRUE(items.empty());
}

TEST(ReportQueues, InterruptAndNotifyReleaseABlockedWaiter) {
    BareInterface transport;
    auto queue = transport.interfaceQueue();
    // Starts at -1, so a final 0 proves that wait_pop ran and returned false.
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        Report item;
        result = queue.wait_pop(item) ? 1 : 0;
    });
    std::this_thread::sleep_for(20ms); // lets the waiter block first: the wake-up is under test
    // The interrupt alone does not end the wait here; queueNotifyAll wakes the blocked pop, which
    // then sees the flag and returns false.
    transport.queueInterrupt();
    transport.queueNotifyAll();
    waiter.join();
    EXPECT_EQ(result, 0);
}

// A deadline already past returns timeout without waiting and leaves item holding 0xAA, so a
// caller keeps its old value on timeout.
TEST(ReportQueues, PastDeadlineTimesOutAtOnceAndLeavesItem) {
    BareInterface transport;
    auto queue = transport.interfaceQueue();
    Report item{0xAA};
    const auto status = queue.wait_pop_until(item, std::chrono::steady_clock::now() - 1s);
    EXPECT_EQ(status, std::cv_status::timeout);
    EXPECT_EQ(item, Report{0xAA});
}

// wait_pop_until is not ended by the interrupt flag: with the queue interrupted and empty, it
// waits out 20 ms and returns timeout. A failure stored by another thread during a 10 s wait is
// thrown at once, and a queued report is returned even when the deadline is now.
TEST(ReportQueues, TimedPopIgnoresInterruptButSeesFailuresAndItems) {
    BareInterface transport;
    auto queue = transport.interfaceQueue();
    transport.queueInterrupt();
    Report item;
    EXPECT_EQ(queue.wait_pop_until(item, std::chrono::steady_clock::now() + 20ms),
              std::cv_status::timeout);

    std::thread producer([&] {
        std::this_thread::sleep_for(10ms); // the failure must reach a pop that already waits
        transport.queueSetException(std::make_exception_ptr(std::runtime_error("gone")));
    });
    EXPECT_THROW(queue.wait_pop_until(item, std::chrono::steady_clock::now() + 10s),
                 std::runtime_error);
    producer.join();

    transport.queueReport(report(4));
    EXPECT_EQ(queue.wait_pop_until(item, std::chrono::steady_clock::now()),
              std::cv_status::no_timeout);
    EXPECT_EQ(item, report(4));
}

// queueClear discards both the queued report and the stored io_error, so a pop with deadline now
// neither returns an item nor throws, but times out.
TEST(ReportQueues, ClearDropsItemsAndFailure) {
    BareInterface transport;
    auto queue = transport.interfaceQueue();
    transport.queueReport(report(1));
    transport.queueSetException(std::make_exception_ptr(Interface::io_error()));
    transport.queueClear();
    Report item;
    EXPECT_EQ(queue.wait_pop_until(item, std::chrono::steady_clock::now()),
              std::cv_status::timeout);
}

// Destroying the transport does not lose report 9, queued before, and the handle's own pop still
// returns it.
TEST(ReportQueues, HandleMayOutliveItsTransport) {
    auto transport = std::make_unique<BareInterface>();
    auto queue = transport->interfaceQueue();
    transport->queueReport(report(9));
    transport.reset();
    Report item;
    ASSERT_TRUE(queue.wait_pop(item)); // what arrived before is still there
    EXPECT_EQ(item, report(9));
    // The handle's destructor runs with the registry gone (checked under the sanitizers).
}

// Moving a handle keeps its subscription in the moved-to handle, which receives report 1; only
// when that handle leaves scope does the subscription end. kept, subscribed throughout, sees
// reports 1 and 2 in order.
TEST(ReportQueues, DroppedHandleNoLongerReceives) {
    BareInterface transport;
    auto kept = transport.interfaceQueue();
    {
        auto dropped = transport.interfaceQueue();
        InterfaceQueue moved = std::move(dropped); // the moved-from handle unsubscribes nothing
        transport.queueReport(report(1));
        Report item;
        ASSERT_TRUE(moved.wait_pop(item));
    }
    transport.queueReport(report(2));
    Report item;
    ASSERT_TRUE(kept.wait_pop(item));
    // The first pop takes report 1, which was queued while both handles were subscribed.
    ASSERT_TRUE(kept.wait_pop(item));
    EXPECT_EQ(item, report(2));
}

// One thread queues 2000 numbered reports while two consumers drain concurrently. Each consumer
// must see every number from 0 to 1999 in order, so every subscriber gets each report and no pop
// takes a report from another subscriber.
TEST(ReportQueues, TwoSubscribersSeeEveryReportInOrderAcrossThreads) {
    BareInterface transport;
    auto first = transport.interfaceQueue();
    auto second = transport.interfaceQueue();
    constexpr int count = 2000;
    std::thread reader([&] {
        for (int i = 0; i < count; ++i) {
            // i is split into a low byte and a high byte, so 1000 becomes {0xE8, 0x03}, and drain
            // rebuilds it as item[0] | item[1] << 8.
            transport.queueReport(
                Report{static_cast<std::uint8_t>(i & 0xFF), static_cast<std::uint8_t>(i >> 8)});
        }
    });
    auto drain = [](InterfaceQueue& queue) {
        Report item;
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(queue.wait_pop(item));
            ASSERT_EQ(item[0] | (item[1] << 8), i);
        }
    };
    std::thread other([&] { drain(second); });
    drain(first);
    other.join();
    reader.join();
}

// The reader queues reports without pause while the main thread subscribes and drops 200 handles.
// Each pop returning true shows that a fresh subscription starts receiving while distribution
// runs.
TEST(ReportQueues, SubscribingWhileTheReaderDistributesIsSafe) {
    BareInterface transport;
    std::atomic<bool> running{true};
    std::thread reader([&] {
        while (running) {
            transport.queueReport(report(1));
        }
    });
    for (int i = 0; i < 200; ++i) {
        auto queue = transport.interfaceQueue();
        Report item;
        ASSERT_TRUE(queue.wait_pop(item));
    }
    running = false;
    reader.join();
}

// A transport that goes away takes its consumers' waits with it, whichever pop they are in.
TEST(ReportQueues, DestroyingTheTransportWakesEveryWaiterAsClosed) {
    auto transport = std::make_unique<BareInterface>();
    Tabrix::Testing::QueueWaiters waiters(*transport);
    waiters.markEvent();
    // Destroying the transport is the only event after markEvent, and every waiter's recorded
    // outcome must read closed.
    transport.reset();
    EXPECT_THAT(waiters.outcomes(), testing::Each("closed"));
}

// Closed: what is left comes first (a stored failure before the items), then every pop
// returns at once; a queue subscribed while closed starts closed; opening undoes it.
TEST(ReportQueues, AClosedQueueHandsOutWhatIsLeftThenEndsEveryPop) {
    // The stored failure is thrown first, then report 1 comes by wait_pop_until and report 2 by
    // wait_pop_all. Only then do pops end: wait_pop and wait_pop_all return false, and
    // wait_pop_until returns closed without waiting for the deadline a minute away.
    BareInterface transport;
    auto queue = transport.interfaceQueue();
    transport.queueReport(report(1));
    transport.queueReport(report(2));
    transport.queueSetException(std::make_exception_ptr(Interface::device_removed_error()));
    transport.queueClose();
    const auto far = std::chrono::steady_clock::now() + 1min;
    Report item;
    EXPECT_THROW(queue.wait_pop(item), Interface::device_removed_error);
    EXPECT_EQ(queue.wait_pop_until(item, far), pop_status::no_timeout);
    EXPECT_EQ(item, report(1));
    std::deque<Report> items;
    ASSERT_TRUE(queue.wait_pop_all(items));
    EXPECT_EQ(items, std::deque<Report>{report(2)});
    EXPECT_FALSE(queue.wait_pop(item));
    EXPECT_FALSE(queue.wait_pop_all(items));
    EXPECT_EQ(queue.wait_pop_until(item, far), pop_status::closed);
    EXPECT_EQ(item, report(1)) << "a closed pop leaves the caller's item";

    auto late = transport.interfaceQueue();
    EXPECT_EQ(late.wait_pop_until(item, far), pop_status::closed);

    // queueOpen reopens late as well as queue: a pop with deadline now times out instead of
    // returning closed, and queue receives report 3 again.
    transport.queueOpen();
    EXPECT_EQ(late.wait_pop_until(item, std::chrono::steady_clock::now()), pop_status::timeout);
    transport.queueReport(report(3));
    EXPECT_TRUE(queue.wait_pop(item));
    EXPECT_EQ(item, report(3));
}

// Callers written against std::cv_status keep working: closed is neither of its values.
TEST(ReportQueues, PopStatusComparesWithCvStatus) {
    EXPECT_TRUE(pop_status::no_timeout == std::cv_status::no_timeout);
    EXPECT_TRUE(pop_status::timeout == std::cv_status::timeout);
    EXPECT_TRUE(std::cv_status::timeout == pop_status::timeout);
    EXPECT_FALSE(pop_status::no_timeout == std::cv_status::timeout);
    // closed compares unequal to both cv_status values, so a caller that tests for
    // std::cv_status::timeout does not take closed for a timeout.
    EXPECT_FALSE(pop_status::closed == std::cv_status::timeout);
    EXPECT_FALSE(pop_status::closed == std::cv_status::no_timeout);
    EXPECT_TRUE(pop_status::closed != std::cv_status::timeout);
}

// A subscription nobody reads keeps the newest reports only, and says how many it lost.
TEST(ReportQueues, AFullQueueDropsTheOldestReportsAndCountsThem) {
    // Each row gives the capacity asked for, the reports pushed and how many are kept. Capacity 0
    // still keeps one report, and the default capacity, taken by calling interfaceQueue() with no
    // argument, keeps 4096, so pushing 20808 drops 16712.
    const struct {
        std::size_t capacity;
        int pushed;
        std::size_t kept;
    } cases[] = {{3, 5, 3}, {1, 4, 1}, {0, 2, 1}, {ReportQueue::default_capacity, 20808, 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        BareInterface transport;
        auto queue = c.capacity == ReportQueue::default_capacity
                         ? transport.interfaceQueue()
                         : transport.interfaceQueue(c.capacity);
        EXPECT_EQ(queue.capacity(), c.kept);
        for (int i = 0; i < c.pushed; ++i) {
            transport.queueReport(
                Report{static_cast<std::uint8_t>(i & 0xFF), static_cast<std::uint8_t>(i >> 8)});
        }
        EXPECT_EQ(queue.dropped(), c.pushed - c.kept);
        std::deque<Report> items;
        ASSERT_TRUE(queue.wait_pop_all(items));
        ASSERT_EQ(items.size(), c.kept);
        // The kept reports are the newest: with capacity 3 and 5 pushed, first is 5 - 3 = 2, so
        // numbers 2, 3 and 4 remain.
        const int first = c.pushed - static_cast<int>(c.kept);
        for (std::size_t i = 0; i < items.size(); ++i) {
            ASSERT_EQ(items[i][0] | (items[i][1] << 8), first + static_cast<int>(i));
        }
    }
}
