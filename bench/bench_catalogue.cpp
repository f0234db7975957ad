/*
 * Times the protocol catalogue's lookups: statusMask for fixed report-id and direction pairs, for
 * every pair it accepts taken in turn, and for a pair it rejects by throwing std::logic_error,
 * along with statusBit for one status value. The accepted pairs are collected before the timed
 * loop by calling statusMask on all 256 ids in both directions and keeping each call that does not
 * throw.
 */
#include "sdk/protocol/Protocol.h"

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <utility>
#include <vector>

using namespace Tabrix::Kiv;

namespace {

// Passing reportId to DoNotOptimize on every pass keeps the compiler from treating the id as a
// constant and folding the lookup out of the loop.
void lookUp(benchmark::State& state, std::uint8_t reportId, opDirection direction) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(reportId);
        benchmark::DoNotOptimize(statusMask(reportId, direction));
    }
}

// Every valid pair in turn: the average cost of the linear search.
void BM_StatusMaskEveryEntry(benchmark::State& state) {
    std::vector<std::pair<std::uint8_t, opDirection>> pairs;
    for (int id = 0; id <= 0xFF; ++id) {
        for (const auto direction : {opDirection::Get, opDirection::Set}) {
            try {
                statusMask(static_cast<std::uint8_t>(id), direction);
                pairs.emplace_back(static_cast<std::uint8_t>(id), direction);
            } catch (const std::logic_error&) {
            }
        }
    }
    // next wraps to 0 after the last pair, so with 40 accepted pairs the passes run 0 to 39 and
    // start again, spreading the time over every entry.
    std::size_t next = 0;
    for (auto _ : state) {
        const auto& [reportId, direction] = pairs[next];
        benchmark::DoNotOptimize(statusMask(reportId, direction));
        next = next + 1 == pairs.size() ? 0 : next + 1;
    }
    state.counters["entries"] = static_cast<double>(pairs.size());
}

// A misused pair costs a throw; it is a programming error, never a device condition.
void BM_StatusMaskInvalidPair(benchmark::State& state) {
    for (auto _ : state) {
        try {
            // Get with 0x20 is a pair statusMask rejects, so every pass goes through the throw and
            // the catch.
            benchmark::DoNotOptimize(statusMask(0x20, opDirection::Get));
        } catch (const std::logic_error& error) {
            benchmark::DoNotOptimize(error.what());
        }
    }
}

void BM_StatusBit(benchmark::State& state) {
    // status is passed to DoNotOptimize on each pass so statusBit cannot be worked out once at
    // compile time.
    auto status = Protocol::Status::busy5;
    for (auto _ : state) {
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(statusBit(status));
    }
}

} // namespace

BENCHMARK_CAPTURE(lookUp, FirstEntryGetStatus, ReportId::Status, opDirection::Get);
BENCHMARK_CAPTURE(lookUp, SetImageDataBlock, ReportId::ImageDataBlock, opDirection::Set);
BENCHMARK_CAPTURE(lookUp, LastEntryGetLengthTable, ReportId::ReportLengthTable, opDirection::Get);
BENCHMARK(BM_StatusMaskEveryEntry);
BENCHMARK(BM_StatusMaskInvalidPair);
BENCHMARK(BM_StatusBit);
