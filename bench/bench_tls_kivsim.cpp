// The TLS transport against a kivsim process: what a program's connect costs, with the key
// made on a worker while the pad starts and with it made afterwards; and one Capability get's
// round trip over TLS beside the same get over HID.

#include "sdk/protocol/Protocol.h"
#include "sdk/tls/TlsInterface.h"
#include "sdk/usb/Discovery.h"
#include "sdk/usb/UsbInterface.h"
#include "support/simprocess/SimProcess.h"
#include "utility/cpp/platform/sim/SimPlatform.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>

namespace {

using namespace Tabrix;

// One kivsim for every benchmark here. Its pads send no pen reports, so that the readers see
// nothing but the answers being timed.
struct Pads {
    Testing::SimProcess sim{{"tls,rate=0", "mono,rate=0"}};
    const std::unique_ptr<Platform::Platform> platform = Platform::makeSimPlatform(sim.directory());
};

Pads& pads() {
    static Pads served;
    return served;
}

// Runs `call` and throws what it threw, or the error code it answered, with `name` in front, so
// that a skipped benchmark says which call failed.
template <typename Call> auto named(const std::string& name, Call call) {
    try {
        auto result = call();
        if constexpr (std::is_same_v<decltype(result), std::error_code>) {
            if (result) {
                throw std::system_error(result);
            }
        }
        return result;
    } catch (const std::exception& failure) {
        throw std::runtime_error(name + ": " + failure.what());
    }
}

void connectTls(Kiv::TlsInterface& tls) {
    const auto paths = Kiv::getTlsDevicePaths(pads().platform->deviceTree());
    if (paths.empty()) {
        throw std::runtime_error("getTlsDevicePaths: kivsim lists no TLS pad");
    }
    named("TlsInterface::connect",
          [&] { return tls.connect(paths.front(), Kiv::ConnectMode::Tls); });
}

// A program's connect: the out-of-band start, the handshake, the reader, the opening exchange;
// then the disconnect. Each connect makes a fresh 2048-bit key, whose time varies with the
// primes it finds. kivsim's pad is ready at the first status poll, so the overlap hides the key
// behind little more than two control transfers, and the two cases differ by little more than
// the key's own spread.
void BM_TlsConnect(benchmark::State& state) {
    try {
        Kiv::TlsInterface tls(*pads().platform);
        tls.setOverlappedKeyGeneration(state.range(0) != 0);
        const auto connectOnce = [&tls] {
            connectTls(tls);
            named("TlsInterface::openingRequest", [&tls] { return tls.openingRequest(); });
            tls.disconnect();
        };
        connectOnce(); // kivsim makes its own key at the pad's first session: not timed
        for (auto _ : state) {
            connectOnce();
        }
    } catch (const std::exception& failure) {
        state.SkipWithError(failure.what());
    }
}
BENCHMARK(BM_TlsConnect)
    ->ArgName("overlapped")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40)
    ->UseRealTime();

void getCapabilities(benchmark::State& state, Kiv::Interface& transport, const std::string& name) {
    Kiv::Protocol protocol(transport);
    for (auto _ : state) {
        benchmark::DoNotOptimize(named(name, [&protocol] { return protocol.getCapability(); }));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_CapabilityGetOverTls(benchmark::State& state) {
    try {
        Kiv::TlsInterface tls(*pads().platform);
        connectTls(tls);
        getCapabilities(state, tls, "Capability get over TLS");
    } catch (const std::exception& failure) {
        state.SkipWithError(failure.what());
    }
}
BENCHMARK(BM_CapabilityGetOverTls)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CapabilityGetOverHid(benchmark::State& state) {
    try {
        const auto devices = Kiv::getUsbPadDevices(pads().platform->deviceTree());
        if (devices.empty()) {
            throw std::runtime_error("getUsbPadDevices: kivsim lists no HID pad");
        }
        Kiv::UsbInterface hid(*pads().platform);
        named("UsbInterface::connect", [&] { return hid.connect(devices.front(), true); });
        getCapabilities(state, hid, "Capability get over HID");
    } catch (const std::exception& failure) {
        state.SkipWithError(failure.what());
    }
}
BENCHMARK(BM_CapabilityGetOverHid)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
