// Pen samples from four kivsim pads at 1000 reports a second: through the C interface's pen
// callback, and through the C++ transport's queue with a thread of the reader's own popping it.
// Each reports the latency from a report's arrival (the transport reader's stamp, taken as the
// read returns; kivsim's send time is not visible here) to the moment the consumer holds it,
// its 50th and 99th percentiles, and the CPU the process spent meanwhile, as a share of one
// core.

#include "sdk/capi/include/kiv/kiv.h"
#include "sdk/usb/Discovery.h"
#include "sdk/usb/UsbInterface.h"
#include "support/simprocess/SimProcess.h"
#include "utility/cpp/platform/sim/SimPlatform.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Tabrix;
using Clock = std::chrono::steady_clock;

constexpr int padCount = 4;
constexpr auto window = std::chrono::seconds(3);

struct Pads {
    Testing::SimProcess sim{{"mono,name=p1,penrate=1000", "mono,name=p2,penrate=1000",
                             "mono,name=p3,penrate=1000", "mono,name=p4,penrate=1000"}};
};

Pads& pads() {
    static Pads served;
    return served;
}

std::int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
        .count();
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One consumer's latencies, written by its thread alone while `recording` holds.
struct Latencies {
    std::vector<std::int64_t> us;
    std::atomic<bool>* recording = nullptr;
    void add(std::int64_t latency) {
        if (recording->load(std::memory_order_relaxed) && us.size() < us.capacity()) {
            us.push_back(latency);
        }
    }
};

// One consumer a pad, recording while `recording` holds; made before the pads start.
std::vector<Latencies> consumersOf(std::atomic<bool>& recording) {
    std::vector<Latencies> consumers(padCount);
    for (Latencies& consumer : consumers) {
        consumer.us.reserve(20'000);
        consumer.recording = &recording;
    }
    return consumers;
}

// Runs the window and reports what the consumers recorded.
void measure(benchmark::State& state, std::vector<Latencies>& consumers,
             std::atomic<bool>& recording) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // every pad sending
    const double cpuBefore = cpuSeconds();
    const auto start = Clock::now();
    recording = true;
    std::this_thread::sleep_for(window);
    recording = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // a consumer's last add ends
    const double cpu = cpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<std::int64_t> all;
    for (const Latencies& consumer : consumers) {
        all.insert(all.end(), consumer.us.begin(), consumer.us.end());
    }
    if (all.empty()) {
        state.SkipWithError("no sample arrived");
        return;
    }
    std::sort(all.begin(), all.end());
    const auto at = [&all](double share) {
        return static_cast<double>(all[static_cast<std::size_t>(share * (all.size() - 1))]);
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = static_cast<double>(all.back());
    state.counters["per_s"] = static_cast<double>(all.size()) / wall;
    state.counters["cpu_pct"] = 100.0 * cpu / wall;
}

void penCallback(void* user, kiv_pad*, const kiv_pen_sample* sample) {
    static_cast<Latencies*>(user)->add(nowUs() - sample->host_time_us);
}

void BM_CapiPenCallback(benchmark::State& state) {
    for (auto _ : state) {
        kiv_context_options options{};
        options.size = sizeof options;
        const std::string directory = pads().sim.directory().string();
        options.simulator_dir = directory.c_str();
        kiv_context* context = nullptr;
        if (kiv_context_new(&options, &context) != KIV_OK) {
            state.SkipWithError("kiv_context_new failed");
            return;
        }
        std::atomic<bool> recording{false};
        std::vector<Latencies> consumers = consumersOf(recording);
        std::vector<kiv_pad*> opened;
        for (Latencies& consumer : consumers) {
            kiv_pad* pad = nullptr;
            if (kiv_pad_open(context, nullptr, &pad) != KIV_OK ||
                kiv_pad_set_pen_callback(pad, penCallback, &consumer) != KIV_OK ||
                kiv_pad_start_pen(pad, 0) != KIV_OK) {
                state.SkipWithError(kiv_context_last_error(context));
                break;
            }
            opened.push_back(pad);
        }
        if (opened.size() == padCount) {
            measure(state, consumers, recording);
        }
        for (kiv_pad* pad : opened) {
            kiv_pad_close(pad);
        }
        kiv_context_free(context);
    }
}
BENCHMARK(BM_CapiPenCallback)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CppQueueWaitPop(benchmark::State& state) {
    for (auto _ : state) {
        const auto platform = Platform::makeSimPlatform(pads().sim.directory());
        const auto devices = Kiv::getUsbPadDevices(platform->deviceTree());
        if (devices.size() != padCount) {
            state.SkipWithError("kivsim does not list four pads");
            return;
        }
        std::atomic<bool> recording{false};
        std::vector<Latencies> consumers = consumersOf(recording);
        std::vector<std::unique_ptr<Kiv::UsbInterface>> connections;
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            auto connection = std::make_unique<Kiv::UsbInterface>(*platform);
            if (connection->connect(devices[i], true)) {
                state.SkipWithError("UsbInterface::connect failed");
                break;
            }
            threads.emplace_back([queue = connection->timedInterfaceQueue(),
                                  &consumer = consumers[i]]() mutable {
                Kiv::TimedReport report;
                while (queue.wait_pop(report)) {
                    consumer.add(nowUs() - std::chrono::duration_cast<std::chrono::microseconds>(
                                               report.arrival.time_since_epoch())
                                               .count());
                }
            });
            connections.push_back(std::move(connection));
        }
        if (connections.size() == padCount) {
            measure(state, consumers, recording);
        }
        for (auto& connection : connections) {
            connection->disconnect(); // closes the queues: each thread ends
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
}
BENCHMARK(BM_CppQueueWaitPop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
