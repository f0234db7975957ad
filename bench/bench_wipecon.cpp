// A whole run of wipecon, as a process, against 1 and 8 simulated pads. The runner serves the
// pads in parallel, so the 8-pad run should take about as long as the 1-pad run: the
// "vs_1_pad" counter of the 8-pad case is the ratio of the two wall times.

#include "e2e/ProgramRun.h"
#include "support/simprocess/SimProcess.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace {

using Tabrix::Kivutilities::Testing::ProgramResult;
using Tabrix::Kivutilities::Testing::runProgram;
using Tabrix::Testing::SimProcess;

// One kivsim per pad count, started on first use and kept for the whole benchmark.
const SimProcess& simulatorWith(int pads) {
    static std::map<int, std::unique_ptr<SimProcess>> simulators;
    auto& simulator = simulators[pads];
    if (!simulator) {
        std::vector<std::string> specs;
        for (int i = 1; i <= pads; ++i) {
            specs.push_back("mono,name=pad" + std::to_string(i));
        }
        simulator = std::make_unique<SimProcess>(specs);
    }
    return *simulator;
}

std::size_t doneLines(const std::string& output) {
    std::size_t count = 0;
    for (std::size_t at = output.find(" - done\n"); at != std::string::npos;
         at = output.find(" - done\n", at + 1)) {
        ++count;
    }
    return count;
}

void BM_WipeconRun(benchmark::State& state) {
    static std::map<int, double> secondsPerRun;
    const int pads = static_cast<int>(state.range(0));
    const SimProcess& simulator = simulatorWith(pads);
    const Tabrix::Kivutilities::Testing::EnvironmentChanges environment{
        {"KIV_SIM_DIR", simulator.directory().string()}, {"KIV_DEBUG", std::nullopt}};

    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const ProgramResult result = runProgram("wipecon", environment);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        total += elapsed.count();
        if (result.exitCode != 0 || doneLines(result.out) != static_cast<std::size_t>(pads)) {
            state.SkipWithError(("wipecon did not clear every pad:\n" + result.out).c_str());
            return;
        }
    }
    secondsPerRun[pads] =
        total / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    if (pads != 1 && secondsPerRun.count(1) != 0) {
        state.counters["vs_1_pad"] = secondsPerRun[pads] / secondsPerRun[1];
    }
}
BENCHMARK(BM_WipeconRun)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
