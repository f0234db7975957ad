/*
 * Tests for the Linux hidraw backend. They cover opening and locking device nodes through the
 * platform, the mapping of open errors to Win32 codes, and the udev-rules hint when access is
 * denied. They also check that HID requests fail on a node that is not hidraw, and they exercise
 * pollRead and HidrawDevice::read. The reads go through a SOCK_SEQPACKET socket pair, which, like
 * a hidraw node, yields one message per read. The open tests build on a fake sysfs and dev tree
 * whose hidraw nodes are regular files.
 */
#include "tests/support/sysfstree/SysfsTree.h"
#include "utility/cpp/Win32Error.h"
#include "utility/cpp/platform/linux/HidrawDevice.h"
#include "utility/cpp/platform/linux/LinuxPlatform.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace Tabrix::Platform;
using Tabrix::unique_fd;
using Tabrix::Testing::SysfsTree;

// Returns the raw value of an error and checks, as a non-fatal expectation, that any non-empty
// error is in the win32api category. An empty error passes the check and yields 0, so tests can
// compare plain ints such as 32 or 0.
int win32Value(const std::error_code& error) {
    EXPECT_TRUE(!error || &error.category() == &Tabrix::Win32::win32api_category());
    return error.value();
}

// The hidraw nodes of the fake tree are regular files: the open and lock path is the
// same as for a real node, and every hidraw ioctl fails as "not a device".
class HidOpenTest : public ::testing::Test {
protected:
    // Each test gets its own fake tree. It is declared before platform and path, so it is built
    // first and root() is ready when they are initialized.
    SysfsTree tree;
    std::unique_ptr<Platform> platform = makeLinuxPlatform(tree.root());
    std::wstring path = tree.addPlainPad(0x00A1).hidPath();

    // Opens the fixture's single pad. The tests expect out to be set only when the returned error
    // is empty.
    std::error_code open(bool exclusive, std::unique_ptr<HidDevice>& out) {
        return platform->openHid(path, exclusive, out);
    }
};

TEST_F(HidOpenTest, ExclusiveAndSharedOpenersConflictAsSharingViolations) {
    const struct {
        bool firstExclusive;
        bool secondExclusive;
        int secondResult;
    } cases[] = {
        {true, true, 32},
        {true, false, 32},
        {false, true, 32},
        {false, false, 0},
    };
    // A shared open after a shared open is the only pairing that succeeds. Any pairing with an
    // exclusive side gives 32 for the second opener.
    for (const auto& entry : cases) {
        std::unique_ptr<HidDevice> first;
        std::unique_ptr<HidDevice> second;
        ASSERT_FALSE(open(entry.firstExclusive, first));
        EXPECT_EQ(win32Value(open(entry.secondExclusive, second)), entry.secondResult)
            << entry.firstExclusive << entry.secondExclusive;
        EXPECT_EQ(second != nullptr, entry.secondResult == 0);
        // Closing the first frees the file for any opener.
        first.reset();
        // The second handle is closed too before the exclusive third open. A lock that outlived
        // either handle would make the third open fail.
        second.reset();
        std::unique_ptr<HidDevice> third;
        EXPECT_FALSE(open(true, third));
    }
}

TEST_F(HidOpenTest, OpenFailuresGoThroughTheErrnoTable) {
    const fs::path file = tree.root() / "dev" / "plain-file";
    // Writes a regular file, so that a path below it fails with ENOTDIR.
    std::ofstream(file) << "x";
    const struct {
        fs::path path;
        int expected;
    } cases[] = {
        {tree.root() / "dev" / "hidraw99", 2}, // ENOENT
        {tree.root() / "dev", 5},              // EISDIR: not a device one may write
        {file / "below-a-file", 3},            // ENOTDIR
    };
    // Each path makes the open fail with a different errno. The expected number is the Win32 code
    // the table maps that errno to, and the device must stay null.
    for (const auto& entry : cases) {
        std::unique_ptr<HidDevice> device;
        EXPECT_EQ(win32Value(platform->openHid(entry.path.wstring(), true, device)), entry.expected)
            << entry.path;
        EXPECT_EQ(device, nullptr);
    }
}

// "connect failed win32api:5" alone does not tell a user that the udev rules are missing.
TEST_F(HidOpenTest, ANodeTheUserMayNotOpenAddsTheRulesHint) {
    const fs::path node = tree.root() / "dev" / "hidraw0";
    // Removes every permission from the node. Adding others_exec on the root and on dev lets a
    // non-root process reach the node, so the open fails on the node's own permission rather than
    // on a directory.
    fs::permissions(node, fs::perms::none);
    fs::permissions(tree.root(), fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(tree.root() / "dev", fs::perms::others_exec, fs::perm_options::add);

    // Root opens anything, so the open runs in a child that gives up root first.
    int results[2];
    // The child sends its results back as text over this pipe. Assertions made in a forked child
    // would not reach the parent's test report.
    ASSERT_EQ(::pipe(results), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(results[0]);
        // Under root, switches to uid 65534 so that file permissions apply. A failed switch exits
        // with 2, which the parent's exit-status check reports. A non-root run skips the switch.
        if (::getuid() == 0 && ::setuid(65534) != 0) {
            ::_exit(2);
        }
        std::ostringstream advice;
        Hints hints([&advice](const std::string& line) { advice << line << '\n'; });
        unique_fd fd;
        // The exclusive and the shared open both fail with 5. The expected text holds a single
        // advice line, so the same Hints object does not repeat the hint for the second failure.
        const auto first = Linux::openLockedDeviceFile(node, true, fd, hints);
        const auto second = Linux::openLockedDeviceFile(node, false, fd, hints);
        const std::string text = std::to_string(first.value()) + " " +
                                 std::to_string(second.value()) + "\n" + advice.str();
        // The child exits with 0 only if the whole text went out in one write, and with 3
        // otherwise.
        const bool written =
            ::write(results[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(results[1]);
    std::string text;
    char buffer[512];
    // Appends chunk by chunk until end of file, since the text may not arrive in one read.
    for (ssize_t count; (count = ::read(results[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(results[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // An exit code of 2 or 3 fails here and prints the raw status.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_EQ(text, "5 5\nkiv: no access to " + node.string() +
                        " (permission denied); the udev rules 70-kiv-pads.rules give the "
                        "signed-in user access to the pads and mark their bulk and TLS "
                        "interfaces: install the kiv-tools package, or copy "
                        "packaging/70-kiv-pads.rules to /etc/udev/rules.d/ and run "
                        "\"udevadm control --reload && udevadm trigger\".\n");

    // Other failures that also read as 5 are not about access.
    std::ostringstream advice;
    Hints hints([&advice](const std::string& line) { advice << line << '\n'; });
    unique_fd fd;
    // A directory also maps to 5 yet must add no advice. The hint therefore follows the permission
    // failure itself, not the Win32 value it shares with other errors.
    EXPECT_EQ(win32Value(Linux::openLockedDeviceFile(tree.root() / "dev", true, fd, hints)), 5);
    EXPECT_EQ(advice.str(), "");
}

// On the regular-file node every device request fails with ENOTTY, which maps to 1. A zero length
// or a null buffer gives 87 instead, before the request is made.
TEST_F(HidOpenTest, HidRequestsOnSomethingThatIsNoHidrawNodeFail) {
    std::unique_ptr<HidDevice> device;
    ASSERT_FALSE(open(true, device));
    HidAttributes attributes;
    EXPECT_EQ(win32Value(device->attributes(attributes)), 1); // ENOTTY
    std::vector<HidValueCap> caps;
    const auto capsError = device->valueCaps(HidReportKind::input, caps);
    EXPECT_EQ(&capsError.category(), &Tabrix::Win32::win32api_category());
    EXPECT_EQ(capsError.value(), 1);
    std::array<std::uint8_t, 8> report{0x03};
    EXPECT_EQ(win32Value(device->getFeature(report.data(), report.size())), 1);
    EXPECT_EQ(win32Value(device->setFeature(report.data(), report.size())), 1);
    EXPECT_EQ(win32Value(device->getFeature(report.data(), 0)), 87);
    EXPECT_EQ(win32Value(device->setFeature(nullptr, 8)), 87);
    // The stop is never set, so the read's failure can only come from the device.
    StopEvent stop;
    const auto read = device->read(report.data(), report.size(), stop);
    EXPECT_EQ(win32Value(read.error), 1);
    EXPECT_FALSE(read.stopped);
}

// pollRead on a datagram socket pair: one message per read, like a hidraw node.
class PollReadTest : public ::testing::Test {
protected:
    // Both ends are non-blocking, so a read on device returns at once unless pollRead waits for
    // data itself. Each fd is handed to a unique_fd, which owns it from then on.
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
        // device is the end the code under test reads from. pad is the end the test writes reports
        // into.
        device.reset(fds[0]);
        pad.reset(fds[1]);
    }
    void send(std::initializer_list<std::uint8_t> bytes) {
        const std::vector<std::uint8_t> data(bytes);
        ASSERT_EQ(::write(pad.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }

    unique_fd device;
    unique_fd pad;
    StopEvent stop;
    std::array<std::uint8_t, 64> buffer{};
};

// Two messages are queued. The first read returns 4 bytes, not 6, so message boundaries hold. The
// second read returns the 2-byte report.
TEST_F(PollReadTest, DeliversOneReportPerRead) {
    send({0x10, 1, 2, 3});
    send({0x11, 9});
    auto result = Linux::pollRead(device.get(), buffer.data(), buffer.size(), stop);
    EXPECT_FALSE(result.error);
    EXPECT_FALSE(result.stopped);
    ASSERT_EQ(result.count, 4u);
    EXPECT_EQ(buffer[0], 0x10);
    EXPECT_EQ(buffer[3], 3);
    result = Linux::pollRead(device.get(), buffer.data(), buffer.size(), stop);
    EXPECT_EQ(result.count, 2u);
    EXPECT_EQ(buffer[1], 9);
}

// Data is waiting and the stop is already set. A result of stopped with count 0 shows that the
// stop is checked before any data is taken.
TEST_F(PollReadTest, AStopSetBeforehandWinsOverWaitingData) {
    send({0x10, 1});
    stop.set();
    const auto result = Linux::pollRead(device.get(), buffer.data(), buffer.size(), stop);
    EXPECT_TRUE(result.stopped);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.count, 0u);
}

// No data is sent, so the reader can end only through the stop. stop.set() may run before or after
// the reader starts waiting, and both orders must yield stopped.
TEST_F(PollReadTest, AStopFromAnotherThreadEndsABlockedRead) {
    HidReadResult result;
    std::thread reader(
        [&] { result = Linux::pollRead(device.get(), buffer.data(), buffer.size(), stop); });
    stop.set();
    reader.join();
    EXPECT_TRUE(result.stopped);
    EXPECT_FALSE(result.error);
}

TEST_F(PollReadTest, AVanishedDeviceIsDeviceNotConnected) {
    // Closing the peer makes the device end see a hang-up. pollRead must report 1167 for it, not a
    // zero-length success.
    pad.reset();
    const auto result = Linux::pollRead(device.get(), buffer.data(), buffer.size(), stop);
    EXPECT_EQ(win32Value(result.error), 1167);
    EXPECT_FALSE(result.stopped);
}

// A device without numbered reports: hidraw gives the bare payload, and the report id
// byte 0 goes in front, as the reports look on Windows.
TEST_F(PollReadTest, ReportsWithoutIdsGetAZeroIdByte) {
    // Two descriptors are parsed: one yields reads without report ids and one with them, as the
    // withIds branch and the expected bytes below show.
    const std::vector<std::uint8_t> mouse{0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x75,
                                          0x08, 0x95, 0x03, 0x81, 0x02, 0xC0};
    const std::vector<std::uint8_t> numbered{0x85, 0x10, 0x75, 0x08, 0x95, 0x03, 0x81, 0x02};
    for (const bool withIds : {false, true}) {
        // dup gives each HidrawDevice its own fd to own and close, which leaves the fixture's
        // device open for the next round.
        unique_fd ours(::dup(device.get()));
        Linux::HidrawDevice hid(std::move(ours), "/",
                                HidReportDescriptor::parse(withIds ? numbered : mouse));
        std::vector<HidValueCap> caps;
        ASSERT_EQ(hid.valueCaps(HidReportKind::input, caps), std::error_code{});
        ASSERT_EQ(caps.size(), 1u);
        // The same three bytes are sent each round. With ids they come back unchanged (count 3).
        // Without ids a 0 byte goes in front (count 4).
        send({0x10, 0x20, 0x30});
        const auto result = hid.read(buffer.data(), buffer.size(), stop);
        ASSERT_FALSE(result.error);
        if (withIds) {
            EXPECT_EQ(result.count, 3u);
            EXPECT_EQ(std::vector(buffer.begin(), buffer.begin() + 3),
                      (std::vector<std::uint8_t>{0x10, 0x20, 0x30}));
        } else {
            EXPECT_EQ(result.count, 4u);
            EXPECT_EQ(std::vector(buffer.begin(), buffer.begin() + 4),
                      (std::vector<std::uint8_t>{0x00, 0x10, 0x20, 0x30}));
        }
    }
    Linux::HidrawDevice hid(unique_fd(::dup(device.get())), "/", HidReportDescriptor::parse(mouse));
    // Nothing is queued and the stop is clear, so this call returns only because a 1-byte buffer
    // is refused before any wait. Without ids even the shortest report needs the extra 0 byte.
    EXPECT_EQ(win32Value(hid.read(buffer.data(), 1, stop).error), 1784);
    stop.set();
    // Once the stop is set, a read with enough room returns stopped with count 0.
    const auto stopped = hid.read(buffer.data(), buffer.size(), stop);
    EXPECT_TRUE(stopped.stopped);
    EXPECT_EQ(stopped.count, 0u);
}

TEST_F(PollReadTest, AZeroSizedBufferIsRefused) {
    send({0x10});
    // A report is waiting, yet a capacity of 0 is refused with 1784 rather than read into.
    const auto result = Linux::pollRead(device.get(), buffer.data(), 0, stop);
    EXPECT_EQ(win32Value(result.error), 1784);
}

} // namespace
