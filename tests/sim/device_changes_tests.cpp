// The device-change face: kivsim's arrivals and departures wake a watcher, nothing else does;
// the udev monitor of the Linux backend starts and stays quiet without events.

#include "support/simprocess/SimProcess.h"
#include "utility/cpp/platform/linux/LinuxPlatform.h"
#include "utility/cpp/platform/sim/SimPlatform.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <fstream>

namespace {

using namespace Tabrix;
using Tabrix::Testing::SimProcess;
using namespace std::chrono_literals;

bool readableWithin(const Platform::DeviceChangeNotifier& notifier,
                    std::chrono::milliseconds limit) {
    pollfd watched{notifier.descriptor(), POLLIN, 0};
    return ::poll(&watched, 1, static_cast<int>(limit.count())) == 1 &&
           (watched.revents & POLLIN) != 0;
}

TEST(DeviceChanges, KivsimPadsLeavingAndArrivingWakeTheWatcher) {
    SimProcess sim({"mono", "a2"});
    const auto platform = Platform::makeSimPlatform(sim.directory());
    const auto notifier = platform->watchDeviceChanges();
    EXPECT_FALSE(readableWithin(*notifier, 100ms)) << "nothing has changed yet";

    for (const char* command : {"unplug mono", "plug mono"}) {
        SCOPED_TRACE(command);
        sim.control(command);
        ASSERT_TRUE(readableWithin(*notifier, 10s));
        EXPECT_TRUE(notifier->takeNotices());
        EXPECT_FALSE(readableWithin(*notifier, 0ms)) << "taken notices are gone";
    }
}

TEST(DeviceChanges, OtherFilesOfTheDirectoryAreNoDeviceChange) {
    SimProcess sim({"mono"});
    const auto platform = Platform::makeSimPlatform(sim.directory());
    const auto notifier = platform->watchDeviceChanges();

    // kivsim rewrites a screen here; so might anybody else.
    { std::ofstream(sim.directory() / "notes.txt") << "not a device"; }

    ASSERT_TRUE(readableWithin(*notifier, 10s));
    EXPECT_FALSE(notifier->takeNotices());
}

TEST(DeviceChanges, StoppedKivsimIsADeviceChange) {
    SimProcess sim({"mono"});
    const auto platform = Platform::makeSimPlatform(sim.directory());
    const auto notifier = platform->watchDeviceChanges();

    sim.stop();

    ASSERT_TRUE(readableWithin(*notifier, 10s));
    EXPECT_TRUE(notifier->takeNotices());
}

TEST(DeviceChanges, UdevMonitorStartsQuietOrNamesTheCallThatFailed) {
    const auto platform = Platform::makeLinuxPlatform();
    try {
        const auto notifier = platform->watchDeviceChanges();
        EXPECT_GE(notifier->descriptor(), 0);
        // Nothing is plugged while the test runs; a busy machine may still send an event.
        if (!readableWithin(*notifier, 50ms)) {
            EXPECT_FALSE(notifier->takeNotices());
        }
    } catch (const std::system_error& failure) {
        // A sandbox without netlink sockets: the failure names libudev's call.
        EXPECT_NE(std::string(failure.what()).find("udev_"), std::string::npos) << failure.what();
    }
}

} // namespace
