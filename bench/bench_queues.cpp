// Distribution of input reports by Interface::queueReport, as a reader thread does it, to
// 0, 1 and 4 subscribed queues (every subscriber drains what it receives); what a subscription
// nobody reads holds; how soon blocked consumers are back after a disconnect.
#include "support/fakepad/FakePad.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <thread>
#include <vector>

using namespace Tabrix::Kiv;
using Tabrix::Kiv::Testing::FakePad;

namespace {

// A pen report of a HID pad is about this long.
constexpr std::size_t penReportLength = 10;
// Reports distributed before the subscribers drain, in the single-threaded benchmark.
constexpr int batch = 64;
// How far the reader may run ahead of the slowest subscriber, in the threaded benchmark.
constexpr long maxBacklog = 1024;

std::vector<InterfaceQueue> subscribe(Interface& transport, int count) {
    std::vector<InterfaceQueue> queues;
    for (int i = 0; i < count; ++i) {
        queues.push_back(transport.interfaceQueue());
    }
    return queues;
}

// Reader and subscribers on one thread: the cost of copying a report into each queue and
// popping it out again, without any thread hand-over.
void BM_QueueReport(benchmark::State& state) {
    FakePad transport;
    auto queues = subscribe(transport, static_cast<int>(state.range(0)));
    const Report report(penReportLength, 0x5A);
    Report received;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            transport.queueReport(report);
        }
        for (auto& queue : queues) {
            for (int i = 0; i < batch; ++i) {
                queue.wait_pop(received);
            }
        }
    }
    benchmark::DoNotOptimize(received);
    state.SetItemsProcessed(state.iterations() * batch);
}

// One reader, each subscriber on its own thread blocked in wait_pop as a client is. The
// reader holds back when a subscriber falls maxBacklog reports behind.
void BM_QueueReportThreaded(benchmark::State& state) {
    FakePad transport;
    const auto subscribers = static_cast<int>(state.range(0));
    auto queues = subscribe(transport, subscribers);
    std::vector<std::atomic<long>> consumed(static_cast<std::size_t>(subscribers));
    std::vector<std::thread> threads;
    for (int s = 0; s < subscribers; ++s) {
        threads.emplace_back([&queue = queues[static_cast<std::size_t>(s)],
                              &count = consumed[static_cast<std::size_t>(s)]] {
            Report received;
            while (queue.wait_pop(received)) {
                count.fetch_add(1, std::memory_order_release);
            }
        });
    }
    const auto slowest = [&consumed] {
        long least = std::numeric_limits<long>::max();
        for (const auto& count : consumed) {
            least = std::min(least, count.load(std::memory_order_acquire));
        }
        return least;
    };

    const Report report(penReportLength, 0x5A);
    long produced = 0;
    for (auto _ : state) {
        while (produced - slowest() > maxBacklog) {
            std::this_thread::yield();
        }
        transport.queueReport(report);
        ++produced;
    }
    while (slowest() < produced) {
        std::this_thread::yield();
    }
    transport.queueInterrupt();
    transport.queueNotifyAll();
    for (auto& thread : threads) {
        thread.join();
    }
    state.SetItemsProcessed(state.iterations());
}

// A subscription nobody reads while a pad sends 20,808 reports (20 s at 1000 a second): the
// bytes it still holds at the end (the heap in use, before and after), and what it dropped.
void BM_UnreadSubscription(benchmark::State& state) {
    constexpr int reports = 20808;
    const Report report(penReportLength, 0x5A);
    double heldBytes = 0;
    double dropped = 0;
    for (auto _ : state) {
        FakePad transport;
        auto queue = transport.interfaceQueue();
        const auto before = mallinfo2().uordblks;
        for (int i = 0; i < reports; ++i) {
            transport.queueReport(report);
        }
        heldBytes = static_cast<double>(mallinfo2().uordblks - before);
        dropped = static_cast<double>(queue.dropped());
    }
    state.counters["held_bytes"] = heldBytes;
    state.counters["dropped"] = dropped;
}

// Consumers blocked in each pop, then disconnect: the time until the last of them is back.
void BM_DisconnectWakesWaiters(benchmark::State& state) {
    const auto waiters = static_cast<int>(state.range(0));
    for (auto _ : state) {
        FakePad transport;
        transport.connect();
        std::vector<InterfaceQueue> queues = subscribe(transport, waiters);
        std::vector<std::future<std::chrono::steady_clock::time_point>> woken;
        for (int i = 0; i < waiters; ++i) {
            woken.push_back(std::async(std::launch::async, [&queue = queues[i], i] {
                Report received;
                if (i % 2 == 0) {
                    queue.wait_pop(received);
                } else {
                    queue.wait_pop_until(received, std::chrono::steady_clock::now() +
                                                       std::chrono::minutes(1));
                }
                return std::chrono::steady_clock::now();
            }));
        }
        // Not measured: the consumers get time to block.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto start = std::chrono::steady_clock::now();
        transport.disconnect();
        auto last = start;
        for (auto& done : woken) {
            last = std::max(last, done.get());
        }
        state.SetIterationTime(std::chrono::duration<double>(last - start).count());
    }
}

} // namespace

BENCHMARK(BM_UnreadSubscription)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DisconnectWakesWaiters)
    ->ArgName("waiters")
    ->Arg(6)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueueReport)->ArgName("queues")->Arg(0)->Arg(1)->Arg(4);
BENCHMARK(BM_QueueReportThreaded)->ArgName("queues")->Arg(1)->Arg(4)->UseRealTime();
