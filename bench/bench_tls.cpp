// The TLS transport against the in-process pad (tests/tls/ScriptedTlsPad): what a connect costs
// with the key made on a worker while the pad starts, and with it made afterwards; and one feature
// get's round trip through both TLS sessions and the reader; and the pen path: pen frames from
// the pad's session through the reader, its framer and the report queues to a consumer.

#include "sdk/tls/TlsInterface.h"
#include "sim/model/TlsPackets.h"
#include "tests/tls/ScriptedTlsPad.h"

#include <benchmark/benchmark.h>

#include <array>

namespace {

using Tabrix::Kiv::Report;
using Tabrix::Kiv::TlsInterface;
using Tabrix::Testing::FakePlatform;
using Tabrix::Testing::ScriptedTlsPad;

const std::wstring PadPath = L"/sys/devices/fake/tls-pad:1.0";

// A pad that, like a real one, takes a few status polls (50 ms apart) to start its side.
// Each connect makes a fresh 2048-bit key, whose time varies with the primes it finds.
void BM_Connect(benchmark::State& state) {
    const bool overlapped = state.range(0) != 0;
    FakePlatform platform;
    ScriptedTlsPad pad(platform, PadPath);
    pad.setStartReads(static_cast<std::size_t>(state.range(1)));
    TlsInterface tls(platform);
    tls.setOverlappedKeyGeneration(overlapped);
    for (auto _ : state) {
        if (const auto error = tls.connect(PadPath)) {
            state.SkipWithError(error.message().c_str());
            break;
        }
        tls.disconnect();
    }
}
BENCHMARK(BM_Connect)
    ->ArgNames({"overlapped", "startReads"})
    ->Args({1, 4})
    ->Args({0, 4})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(12)
    ->UseRealTime();

void BM_FeatureGetRoundTrip(benchmark::State& state) {
    FakePlatform platform;
    ScriptedTlsPad pad(platform, PadPath);
    std::vector<std::uint8_t> report(static_cast<std::size_t>(state.range(0)), 0x11);
    pad.setFeature(0x11, report);
    TlsInterface tls(platform);
    tls.setKeyMaker(Tabrix::Testing::sharedClientKey);
    if (const auto error = tls.connect(PadPath)) {
        state.SkipWithError(error.message().c_str());
        return;
    }
    for (auto _ : state) {
        report[0] = 0x11;
        tls.get(report.data(), static_cast<std::uint32_t>(report.size()));
        benchmark::DoNotOptimize(report.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FeatureGetRoundTrip)
    ->ArgName("reportBytes")
    ->Arg(17)
    ->Arg(512)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The pad sends `framesPerRecord` pen frames a record, as a pad that packs them does (1: one a
// record, as most do); items are frames handed to the consumer.
void BM_PenFrames(benchmark::State& state) {
    const auto framesPerRecord = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t recordsPerBatch = 64;
    FakePlatform platform;
    ScriptedTlsPad pad(platform, PadPath);
    TlsInterface tls(platform);
    tls.setKeyMaker(Tabrix::Testing::sharedClientKey);
    if (const auto error = tls.connect(PadPath)) {
        state.SkipWithError(error.message().c_str());
        return;
    }
    auto queue = tls.interfaceQueue();
    const std::array<std::uint8_t, 10> penReport{0x80, 0x10, 0x20, 0x30, 0x40,
                                                 0x50, 0x00, 0x01, 0x00, 0x02};
    const Report frame = Tabrix::Kivsim::encodeTlsPacket(0x0104, penReport);
    Report record;
    for (std::size_t i = 0; i < framesPerRecord; ++i) {
        record.insert(record.end(), frame.begin(), frame.end());
    }
    const ScriptedTlsPad::Records batch(recordsPerBatch, record);
    Report item;
    for (auto _ : state) {
        pad.sendRecords(batch);
        for (std::size_t i = 0; i < recordsPerBatch * framesPerRecord; ++i) {
            queue.wait_pop(item);
        }
        benchmark::DoNotOptimize(item.data());
    }
    state.SetItemsProcessed(
        static_cast<std::int64_t>(state.iterations() * recordsPerBatch * framesPerRecord));
}
BENCHMARK(BM_PenFrames)
    ->ArgName("framesPerRecord")
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace
