// inkview's pen path on one core: a read of several pen reports is split into reports, each
// goes through a subscribed queue, is decoded and checked against the last sample shown, and
// the changed cells get their texts (a row that only counts them stands in for the list).
// Reports per second are the items per second. The fastest pad sends 500 a second.

#include "support/fakepad/FakePad.h"
#include "utilities/inkview/Device.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace Tabrix::Kivutilities::Inkview;
using Tabrix::Kiv::Report;
using Tabrix::Kiv::Testing::FakePad;

constexpr std::size_t reportLength = 11; // 0x34: sample, time count, sequence
constexpr int reportsPerRead = 8;

class CountingCells : public RowCells {
public:
    std::size_t writes = 0;
    std::size_t characters = 0;
    void setCells(int, std::span<const CellText> cells) override {
        for (const auto& cell : cells) {
            ++writes;
            characters += cell.text.size();
        }
    }
};

class BenchDevice : public Device {
public:
    explicit BenchDevice(RowCells& cells) : Device(cells, 0) {}
    ConnectResult connect() override { return {}; }
    void interrupt() override {}
    void release() override {} // it opens no pad
    std::wstring identifier() const override { return L"bench"; }
};

// A read of `reportsPerRead` reports; `moving` changes x, y and pressure in every report.
std::vector<std::uint8_t> makeRead(std::uint16_t start, bool moving) {
    std::vector<std::uint8_t> read;
    for (int i = 0; i < reportsPerRead; ++i) {
        const auto step = static_cast<std::uint16_t>(moving ? start + i : start);
        const auto count = static_cast<std::uint16_t>(start + i);
        const std::uint8_t report[reportLength] = {
            0x34,
            static_cast<std::uint8_t>(0x80 | ((step >> 8) & 0x0F)),
            static_cast<std::uint8_t>(step),
            static_cast<std::uint8_t>(step >> 8),
            static_cast<std::uint8_t>(step),
            static_cast<std::uint8_t>((step * 3) >> 8),
            static_cast<std::uint8_t>(step * 3),
            static_cast<std::uint8_t>(count >> 8),
            static_cast<std::uint8_t>(count),
            static_cast<std::uint8_t>(count >> 8),
            static_cast<std::uint8_t>(count)};
        read.insert(read.end(), report, report + reportLength);
    }
    return read;
}

void penPath(benchmark::State& state, bool moving) {
    FakePad transport;
    auto queue = transport.interfaceQueue();
    CountingCells cells;
    BenchDevice device(cells);
    std::uint16_t start = 0;
    Report report;
    for (auto _ : state) {
        state.PauseTiming();
        const auto read = makeRead(start, moving);
        start = static_cast<std::uint16_t>(start + reportsPerRead);
        state.ResumeTiming();
        // Split as the reader does, by the pad's input report length.
        for (std::size_t at = 0; at + reportLength <= read.size(); at += reportLength) {
            transport.queueReport(
                Report(read.begin() + static_cast<std::ptrdiff_t>(at),
                       read.begin() + static_cast<std::ptrdiff_t>(at + reportLength)));
        }
        for (int i = 0; i < reportsPerRead; ++i) {
            queue.wait_pop(report);
            device.handleReport(report.cbegin(), report.cend(), false);
        }
    }
    state.SetItemsProcessed(state.iterations() * reportsPerRead);
    state.counters["cell writes per report"] =
        static_cast<double>(cells.writes) /
        static_cast<double>(state.iterations() * reportsPerRead);
    benchmark::DoNotOptimize(cells.characters);
}

void BM_PenPathMoving(benchmark::State& state) {
    penPath(state, true);
}
void BM_PenPathResting(benchmark::State& state) {
    penPath(state, false);
}

} // namespace

BENCHMARK(BM_PenPathMoving);
BENCHMARK(BM_PenPathResting);
