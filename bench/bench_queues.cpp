// Distribution of input reports by Interface::queueReport, as a reader thread does it, to
// 0, 1 and 4 subscribed queues. Every subscriber drains what it receives, so the queues stay
// bounded however long a run takes.
#include "support/fakepad/FakePad.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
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

} // namespace

BENCHMARK(BM_QueueReport)->ArgName("queues")->Arg(0)->Arg(1)->Arg(4);
BENCHMARK(BM_QueueReportThreaded)->ArgName("queues")->Arg(1)->Arg(4)->UseRealTime();
