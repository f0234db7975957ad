// The simulator backend's three faces against a real kivsim process.

#include "sdk/usb/Discovery.h"
#include "sim/model/PenScript.h"
#include "support/simprocess/SimProcess.h"
#include "utility/cpp/Win32Error.h"
#include "utility/cpp/platform/sim/SimPlatform.h"
#include "utility/cpp/platform/sim/SimWire.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// Time enough for any write these tests make.
constexpr std::chrono::milliseconds writeLimit{10'000};

using namespace Tabrix;
using namespace Tabrix::Platform;
using Tabrix::Testing::SimProcess;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The upper bound for every wait in these tests: eventually's polling, and the sample-reading
// loops that stop at a deadline. It is generous so that a slow machine does not turn a late answer
// into a failure.
constexpr auto generous = std::chrono::seconds(30);

// Wraps a bare Win32 error number in the same error_code the backend returns, so each comparison
// checks both the value and its category, not just the integer.
std::error_code win32(std::uint32_t code) {
    return Win32::make_win32api_error(code);
}

// Both steps, as a transport takes them: the interface file, then its pipes.
std::error_code openPipes(UsbBinding& binding, const std::wstring& path, bool exclusive,
                          std::unique_ptr<UsbPipeInterface>& out) {
    // The two steps run in order, and initialize only runs once open has produced an interface
    // file.
    std::unique_ptr<UsbInterfaceFile> file;
    // An open that fails ends here, and its error goes back unchanged; initialize never runs on an
    // empty file.
    if (const auto error = binding.open(path, exclusive, file)) {
        return error;
    }
    // Whatever initialize returns becomes openPipes' result; on success `out` holds the pipes.
    return binding.initialize(std::move(file), out);
}

// Polls what a host sees through the backend (an open, a Status read), as the library itself
// polls a pad.
template <typename Condition> bool eventually(Condition condition) {
    // The deadline is fixed once. The condition is checked before each deadline test, so a
    // condition that already holds returns true at once, and one that comes true during the last
    // 20 ms sleep is still seen.
    const auto deadline = Clock::now() + generous;
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// One kivsim process serves every test of this suite, so state left by a test reaches the next
// one. Each test gets a fresh platform and heals the mono, colour and a2 pads, and tests that
// unplug a pad plug it back themselves.
class SimBackend : public ::testing::Test {
protected:
    // The process is started once for the suite and dropped after its last test; `sim` is static
    // so the static hooks can reach it.
    static void SetUpTestSuite() { sim = std::make_unique<SimProcess>(); }
    static void TearDownTestSuite() { sim.reset(); }
    void SetUp() override {
        // A new platform per test, bound to the shared process's directory, so no handle or cache
        // carries over from an earlier test.
        platform = makeSimPlatform(sim->directory());
        // Clears what earlier tests set on these three pads (busy, refused or silent reports and
        // the like) before this test runs.
        sim->control("heal mono");
        sim->control("heal colour");
        sim->control("heal a2");
    }

    // Uses EXPECT, not ASSERT, so a failed open is recorded and the test goes on with a null
    // device. HidAttributesCapsAndFeatureReports checks for null before using it.
    std::unique_ptr<HidDevice> open(const std::wstring& path, bool exclusive = true) {
        std::unique_ptr<HidDevice> device;
        EXPECT_EQ(platform->openHid(path, exclusive, device), std::error_code{});
        return device;
    }
    // `length` counts the report id. For example get(d, 0x08, 17) sends a 17-byte buffer with 0x08
    // in byte 0 and 16 zero bytes after it. The buffer is returned even when the call fails, so
    // callers can inspect what the failing call left in it.
    static Bytes get(HidDevice& device, std::uint8_t id, std::size_t length,
                     std::error_code expected = {}) {
        Bytes report(length, 0);
        report[0] = id;
        EXPECT_EQ(device.getFeature(report.data(), report.size()), expected) << int(id);
        return report;
    }
    // Sends the bytes as given, with the report id as byte 0. The error is returned rather than
    // checked, so callers can expect either success or a refusal.
    static std::error_code set(HidDevice& device, Bytes report) {
        return device.setFeature(report.data(), report.size());
    }

    // The list of present pads kivsim keeps for directory watchers.
    static std::string devices() {
        // This is the file kivsim rewrites as pads come and go. Each line holds a pad's name
        // followed by its interface paths, as UnplugMakesTheOpenDeviceGoneUntilReopenedAfterPlug
        // shows.
        std::ifstream file(sim->directory() / SimWire::devicesFileName);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // Shared by all tests of the suite and by the static suite hooks; threads in the bulk tests
    // reach it through this static as well.
    static std::unique_ptr<SimProcess> sim;
    std::unique_ptr<Tabrix::Platform::Platform> platform;
};
// The out-of-class definition that the static member needs.
std::unique_ptr<SimProcess> SimBackend::sim;

TEST_F(SimBackend, DeviceTreeListsThePadsWithWindowsHardwareIdsAndTheBulkInterfaceRule) {
    // The tree is built from kivsim's device list. Its order is mono, colour, a2, and later tests
    // index HID interfaces by that order (index 1 is colour).
    auto& tree = platform->deviceTree();
    const auto hid = tree.presentInterfaces(Kiv::HidInterfaceGuid);
    // Three HID pads only: the tls pad exposes a TLS interface and no HID one.
    ASSERT_EQ(hid.size(), 3u);
    EXPECT_EQ(hid[0].path, L"kivsim/mono/hid");
    EXPECT_EQ(hid[0].hardwareIds.at(0), L"HID\\VID_2B7A&PID_00A1&REV_0100");
    EXPECT_EQ(hid[1].hardwareIds.at(0), L"HID\\VID_2B7A&PID_00A5&REV_0203&MI_00");
    EXPECT_EQ(hid[2].hardwareIds.at(0), L"HID\\VID_2B7A&PID_00A2&REV_0105");

    // Composite pad: the HID node's parent's next sibling carries the bulk interface.
    const auto sibling = tree.nextSibling(tree.parent(hid[1].devInst));
    // The bulk interface is found from the sibling's instance id string, the same way a host finds
    // a composite pad's second interface.
    const auto bulk = tree.interfacesOf(Kiv::BulkInterfaceGuid, tree.instanceId(sibling));
    EXPECT_EQ(bulk, std::vector<std::wstring>{L"kivsim/colour/bulk"});
    // Only the colour pad has a bulk interface, so the list has exactly one entry, and its node is
    // the sibling found above.
    const auto listed = tree.presentInterfaces(Kiv::BulkInterfaceGuid);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].devInst, sibling);
    const auto tls = tree.presentInterfaces(Kiv::TlsInterfaceGuid);
    ASSERT_EQ(tls.size(), 1u);
    EXPECT_EQ(tls[0].path, L"kivsim/tls/tls");
    EXPECT_EQ(tls[0].hardwareIds.at(0), L"USB\\VID_2B7A&PID_00A9&REV_0300");

    // A plain pad's interface node has no next sibling; unknown nodes do not exist. The power
    // query names its step that failed.
    const std::vector<std::pair<std::function<void()>, std::string>> questions{
        {[&] { tree.nextSibling(tree.parent(hid[0].devInst)); }, "13"},
        {[&] { tree.parent(0x7777); }, "13"},
        {[&] { tree.instanceId(0x7777); }, "13"},
        {[&] { tree.powerState(0x7777); }, "CM_Get_Device_ID_Size: 13"},
    };
    // A lambda that returns normally is itself the failure, because every one of these questions
    // has no answer.
    for (const auto& [question, text] : questions) {
        try {
            question();
            ADD_FAILURE() << "answered";
        } catch (const std::system_error& error) {
            // The code must be in the CONFIGRET category, not Win32's, even though the number
            // alone might match a Win32 code.
            EXPECT_EQ(error.code(),
                      std::error_code(Win32::CR_NO_SUCH_DEVNODE_CODE, Win32::CONFIGRET_category()));
            EXPECT_EQ(error.what(), text);
        }
    }
}

TEST_F(SimBackend, PowerStateFollowsTheFault) {
    auto& tree = platform->deviceTree();
    const auto node = tree.presentInterfaces(Kiv::HidInterfaceGuid)[0].devInst;
    // A pad starts in D0, and the "power" control command changes what the host reads with no
    // reopen or replug.
    EXPECT_EQ(tree.powerState(node), PowerState::D0);
    sim->control("power mono D3");
    EXPECT_EQ(tree.powerState(node), PowerState::D3);
}

// The host builds the tree from kivsim's device list: each interface is found again from its
// node's instance id, in any case; a pad's nodes are gone while it is off the bus and name it
// again, the same numbers, once it is back.
TEST_F(SimBackend, TheHostsTreeFollowsThePadsOffTheBusAndBack) {
    auto& tree = platform->deviceTree();
    // Lower-cases an instance id, to show that interfacesOf matches ids regardless of case.
    const auto lower = [](std::wstring text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
        return text;
    };
    // Covers all three interface classes, so HID, bulk and TLS nodes each go through the round
    // trip.
    for (const auto& guid :
         {Kiv::HidInterfaceGuid, Kiv::BulkInterfaceGuid, Kiv::TlsInterfaceGuid}) {
        for (const auto& present : tree.presentInterfaces(guid)) {
            SCOPED_TRACE(std::string(present.path.begin(), present.path.end()));
            const auto instance = tree.instanceId(present.devInst);
            // Instance id, then back to the interface: the lowered id must find exactly this path.
            EXPECT_EQ(tree.interfacesOf(guid, lower(instance)),
                      std::vector<std::wstring>{present.path});
            // One extra character finds nothing, so the lookup compares whole ids and does not
            // match prefixes.
            EXPECT_TRUE(tree.interfacesOf(guid, instance + L"X").empty());
        }
    }

    const auto hid = tree.presentInterfaces(Kiv::HidInterfaceGuid).at(1);
    ASSERT_EQ(hid.path, L"kivsim/colour/hid");
    // Two levels up from the HID node is the device node. The bulk node hangs directly under it,
    // as the next check shows.
    const auto device = tree.parent(tree.parent(hid.devInst));
    const auto bulk = tree.presentInterfaces(Kiv::BulkInterfaceGuid).at(0).devInst;
    const auto bulkInstance = tree.instanceId(bulk);
    EXPECT_EQ(tree.parent(bulk), device);
    // The bulk node is the device's last child, so asking for its next sibling throws.
    EXPECT_THROW(tree.nextSibling(bulk), std::system_error); // the last interface

    // Off the bus, each of the pad's nodes (interface, device and bulk) stops answering, and its
    // saved instance id finds no bulk interface.
    sim->control("unplug colour");
    for (const auto node : {hid.devInst, device, bulk}) {
        EXPECT_THROW(tree.instanceId(node), std::system_error) << node;
        EXPECT_THROW(tree.powerState(node), std::system_error) << node;
    }
    EXPECT_TRUE(tree.interfacesOf(Kiv::BulkInterfaceGuid, bulkInstance).empty());
    // After plugging back, the nodes carry the same numbers and the same instance id as before, so
    // handles to nodes stored earlier stay valid.
    sim->control("plug colour");
    EXPECT_EQ(tree.presentInterfaces(Kiv::HidInterfaceGuid).at(1).devInst, hid.devInst);
    EXPECT_EQ(tree.parent(tree.parent(hid.devInst)), device);
    EXPECT_EQ(tree.instanceId(bulk), bulkInstance);
}

TEST_F(SimBackend, HidAttributesCapsAndFeatureReports) {
    auto device = open(L"kivsim/colour/hid");
    ASSERT_TRUE(device);
    HidAttributes attributes;
    ASSERT_EQ(device->attributes(attributes), std::error_code{});
    // The colour pad's vendor id, product id 0xA5 and version 0x0203 match the PID and REV parts
    // of its hardware id in the device-tree test.
    EXPECT_EQ(attributes.vendorId, Kiv::KivVendorId);
    EXPECT_EQ(attributes.productId, 0xA5);
    EXPECT_EQ(attributes.versionNumber, 0x0203);

    std::vector<HidValueCap> features;
    ASSERT_EQ(device->valueCaps(HidReportKind::feature, features), std::error_code{});
    EXPECT_EQ(features.size(), 46u);
    // A report's length includes its id byte, so it is reportCount + 1; an absent id gives -1.
    // Example: the status report 0x03 gives 5, the id plus 4 bytes, which is the length every
    // get(…, 0x03, 5) in this file uses.
    const auto lengthOf = [](const std::vector<HidValueCap>& caps, std::uint8_t id) {
        const auto cap = std::find_if(caps.begin(), caps.end(),
                                      [id](const HidValueCap& c) { return c.reportId == id; });
        return cap == caps.end() ? -1 : cap->reportCount + 1;
    };
    EXPECT_EQ(lengthOf(features, 0x26), 2560);
    EXPECT_EQ(lengthOf(features, 0x03), 5);
    std::vector<HidValueCap> inputs;
    ASSERT_EQ(device->valueCaps(HidReportKind::input, inputs), std::error_code{});
    // Input report 0x01 is 7 bytes long. The pen-report test relies on this when it looks for
    // padding at byte 7.
    EXPECT_EQ(lengthOf(inputs, 0x01), 7);
    EXPECT_EQ(lengthOf(inputs, 0x34), 11);

    const auto info = get(*device, 0x08, 17);
    // Bytes 1 to 8 of info report 0x08 hold the model text.
    EXPECT_EQ(std::string(info.begin() + 1, info.begin() + 9), "KIV-C800");
    // A Set of report 0x0C followed by a Get returns the same bytes, so this report keeps what the
    // host writes.
    EXPECT_EQ(set(*device, {0x0C, 9, 8, 7, 6}), std::error_code{});
    EXPECT_EQ(get(*device, 0x0C, 5), (Bytes{0x0C, 9, 8, 7, 6}));

    get(*device, 0x05, 5, win32(SimWire::Code::unknownReport));
    get(*device, 0x08, 16, win32(SimWire::Code::wrongLength));
    // Report 0x27 is refused because no image transfer was started, as the comment says; the
    // picture tests send it only after 0x25.
    EXPECT_EQ(set(*device, {0x27, 0x00}), win32(SimWire::Code::refused)); // not in image
    // 0x04 with 0x00 is a soft reset that keeps the pad on the bus.
    // HardwareResetTakesThePadOffTheBusAndBack sends 0x04 with 0x01 instead.
    EXPECT_EQ(set(*device, {0x04, 0x00}), std::error_code{});             // a soft reset
}

// The host parses the report descriptor a pad hands out, with the parser and the error codes
// of the Linux backend: one that does not parse fails the value capabilities with NTSTATUS
// HIDP_STATUS_INVALID_PREPARSED_DATA and a read with ERROR_INVALID_DATA before it starts, while
// the device's ids and feature reports still answer; one that parses is believed, whatever
// the pad's reports are.
// A pad can be given any bytes in its texts; it hands them to the host as they are, and kivsim's
// own listings show them escaped, so that they reach no terminal through kivsim either.
TEST(SimPadTexts, ControlBytesReachTheHostAndAreListedEscaped) {
    // In the spec, \x sequences and a doubled backslash stand for single bytes. The model text
    // therefore carries raw control bytes, and uid2 ends in a NUL byte.
    const SimProcess sim({"mono,model=\\x1b]2;P\\x07\\x9b\\\\J,uid2=\\x1b[2J\\x00"});
    const auto platform = makeSimPlatform(sim.directory());
    std::unique_ptr<HidDevice> device;
    ASSERT_EQ(platform->openHid(L"kivsim/mono/hid", true, device), std::error_code{});
    Bytes information(17, 0);
    information[0] = 0x08;
    ASSERT_EQ(device->getFeature(information.data(), information.size()), std::error_code{});
    // The model bytes reach the host unchanged, control bytes and the 0x9B byte included.
    EXPECT_EQ(Bytes(information.begin() + 1, information.begin() + 10),
              (Bytes{0x1B, ']', '2', ';', 'P', 0x07, 0x9B, '\\', 'J'}));
    // The buffer is pre-filled with 0xEE, so the zeros after the text prove that the pad itself
    // wrote them: the embedded NUL and the padding alike.
    Bytes uid2(11, 0xEE);
    uid2[0] = 0x0B;
    ASSERT_EQ(device->getFeature(uid2.data(), uid2.size()), std::error_code{});
    EXPECT_EQ(Bytes(uid2.begin() + 1, uid2.end()), (Bytes{0x1B, '[', '2', 'J', 0, 0, 0, 0, 0, 0}));

    const std::string escaped = "\\x1b]2;P\\x07\\x9b\\\\J";
    const std::string list = sim.control("list");
    // The text listing shows the same text in its escaped form, placed where the model name
    // normally appears.
    EXPECT_NE(list.find("mono: " + escaped + ", hid"), std::string::npos) << list;
    // No raw ESC byte appears anywhere in the listing.
    EXPECT_EQ(list.find('\x1b'), std::string::npos) << list;
    const auto json =
        QJsonDocument::fromJson(QByteArray::fromStdString(sim.control("list --json")));
    EXPECT_EQ(json.array()[0].toObject()["model"].toString().toStdString(), escaped);
}

TEST(SimHostParsing, TheHostParsesTheDescriptorThePadHandsOut) {
    // Each malformed descriptor becomes its own pad, named after its case, with the hex given in
    // the pad spec; the inline comments say what each one breaks.
    const struct {
        const char* name;
        const char* descriptor;
    } malformed[] = {
        {"cut", "750895"},      // an item cut off
        {"open", "A101A100C0"}, // a collection left open
        {"zero", "8500"},       // report id 0
        {"unbalanced", "C0"},   // an end without a collection
        {"pop", "B4"},          // a pop without a push
    };
    std::vector<std::string> pads;
    for (const auto& pad : malformed) {
        pads.push_back(std::string("mono,name=") + pad.name + ",descriptor=" + pad.descriptor);
    }
    // One feature report 0x05 of 4 bytes after its id, none of the pad's own.
    pads.emplace_back("mono,name=other,descriptor=0600FF0901A10115002600FF7508850509059504B102C0");
    // One process serves all six pads, so each case differs only in its descriptor.
    const SimProcess sim(pads);
    const auto platform = makeSimPlatform(sim.directory());

    for (const auto& pad : malformed) {
        SCOPED_TRACE(pad.name);
        std::unique_ptr<HidDevice> device;
        // Widens the ASCII case name character by character to build the wide path.
        const auto path =
            L"kivsim/" + std::wstring(pad.name, pad.name + std::strlen(pad.name)) + L"/hid";
        // A descriptor that does not parse still lets the device open.
        ASSERT_EQ(platform->openHid(path, true, device), std::error_code{});
        HidAttributes attributes;
        EXPECT_EQ(device->attributes(attributes), std::error_code{});
        // Attributes still answer, and the product id stays that of the mono preset the pads start
        // from.
        EXPECT_EQ(attributes.productId, 0xA1);
        for (const auto kind : {HidReportKind::input, HidReportKind::feature}) {
            std::vector<HidValueCap> caps;
            // Both the input and the feature capability queries fail, with the same NTSTATUS
            // error_code.
            EXPECT_EQ(device->valueCaps(kind, caps), Win32::make_NTSTATUS_error(0xC0110001));
        }
        StopEvent stop;
        std::array<std::uint8_t, 64> buffer{};
        const auto read = device->read(buffer.data(), buffer.size(), stop);
        // The read fails in the submit stage, so it fails before any report could be waited for.
        EXPECT_EQ(read.error, win32(13));
        EXPECT_EQ(read.stage, IoStage::submit);
        Bytes status(5, 0);
        status[0] = 0x03;
        // Feature reports do not depend on the parsed descriptor, so the status report still comes
        // back.
        EXPECT_EQ(device->getFeature(status.data(), status.size()), std::error_code{});
    }

    std::unique_ptr<HidDevice> other;
    ASSERT_EQ(platform->openHid(L"kivsim/other/hid", true, other), std::error_code{});
    std::vector<HidValueCap> features;
    ASSERT_EQ(other->valueCaps(HidReportKind::feature, features), std::error_code{});
    // Exactly the one feature report from the descriptor is believed, with a count of 4. None of
    // the pad's own reports appear.
    ASSERT_EQ(features.size(), 1u);
    EXPECT_EQ(features[0].reportId, 0x05);
    EXPECT_EQ(features[0].reportCount, 4);
    std::vector<HidValueCap> inputs;
    ASSERT_EQ(other->valueCaps(HidReportKind::input, inputs), std::error_code{});
    // The descriptor lists no input report, so the host sees none, even though a mono pad sends
    // pen reports.
    EXPECT_TRUE(inputs.empty());
}

TEST_F(SimBackend, MissingPathsDoNotOpen) {
    std::unique_ptr<HidDevice> device;
    // Both an unknown pad and a bulk path opened as HID fail with the same error as a missing
    // file.
    EXPECT_EQ(platform->openHid(L"kivsim/nobody/hid", true, device), win32(2));
    EXPECT_EQ(platform->openHid(L"kivsim/colour/bulk", true, device), win32(2));
    std::unique_ptr<UsbPipeInterface> pipes;
    const auto binding = platform->makeUsbBinding();
    // The binding must load before use; after that, mono, which has no bulk interface, fails the
    // two-step open like a missing path.
    ASSERT_TRUE(binding->load());
    EXPECT_EQ(openPipes(*binding, L"kivsim/mono/bulk", true, pipes), win32(2));
}

// The outcome of our open while another process holds the pad: `expected` is the bare error value,
// and 0 means the open succeeded.
struct SharingCase {
    const char* name;
    bool holderExclusive;
    bool ourExclusive;
    int expected;
};

TEST_F(SimBackend, OpensOfAnotherProcessShareAsOnWindows) {
    // Only a shared open of a pad that is held shared succeeds. Any exclusive side, on either end,
    // gets the same error value.
    const SharingCase cases[] = {
        {"held shared, exclusive open", false, true, 32},
        {"held shared, shared open", false, false, 0},
        {"held exclusive, shared open", true, false, 32},
        {"held exclusive, exclusive open", true, true, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // hold opens the pad from a separate process; result 0 means the holder's own open
            // worked, so our open really meets a held pad.
            const auto holder = sim->hold("kivsim/mono/hid", c.holderExclusive);
            ASSERT_EQ(holder.result(), 0);
            std::unique_ptr<HidDevice> device;
            // The error's integer value is compared with the table, so a success shows up as 0.
            EXPECT_EQ(platform->openHid(L"kivsim/mono/hid", c.ourExclusive, device).value(),
                      c.expected);
        }
        // The holder has gone: its open went with its connection.
        std::unique_ptr<HidDevice> device;
        // The device that opens here is dropped at the end of this iteration, so the next case's
        // holder finds the pad free.
        EXPECT_TRUE(
            eventually([&] { return !platform->openHid(L"kivsim/mono/hid", true, device); }));
    }
}

TEST_F(SimBackend, AHolderFailsOnAPadThisProcessHolds) {
    auto mine = open(L"kivsim/a2/hid", true);
    // The sharing rule holds in the other direction too: an exclusive open by this process makes
    // another process's shared open fail with the same error.
    const auto holder = sim->hold("kivsim/a2/hid", false);
    EXPECT_EQ(holder.result(), 32);
}

TEST_F(SimBackend, PenReportsArriveInTheSelectedModePaddedToTheLongestInputReport) {
    auto device = open(L"kivsim/colour/hid");
    StopEvent stop;
    std::array<std::uint8_t, 4096> buffer{};
    // One read can hand over several reports at once; the stride checks below depend on that.
    auto result = device->read(buffer.data(), buffer.size(), stop);
    ASSERT_FALSE(result.error);
    // The longest is the sealed pen report 0x31 of 21 bytes: the colour pad encrypts.
    ASSERT_GE(result.count, 21u);
    EXPECT_EQ(result.count % 21, 0u); // each report takes the longest report's length
    EXPECT_EQ(buffer[0], 0x01);
    // Byte 7 is the first byte after the 7-byte report 0x01, so it must be padding.
    EXPECT_EQ(buffer[7], 0x00); // padding after the 7-byte report

    // Feature report 0x32 selects the pen mode. Mode 3 makes the pad send report 0x34.
    ASSERT_EQ(set(*device, {0x32, 0x03}), std::error_code{});
    EXPECT_TRUE(eventually([&] {
        result = device->read(buffer.data(), buffer.size(), stop);
        // Only the last report in the buffer is checked, at count - 21, because reports queued
        // before the mode change can still come first.
        return !result.error && result.count > 0 && buffer[result.count - 21] == 0x34;
    }));
}

TEST_F(SimBackend, AReadEndsWhenTheStopEventIsSet) {
    auto device = open(L"kivsim/mono/hid");
    // Pen mode 1 keeps reports flowing, so the second part tests a stop that arrives while data
    // keeps coming, not just an idle wait.
    ASSERT_EQ(set(*device, {0x32, 0x01}), std::error_code{});
    StopEvent stop;
    // The stop is already set, so the read returns at once as stopped, neither waiting nor
    // returning an error.
    stop.set();
    std::array<std::uint8_t, 64> buffer{};
    const auto result = device->read(buffer.data(), buffer.size(), stop);
    EXPECT_TRUE(result.stopped);
    EXPECT_FALSE(result.error);

    // From another thread, while pen reports keep coming.
    StopEvent later;
    // Sets the stop about 50 ms later from another thread, while reads are under way.
    std::thread stopper([&] {
        // Lets the reader block in its read first: the stop must reach a read under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        later.set();
    });
    HidReadResult waited;
    // Reads that hand over pen reports before the stop return neither stopped nor an error, so the
    // loop repeats until one of the two appears.
    do {
        waited = device->read(buffer.data(), buffer.size(), later);
    } while (!waited.stopped && !waited.error);
    stopper.join();
    EXPECT_TRUE(waited.stopped);
    EXPECT_FALSE(waited.error);
}

TEST_F(SimBackend, UnplugMakesTheOpenDeviceGoneUntilReopenedAfterPlug) {
    auto device = open(L"kivsim/mono/hid");
    StopEvent stop;
    std::array<std::uint8_t, 64> buffer{};
    sim->control("unplug mono");
    HidReadResult result;
    // Reports buffered before the unplug can still be handed over, so the read repeats until an
    // error comes.
    do {
        result = device->read(buffer.data(), buffer.size(), stop);
    } while (!result.error);
    // From then on every call on the old handle (read, Get, Set and attributes) fails with the
    // same code.
    EXPECT_EQ(result.error, win32(1167));
    get(*device, 0x03, 5, win32(1167));
    EXPECT_EQ(set(*device, {0x20, 0x00}), win32(1167));
    HidAttributes attributes;
    EXPECT_EQ(device->attributes(attributes), win32(1167));
    // The tree and kivsim's device file both drop mono, and each remaining pad keeps its line and
    // its paths.
    EXPECT_EQ(platform->deviceTree().presentInterfaces(Kiv::HidInterfaceGuid).size(), 2u);
    EXPECT_EQ(devices(), "colour kivsim/colour/hid kivsim/colour/bulk\na2 kivsim/a2/hid\n"
                         "tls kivsim/tls/tls\n");
    std::unique_ptr<HidDevice> again;
    // While the pad is away, a new open fails in the same way as a path that never existed.
    EXPECT_EQ(platform->openHid(L"kivsim/mono/hid", true, again), win32(2));

    sim->control("plug mono");
    // 21 characters is exactly "mono kivsim/mono/hid\n": mono comes back first in the list, on a
    // line with only its HID path.
    EXPECT_EQ(devices().substr(0, 21), "mono kivsim/mono/hid\n");
    get(*device, 0x03, 5, win32(1167)); // the old handle stays dead
    again = open(L"kivsim/mono/hid");
    // The new handle works and reads status 0. The old handle stays dead even though the pad is
    // back.
    EXPECT_EQ(get(*again, 0x03, 5)[1], 0x00);
}

TEST_F(SimBackend, HardwareResetTakesThePadOffTheBusAndBack) {
    auto device = open(L"kivsim/a2/hid");
    // 0x04 with 0x01 is a hardware reset. The pad drops off the bus, so the very next Get on the
    // same handle fails as on an unplugged pad.
    ASSERT_EQ(set(*device, {0x04, 0x01}), std::error_code{});
    get(*device, 0x03, 5, win32(1167));
    auto& tree = platform->deviceTree();
    const auto present = [&] {
        const auto pads = tree.presentInterfaces(Kiv::HidInterfaceGuid);
        return std::any_of(pads.begin(), pads.end(),
                           [](const PresentInterface& p) { return p.path == L"kivsim/a2/hid"; });
    };
    // The pad reappears on its own, without a "plug" command. The test polls for it because the
    // reset takes time.
    EXPECT_TRUE(eventually(present));
    auto again = open(L"kivsim/a2/hid");
    // After the reset, pen mode report 0x32 reads 0, so the pad comes back with power-on settings.
    EXPECT_EQ(get(*again, 0x32, 2)[1], 0); // freshly powered
}

TEST_F(SimBackend, FaultsReachTheHost) {
    auto device = open(L"kivsim/mono/hid");
    sim->control("busy mono 4");
    // While busy, the status report's byte 1 carries the busy value given to "busy", and each Set
    // is refused.
    EXPECT_EQ(get(*device, 0x03, 5)[1], 4);
    EXPECT_EQ(set(*device, {0x20, 0x00}), win32(SimWire::Code::refused));
    sim->control("busy mono 5");
    // At busy 5, Gets are still answered; only Sets depend on the status.
    EXPECT_EQ(get(*device, 0x1A, 17)[0], 0x1A); // a Get is answered whatever the status
    sim->control("busy mono off");
    // "refuse" fails Gets of one report id only, until it is switched off for that id.
    sim->control("refuse mono 0x08");
    get(*device, 0x08, 17, win32(SimWire::Code::refused));
    sim->control("refuse mono 0x08 off");
    get(*device, 0x08, 17);
    // "short" cuts the answer to 0x09 down to 4 bytes. The call reports a short answer, but the id
    // byte is in place.
    sim->control("short mono 0x09 4");
    const auto shortened = get(*device, 0x09, 17, win32(SimWire::Code::shortAnswer));
    EXPECT_EQ(shortened[0], 0x09);
    sim->control("garble mono 0x0A");
    // "garble" XORs every byte of the answer with 0xA5, the id byte included; once switched off,
    // byte 1 reads 0x4B again.
    EXPECT_EQ(get(*device, 0x0A, 5),
              (Bytes{0x0A ^ 0xA5, 0x4B ^ 0xA5, 0x49 ^ 0xA5, 0x56 ^ 0xA5, 0x01 ^ 0xA5}));
    sim->control("garble mono off");
    EXPECT_EQ(get(*device, 0x0A, 5)[1], 0x4B);
}

TEST_F(SimBackend, ASilentPadTimesOutAndTheConnectionStaysUsable) {
    auto device = open(L"kivsim/mono/hid");
    // A silent pad never answers this report, so the Get ends in the timeout error.
    sim->control("silent mono 0x08");
    get(*device, 0x08, 17, win32(SimWire::Code::timeout));
    sim->control("silent mono off");
    // The late answer of the given-up request must not be taken for this one's.
    const auto status = get(*device, 0x03, 5);
    EXPECT_EQ(status[0], 0x03);
    EXPECT_EQ(get(*device, 0x08, 17)[0], 0x08);
}

// Loads the PNG kivsim writes for a pad's screen. A failed load is recorded and an empty image is
// returned.
QImage readScreen(const std::filesystem::path& path) {
    QImage image;
    EXPECT_TRUE(image.load(QString::fromStdString(path.string()), "PNG")) << path;
    return image;
}

TEST_F(SimBackend, PicturesOverTheBulkPipeReachTheScreenFile) {
    // The HID handle carries the feature reports that start and end the picture, while the pixels
    // go over the bulk pipe.
    auto device = open(L"kivsim/colour/hid");
    const auto binding = platform->makeUsbBinding();
    ASSERT_TRUE(binding->load());
    std::unique_ptr<UsbPipeInterface> pipes;
    ASSERT_EQ(openPipes(*binding, L"kivsim/colour/bulk", true, pipes), std::error_code{});
    UsbInterfaceDescriptor interface;
    ASSERT_TRUE(pipes->queryInterfaceSettings(0, interface));
    // Interface 0 has one endpoint only, the OUT pipe 0x01, which is why asking for pipe index 1
    // fails.
    ASSERT_EQ(interface.bNumEndpoints, 1);
    PipeInformation pipe;
    ASSERT_TRUE(pipes->queryPipe(0, 0, pipe));
    EXPECT_EQ(pipe.PipeType, UsbdPipeType::Bulk);
    EXPECT_EQ(pipe.PipeId, 0x01);
    EXPECT_FALSE(pipes->queryPipe(0, 1, pipe));
    // No IN pipe on this pad: a read is refused on its own connection; pipe requests answer.
    std::array<std::uint8_t, 64> in{};
    // IN pipe 0x81 does not exist, so reading it is refused on this connection alone; requests on
    // pipe 0x01 still answer.
    EXPECT_EQ(pipes->readPipe(0x81, in.data(), in.size(), nullptr).error, win32(87));
    EXPECT_EQ(pipes->resetPipe(0x01), std::error_code{});
    EXPECT_EQ(pipes->abortPipe(0x01), std::error_code{});
    EXPECT_EQ(pipes->flushPipe(0x01), std::error_code{});
    EXPECT_EQ(pipes->flushPipe(0x02), win32(87));

    // 800x480 in 24-bit BGR: the left half blue, the right half red.
    Bytes picture;
    picture.reserve(800 * 480 * 3);
    for (int y = 0; y < 480; ++y) {
        for (int x = 0; x < 800; ++x) {
            picture.insert(picture.end(), x < 400
                                              ? std::initializer_list<std::uint8_t>{0xFF, 0, 0}
                                              : std::initializer_list<std::uint8_t>{0, 0, 0xFF});
        }
    }
    // Going by the six-seconds-for-60000-bytes note further on, the pace is in bytes a second. At
    // 20000000, the 1152000 picture bytes take well under a tenth of a second.
    sim->control("slow colour 20000000");
    // Waits for status 0 before the picture starts.
    ASSERT_TRUE(eventually([&] { return get(*device, 0x03, 5)[1] == 0; }));
    // 0x25 opens the picture transfer and 0x27 closes it. The bulk write of the pixels must come
    // between the two.
    ASSERT_EQ(set(*device, {0x25, 0x14}), std::error_code{});
    const auto written = pipes->writePipe(0x01, picture.data(), picture.size(), writeLimit);
    EXPECT_FALSE(written.error);
    // The whole picture goes through in one write.
    EXPECT_EQ(written.transferred, picture.size());
    ASSERT_EQ(set(*device, {0x27, 0x00}), std::error_code{});

    const auto screen = readScreen(sim->screen("colour"));
    ASSERT_EQ(screen.width(), 800);
    ASSERT_EQ(screen.height(), 480);
    EXPECT_EQ(screen.pixel(10, 10), qRgb(0, 0, 255));
    EXPECT_EQ(screen.pixel(790, 470), qRgb(255, 0, 0));
    // The listing tells how the last picture arrived.
    EXPECT_NE(sim->control("list").find("picture in 24-bit colour over bulk"), std::string::npos);

    // A second opener of the pipes is refused while we hold them; a gone pad fails writes.
    std::unique_ptr<UsbPipeInterface> second;
    // While this handle holds the pipes, a second exclusive opener gets the same error as a held
    // HID pad.
    EXPECT_EQ(openPipes(*binding, L"kivsim/colour/bulk", true, second), win32(32));
    // A vendor control request stalls the transfer, reported with its own error, and the
    // connection stays usable, since the writes below still reach the pad.
    const auto vendorRequest = pipes->controlTransfer({0xC0, 0xF0, 0, 5, 4}, picture.data());
    EXPECT_EQ(vendorRequest.status, TransferStatus::stalled);
    EXPECT_EQ(vendorRequest.error, win32(23));
    sim->control("unplug colour");
    // Once the pad is gone, a write and a read both report deviceGone with the same error;
    // resetting the pipe fails with it too.
    for (const auto& gone : {pipes->writePipe(0x01, picture.data(), 100, writeLimit),
                             pipes->readPipe(0x81, in.data(), in.size(), nullptr)}) {
        EXPECT_EQ(gone.status, TransferStatus::deviceGone);
        EXPECT_EQ(gone.error, win32(31));
    }
    EXPECT_EQ(pipes->resetPipe(0x01), win32(31));
    // Plugged back so the suite's later tests find the colour pad present.
    sim->control("plug colour");
}

TEST_F(SimBackend, APadThatLeavesDuringASlowBulkWriteFailsIt) {
    const auto binding = platform->makeUsbBinding();
    ASSERT_TRUE(binding->load());
    std::unique_ptr<UsbPipeInterface> pipes;
    ASSERT_EQ(openPipes(*binding, L"kivsim/colour/bulk", true, pipes), std::error_code{});
    sim->control("slow colour 10000");
    // 60000 bytes at 10000 a second take about six seconds, which leaves the unplug time to land
    // during the write.
    const Bytes data(60000, 0x5A); // six seconds at that pace, one piece on the wire
    std::thread unplugger([] {
        // Waits for kivsim to log that the write has begun, so the unplug lands in the middle of
        // the transfer, not before it.
        EXPECT_TRUE(sim->waitFor("writing colour"));
        sim->control("unplug colour");
    });
    const auto result = pipes->writePipe(0x01, data.data(), data.size(), writeLimit);
    unplugger.join();
    sim->control("plug colour");
    EXPECT_EQ(result.status, TransferStatus::deviceGone);
    EXPECT_EQ(result.error, win32(31));
    // The write fails when it completes, not when it is submitted, and counts no bytes, even
    // though part of the data had been sent.
    EXPECT_EQ(result.stage, IoStage::completion);
    EXPECT_EQ(result.transferred, 0u);
}

TEST_F(SimBackend, AbortEndsASlowBulkWriteAndThePipeGoesOn) {
    const auto binding = platform->makeUsbBinding();
    ASSERT_TRUE(binding->load());
    std::unique_ptr<UsbPipeInterface> pipes;
    ASSERT_EQ(openPipes(*binding, L"kivsim/colour/bulk", true, pipes), std::error_code{});
    sim->control("slow colour 10000");
    const Bytes data(60000, 0x5A); // six seconds at that pace
    // Starts as an error, so an abort that never ran, or that failed, shows up in the check below.
    std::error_code aborted = win32(31);
    std::thread aborter([&] {
        EXPECT_TRUE(sim->waitFor("writing colour"));
        // The abort comes from another thread while the write is under way, as a host would do it.
        aborted = pipes->abortPipe(0x01);
    });
    const auto result = pipes->writePipe(0x01, data.data(), data.size(), writeLimit);
    aborter.join();
    EXPECT_EQ(aborted, std::error_code{});
    // The write ends as stopped with its own error code, not as completed or device-gone.
    EXPECT_EQ(result.status, TransferStatus::stopped);
    EXPECT_EQ(result.error, win32(995));
    sim->control("slow colour off");
    // With the slow pace off, a 100-byte write completes, so the abort left the pipe usable
    // without a reset.
    const auto next = pipes->writePipe(0x01, data.data(), 100, writeLimit);
    EXPECT_FALSE(next.error);
    EXPECT_EQ(next.transferred, 100u);
}

// As a real pad's halted endpoint: the refusal halts the pipe, and only a reset ends that.
TEST_F(SimBackend, ARefusedBulkWriteHaltsThePipeUntilTheHostResetsIt) {
    const auto binding = platform->makeUsbBinding();
    ASSERT_TRUE(binding->load());
    std::unique_ptr<UsbPipeInterface> pipes;
    ASSERT_EQ(openPipes(*binding, L"kivsim/colour/bulk", true, pipes), std::error_code{});
    const Bytes data(100, 0x5A);
    sim->control("refuse colour bulk");
    // The refused write stalls and transfers nothing, and kivsim's listing shows the pipe halted.
    const auto refused = pipes->writePipe(0x01, data.data(), data.size(), writeLimit);
    EXPECT_EQ(refused.status, TransferStatus::stalled);
    EXPECT_EQ(refused.error, win32(23));
    EXPECT_EQ(refused.transferred, 0u);
    EXPECT_NE(sim->control("list").find("bulk pipe halted"), std::string::npos);

    sim->control("refuse colour bulk off");
    // The pipe stays halted after the refusal is switched off; only resetPipe clears it.
    EXPECT_EQ(pipes->writePipe(0x01, data.data(), data.size(), writeLimit).status,
              TransferStatus::stalled)
        << "the halt outlives the fault";
    EXPECT_EQ(pipes->resetPipe(0x01), std::error_code{});
    const auto after = pipes->writePipe(0x01, data.data(), data.size(), writeLimit);
    EXPECT_EQ(after.status, TransferStatus::completed);
    EXPECT_EQ(after.transferred, data.size());
    EXPECT_EQ(sim->control("list").find("bulk pipe halted"), std::string::npos);
    // Asking kivsim to refuse bulk writes on a pad without a bulk pipe throws, so a mistyped pad
    // name cannot pass silently.
    EXPECT_THROW(sim->control("refuse mono bulk"), std::exception) << "mono has no bulk pipe";
}

TEST_F(SimBackend, ARejectedPictureKeepsTheScreenAndIsReported) {
    auto device = open(L"kivsim/mono/hid");
    ASSERT_EQ(set(*device, {0x20, 0x00}), std::error_code{});
    // Waits for status 0 so that the picture's start below is not refused as busy.
    EXPECT_TRUE(eventually([&] { return get(*device, 0x03, 5)[1] == 0; }));
    ASSERT_EQ(set(*device, {0x25, 0x01}), std::error_code{});
    Bytes block(256, 0);
    // Report 0x26 carries a block of the picture: byte 1 holds the data byte count, here 10, and
    // the ten bytes from byte 3 on are 0xAB.
    block[0] = 0x26;
    block[1] = 10; // ten bytes that are no zlib stream
    std::fill(block.begin() + 3, block.begin() + 13, 0xAB);
    // The block itself is accepted. The data is only checked when 0x27 ends the picture, and that
    // is refused.
    ASSERT_EQ(set(*device, block), std::error_code{});
    EXPECT_EQ(set(*device, {0x27, 0x00}), win32(SimWire::Code::refused));
    // The listing gives the reason for the rejection.
    EXPECT_NE(sim->control("list").find("last image rejected: zlib stream is corrupt"),
              std::string::npos);
    const auto screen = readScreen(sim->screen("mono"));
    // The screen keeps what it showed before; its corner pixel is still white.
    EXPECT_EQ(screen.pixel(0, 0), qRgb(255, 255, 255));
}

// A raw connection to kivsim's device socket.
int rawConnect(const std::filesystem::path& directory) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto path = (directory / SimWire::deviceSocketName).string();
    // Copies the socket path with its terminating NUL into sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A failed connect is recorded, and the descriptor is returned all the same.
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
}

TEST_F(SimBackend, MisbehavingClientsLoseTheirConnectionNotTheServer) {
    const struct {
        const char* name;
        Bytes bytes;
        bool closedByKivsim;
    } cases[] = {
        {"frame length beyond the limit", {0xFF, 0xFF, 0xFF, 0x7F, 1}, true},
        {"shorter than its own header", {0x03, 0x00, 0x00, 0x00, 1, 2, 3}, true},
        {"unknown message type", {0x05, 0x00, 0x00, 0x00, 200, 0, 0, 0, 0}, true},
        {"a reply, which only kivsim sends", {0x05, 0x00, 0x00, 0x00, 64, 0, 0, 0, 0}, true},
        {"a path whose length lies",
         {0x09, 0x00, 0x00, 0x00, 16, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
         true},
        {"hang-up in the middle of a frame", {0x20, 0x00, 0x00, 0x00, 16}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = rawConnect(sim->directory());
        ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.bytes.size()));
        // recv returning 0 means kivsim closed the connection. Where the client hangs up itself,
        // nothing is waited for.
        if (c.closedByKivsim) {
            char byte;
            EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
        }
        ::close(fd);
    }
    // A client that opens a pad and vanishes without a word releases it.
    {
        // A well-formed open frame built with SimWire. Waiting for its reply ensures the open has
        // taken effect before the connection closes.
        const int fd = rawConnect(sim->directory());
        SimWire::Writer open;
        SimWire::write(open, SimWire::OpenRequest{L"kivsim/mono/hid", true});
        const auto frame = SimWire::encodeFrame(SimWire::Type::openHid, 1, open.take());
        ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(frame.size()));
        char reply[64];
        EXPECT_GT(::recv(fd, reply, sizeof reply, 0), 0);
        ::close(fd);
    }
    std::unique_ptr<HidDevice> device;
    // The pad frees up once kivsim notices the dropped connection. This is polled, and then a
    // status Get shows that the handle works.
    EXPECT_TRUE(eventually([&] { return !platform->openHid(L"kivsim/mono/hid", true, device); }));
    EXPECT_EQ(get(*device, 0x03, 5)[0], 0x03);
}

TEST_F(SimBackend, IdleClientsBeyondTheLimitNeitherBlockControlNorLaterClients) {
    std::vector<int> idle;
    // 530 nonblocking connects to the device socket that never send anything; their connect
    // results are ignored on purpose.
    for (int i = 0; i < 530; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const auto path = (sim->directory() / SimWire::deviceSocketName).string();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        idle.push_back(fd); // connected, queued, or refused: all are fine here
    }
    // The control socket still answers while those idle clients sit there.
    EXPECT_NE(sim->control("list").find("mono:"), std::string::npos);
    for (const int fd : idle) {
        ::close(fd);
    }
    // Control clients that never finish their line are let go after a while.
    std::vector<int> mute;
    // Twenty control clients each send part of a line with no newline and then stay silent.
    for (int i = 0; i < 20; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const auto path = (sim->directory() / SimWire::controlSocketName).string();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::send(fd, "li", 2, MSG_NOSIGNAL);
        mute.push_back(fd);
    }
    // A full control command is still answered while the partial lines wait.
    EXPECT_NE(sim->control("list").find("mono:"), std::string::npos);
    for (const int fd : mute) {
        ::close(fd);
    }
    std::unique_ptr<HidDevice> device;
    // After all the sockets close, a host can still open a pad, so the device socket keeps
    // accepting clients.
    EXPECT_TRUE(eventually([&] { return !platform->openHid(L"kivsim/mono/hid", true, device); }));
}

// "wait" answers as soon as its condition holds, also when that happens while it waits, and
// says at its timeout what held instead; "list --json" shows the same state.
TEST_F(SimBackend, WaitAnswersOnceItsConditionHoldsAndListJsonShowsThePads) {
    // With a 0 ms timeout, waitFor checks the condition once: mono is closed because no test
    // handle holds it.
    EXPECT_TRUE(sim->waitFor("closed mono", std::chrono::milliseconds(0)));
    auto device = open(L"kivsim/mono/hid");
    EXPECT_TRUE(sim->waitFor("opened mono"));
    try {
        // A wait that times out throws. Its message tells what held instead, namely the pad's open
        // counts.
        sim->control("wait closed mono 50");
        ADD_FAILURE() << "the pad is open";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "closed mono: not so after 50 ms (HID opens 1, pipe opens 0)");
    }

    const auto json =
        QJsonDocument::fromJson(QByteArray::fromStdString(sim->control("list --json")));
    ASSERT_TRUE(json.isArray());
    const auto pads = json.array();
    const auto mono = std::find_if(pads.begin(), pads.end(), [](const QJsonValue& pad) {
        return pad.toObject()["name"].toString() == "mono";
    });
    ASSERT_NE(mono, pads.end());
    EXPECT_EQ(mono->toObject()["hidOpens"].toInt(), 1);
    EXPECT_EQ(mono->toObject()["present"].toBool(), true);
    EXPECT_EQ(mono->toObject()["hidPath"].toString(), "kivsim/mono/hid");
    // Mono's screen is 320x200, the same size the signer test maps its tap onto.
    EXPECT_EQ(mono->toObject()["screen"].toArray(), (QJsonArray{320, 200}));

    // Ended by what happens while it waits, well before its timeout.
    auto closed = std::async(std::launch::async, [] {
        const auto start = Clock::now();
        return sim->waitFor("closed mono", std::chrono::seconds(20)) &&
               Clock::now() - start < std::chrono::seconds(10);
    });
    EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    device.reset();
    EXPECT_TRUE(closed.get());

    sim->control("busy mono 5");
    // One control command is seen three ways: as a log line, as the status condition, and in idle
    // not holding.
    EXPECT_TRUE(sim->waitFor("log mono: control: busy 5", std::chrono::milliseconds(0)));
    EXPECT_TRUE(sim->waitFor("status mono 5", std::chrono::milliseconds(0)));
    EXPECT_FALSE(sim->waitFor("idle mono", std::chrono::milliseconds(30)));
    sim->control("busy mono off");
    EXPECT_TRUE(sim->waitFor("idle mono"));

    // Each malformed wait is refused with exactly this message; sim->control turns the refusal
    // into a runtime_error.
    for (const auto& [command, message] : std::vector<std::pair<std::string, std::string>>{
             {"wait", "wait needs a condition; try \"help\""},
             {"wait closed", "expected \"wait closed PAD [MS]\""},
             {"wait closed nobody", "no pad named \"nobody\""},
             {"wait status mono 300", "expected a status of 0 to 255, found \"300\""},
             {"wait closed mono -5",
              "expected a timeout of 0 to 3600000 milliseconds, found \"-5\""},
             {"wait reading mono", "pad \"mono\" is not a TLS pad"},
             {"wait log", "wait log needs a text"},
             {"wait sideways mono", "unknown condition \"sideways\"; try \"help\""}}) {
        SCOPED_TRACE(command);
        try {
            sim->control(command);
            ADD_FAILURE() << "refused";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), message);
        }
    }

    // A waiting client that hangs up takes its wait with it; kivsim serves on.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const auto path = (sim->directory() / SimWire::controlSocketName).string();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        // A 60-second wait that the client abandons by closing its socket. kivsim must still
        // answer the next wait on the presence of mono.
        const std::string line = "wait absent mono 60000\n";
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
    EXPECT_TRUE(sim->waitFor("present mono"));
}

TEST(SimPenTrace, ARecordedTraceIsReplayedInThePadsPenMode) {
    const auto file = std::filesystem::temp_directory_path() /
                      ("kivsim-trace-" + std::to_string(::getpid()) + ".txt");
    {
        std::ofstream trace(file);
        // Three recorded reports of different ids (0x01, 0x30 and 0x34), each with its byte count
        // after the time. All three are to come back as the id of the pad's current mode.
        trace << "N: recorded pad\nI: 3 2b7a 00a1\n"
                 "E: 0.000000 7 01 81 23 11 11 22 22\n"
                 "E: 0.010000 9 30 81 23 33 33 44 44 00 01\n"
                 "E: 0.020000 11 34 81 23 55 55 66 66 00 02 00 03\n";
    }
    // The second argument makes this recording the pad's looping trace. Removing the file right
    // after the start shows that kivsim reads it only once, while starting.
    SimProcess sim({"mono,name=t,penmodes=1"}, file.string());
    std::filesystem::remove(file);
    const auto platform = makeSimPlatform(sim.directory());
    std::unique_ptr<HidDevice> device;
    ASSERT_EQ(platform->openHid(L"kivsim/t/hid", true, device), std::error_code{});
    Bytes mode{0x32, 0x01};
    ASSERT_EQ(device->setFeature(mode.data(), mode.size()), std::error_code{});

    // A read may hand several reports, each padded to the longest input report.
    std::vector<HidValueCap> inputs;
    ASSERT_EQ(device->valueCaps(HidReportKind::input, inputs), std::error_code{});
    // Reports come padded to the longest input report. The stride is the largest reportCount + 1,
    // and a 0x30 report of 9 bytes needs at least 9.
    std::size_t stride = 0;
    for (const auto& cap : inputs) {
        stride = std::max<std::size_t>(stride, 1U + cap.reportCount);
    }
    ASSERT_GE(stride, 9U);

    // Every report carries one of the three recorded samples; after the mode change, as 0x30.
    std::set<std::uint16_t> xs;
    StopEvent stop;
    std::array<std::uint8_t, 4096> buffer{};
    const auto deadline = Clock::now() + generous;
    // Reads until each of the three x values has arrived in a 0x30 report, or until the deadline.
    // Reports sent before the mode change may still be 0x01.
    while (xs.size() < 3 && Clock::now() < deadline) {
        const auto result = device->read(buffer.data(), buffer.size(), stop);
        ASSERT_FALSE(result.error);
        for (std::size_t at = 0; at + stride <= result.count; at += stride) {
            const std::uint8_t* report = buffer.data() + at;
            ASSERT_TRUE(report[0] == 0x01 || report[0] == 0x30) << int(report[0]);
            EXPECT_EQ(report[1], 0x81); // in range, pressure 0x123
            EXPECT_EQ(report[2], 0x23);
            if (report[0] == 0x30) {
                // x is big-endian in bytes 3 and 4. The values 0x1111, 0x3333 and 0x5555 are the x
                // of the recorded 0x01, 0x30 and 0x34 reports respectively.
                xs.insert(static_cast<std::uint16_t>((report[3] << 8) | report[4]));
            }
        }
    }
    EXPECT_EQ(xs, (std::set<std::uint16_t>{0x1111, 0x3333, 0x5555}));
}

TEST(SimProcessLife, ADirectoryIsServedOnceAndCleanedUpOnStop) {
    SimProcess sim({"mono,name=solo"});
    // A second kivsim on the same directory must refuse to start with exit status 1, while the
    // first one keeps serving.
    const auto second = std::system((SimProcess::kivsimPath().string() + " --quiet --dir " +
                                     sim.directory().string() + " > /dev/null 2>&1")
                                        .c_str());
    EXPECT_EQ(WEXITSTATUS(second), 1);
    EXPECT_NE(sim.control("list").find("solo: KIV-M320"), std::string::npos);
    EXPECT_THROW(sim.control("unplug nobody"), std::runtime_error);
    EXPECT_EQ(sim.stop(), 0);
    // A clean stop removes both sockets, the lock file and the device file, and leaves each pad's
    // screen file behind.
    EXPECT_FALSE(std::filesystem::exists(sim.directory() / SimWire::deviceSocketName));
    EXPECT_FALSE(std::filesystem::exists(sim.directory() / SimWire::controlSocketName));
    EXPECT_FALSE(std::filesystem::exists(sim.directory() / SimWire::lockFileName));
    EXPECT_FALSE(std::filesystem::exists(sim.directory() / SimWire::devicesFileName));
    EXPECT_TRUE(std::filesystem::exists(sim.screen("solo")));
}

struct CommandResult {
    int status;
    std::string output; // stdout and stderr
};

CommandResult run(const std::string& arguments) {
    // Appends 2>&1 so the output holds stderr as well, where the usage errors are written.
    const auto command = SimProcess::kivsimPath().string() + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    // The status stays -1 if popen fails, and also when the child does not exit normally.
    CommandResult result{-1, {}};
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    // Reads until fread returns 0, at end of output or on an error.
    while (const auto count = std::fread(buffer, 1, sizeof buffer, pipe)) {
        result.output.append(buffer, count);
    }
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(KivsimCommandLine, HelpUsageErrorsAndControl) {
    const auto help = run("--help");
    // --help exits 0 and mentions each of these topics.
    EXPECT_EQ(help.status, 0);
    for (const char* topic : {"--pad SPEC", "screen.png", "unplug PAD", "silent PAD", "KIV_SIM_DIR",
                              "penmodes", "kivsim hold", "refuse PAD bulk"}) {
        EXPECT_NE(help.output.find(topic), std::string::npos) << topic;
    }
    const struct {
        const char* arguments;
        int status;
        const char* message;
    } cases[] = {
        {"--bogus", 2, "unknown argument \"--bogus\""},
        {"--pad", 2, "--pad needs a value"},
        {"--pad mono,rate=x", 2, "rate=x: not a number"},
        {"--pads /nonexistent/pads.txt", 2, "cannot read pad file"},
        {"ctl /nonexistent/dir list", 1, "no kivsim serves /nonexistent/dir"},
        {"ctl", 2, "usage:"},
        {"hold /nonexistent/dir kivsim/mono/hid sideways", 2, "usage:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto result = run(c.arguments);
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    }

    // A start that fails leaves no file of kivsim's in the directory.
    const auto failed =
        std::filesystem::temp_directory_path() / ("kivsim-failed-" + std::to_string(::getpid()));
    // A start that fails on an unreadable trace exits with 1 and leaves none of kivsim's four
    // files in the directory.
    const auto start = run("--quiet --dir " + failed.string() + " --trace /nonexistent/trace");
    EXPECT_EQ(start.status, 1);
    EXPECT_NE(start.output.find("cannot read pen trace /nonexistent/trace"), std::string::npos);
    for (const char* name : {SimWire::lockFileName, SimWire::deviceSocketName,
                             SimWire::controlSocketName, SimWire::devicesFileName}) {
        EXPECT_FALSE(std::filesystem::exists(failed / name)) << name;
    }
    std::filesystem::remove_all(failed);

    SimProcess sim({"mono,name=cli"});
    const auto dir = sim.directory().string();
    EXPECT_EQ(run("ctl " + dir + " busy cli 5").status, 0);
    const auto list = run("ctl " + dir + " list");
    EXPECT_EQ(list.status, 0);
    // ctl runs the same commands as the control socket: a busy value set through ctl appears in
    // the listing as status 0x05.
    EXPECT_NE(list.output.find("status 0x05"), std::string::npos) << list.output;
    const auto refused = run("ctl " + dir + " busy nobody");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("no pad named \"nobody\""), std::string::npos);
    const auto unknown = run("ctl " + dir + " explode cli");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.output.find("unknown command \"explode\""), std::string::npos);
    const auto held = run("hold " + dir + " kivsim/nobody/hid shared < /dev/null");
    EXPECT_EQ(held.status, 1);
    // Holding a path that does not exist fails with exit 1 and reports the open's error number.
    EXPECT_NE(held.output.find("error 2"), std::string::npos);
}

// What a host reads from a HID pad in pen mode 0 until `count` samples came, each report
// padded to the longest input report.
std::vector<Tabrix::Kivsim::PenSample> readSamples(HidDevice& device, std::size_t count) {
    // The stride is the longest input report plus its id byte, as in the recorded-trace test.
    std::vector<HidValueCap> inputs;
    EXPECT_EQ(device.valueCaps(HidReportKind::input, inputs), std::error_code{});
    std::size_t stride = 0;
    for (const auto& cap : inputs) {
        stride = std::max<std::size_t>(stride, 1U + cap.reportCount);
    }
    std::vector<Tabrix::Kivsim::PenSample> samples;
    StopEvent stop;
    std::array<std::uint8_t, 4096> buffer{};
    const auto deadline = Clock::now() + generous;
    // May return more than `count` samples, because the whole buffer of the last read is decoded.
    while (samples.size() < count && Clock::now() < deadline) {
        const auto result = device.read(buffer.data(), buffer.size(), stop);
        EXPECT_FALSE(result.error);
        for (std::size_t at = 0; at + stride <= result.count; at += stride) {
            const std::uint8_t* report = buffer.data() + at;
            EXPECT_EQ(report[0], 0x01);
            // Byte 1 holds rdy in bit 7, sw in bits 4 to 6 and the top four bits of the pressure,
            // with the rest of the pressure in byte 2; x and y are big-endian. For example 0x81,
            // 0x23 decodes to rdy 1, sw 0, pressure 0x123.
            samples.push_back({static_cast<std::uint8_t>(report[1] >> 7),
                               static_cast<std::uint8_t>((report[1] >> 4) & 0x07),
                               static_cast<std::uint16_t>(((report[1] & 0x0F) << 8) | report[2]),
                               static_cast<std::uint16_t>((report[3] << 8) | report[4]),
                               static_cast<std::uint16_t>((report[5] << 8) | report[6])});
        }
    }
    return samples;
}

// Whether a read sees nothing for `quiet`.
bool staysQuiet(HidDevice& device, std::chrono::milliseconds quiet) {
    StopEvent stop;
    // Sets the stop after `quiet` from another thread, so the read can block until then.
    std::thread stopper([&] {
        std::this_thread::sleep_for(quiet);
        stop.set();
    });
    std::array<std::uint8_t, 4096> buffer{};
    const auto result = device.read(buffer.data(), buffer.size(), stop);
    stopper.join();
    // True only when the read ended by the stop with no bytes, so a single report during the wait
    // makes it false.
    return result.stopped && result.count == 0;
}

TEST(SimSigner, PlaysItsStepsOnceToAListeningHostAndThenNothing) {
    // A relative trace path means the ctl caller's directory, not kivsim's.
    const std::string trace = "kivsim-signer-" + std::to_string(::getpid()) + ".txt";
    {
        std::ofstream file(trace);
        file << "E: 0.000000 7 01 81 23 11 11 22 22\n"
                "E: 0.010000 7 01 91 00 11 12 22 23\n"
                "E: 0.020000 7 01 80 00 11 13 22 24\n";
    }
    SimProcess sim({"mono,name=s"});
    const auto dir = sim.directory().string();
    // Queued before any host listens: nothing is lost while the program starts.
    const auto queued = run("ctl " + dir + " sign s " + trace + " then tap 10,20");
    // The file can go straight away because queueing already read it; an unreadable file is
    // refused when it is queued.
    std::filesystem::remove(trace);
    ASSERT_EQ(queued.status, 0) << queued.output;
    const auto json =
        QJsonDocument::fromJson(QByteArray::fromStdString(sim.control("list --json")));
    // The listing shows the two queued steps: the trace file, then the tap.
    const auto signer = json.array()[0].toObject()["signer"].toArray();
    ASSERT_EQ(signer.size(), 2);
    EXPECT_EQ(signer[1].toString(), "tap 10,20");

    const auto platform = makeSimPlatform(sim.directory());
    std::unique_ptr<HidDevice> device;
    ASSERT_EQ(platform->openHid(L"kivsim/s/hid", true, device), std::error_code{});
    // The trace once, then the tap at the tablet point under pixel (10, 20) of 320x200 on a
    // 9600x6000 tablet: two samples hovering, 20 touching (100 ms at 200/s), two lifted, one away.
    const auto samples = readSamples(*device, 3 + 25);
    ASSERT_EQ(samples.size(), 3u + 25);
    EXPECT_EQ(samples[0], (Tabrix::Kivsim::PenSample{1, 0, 0x123, 0x1111, 0x2222}));
    // 0x91, 0x00 decodes to rdy 1, sw 1, pressure 0x100; the next sample, 0x80, 0x00, is in range
    // with sw 0 and no pressure.
    EXPECT_EQ(samples[1], (Tabrix::Kivsim::PenSample{1, 1, 0x100, 0x1112, 0x2223}));
    EXPECT_EQ(samples[2], (Tabrix::Kivsim::PenSample{1, 0, 0, 0x1113, 0x2224}));
    for (std::size_t i = 3; i < samples.size(); ++i) {
        const bool touching = i >= 5 && i < 25;
        // The tap presses with pressure 511 at the tablet point for pixel (10, 20), using the same
        // mapping from a 320x200 screen to a 9600x6000 tablet.
        EXPECT_EQ(samples[i],
                  (Tabrix::Kivsim::PenSample{static_cast<std::uint8_t>(i < 27),
                                             static_cast<std::uint8_t>(touching),
                                             static_cast<std::uint16_t>(touching ? 511 : 0),
                                             Tabrix::Kivsim::tabletCoordinate(10, 320, 9600),
                                             Tabrix::Kivsim::tabletCoordinate(20, 200, 6000)}))
            << i;
    }
    // Once every step has played, "wait signed" holds, and the pad then sends nothing more.
    EXPECT_NO_THROW(sim.control("wait signed s 5000"));
    EXPECT_TRUE(staysQuiet(*device, std::chrono::milliseconds(300))) << "the pen is away";

    // Unplugging drops what is left; the pad stays a signer's and plays nothing.
    sim.control("sign s pause 60000");
    EXPECT_THROW(sim.control("wait signed s 100"), std::runtime_error);
    // Unplugging drops the remaining steps; with zero steps left, "wait signed" holds.
    sim.control("unplug s");
    EXPECT_NE(sim.control("list").find("signer: 0 steps to play"), std::string::npos);
    EXPECT_NO_THROW(sim.control("wait signed s 100"));

    // Off: back to the looping trace.
    sim.control("plug s");
    // After "sign s off", the pad goes back to its looping trace. The handle is reopened because
    // the old one died at the unplug.
    sim.control("sign s off");
    device.reset();
    ASSERT_EQ(platform->openHid(L"kivsim/s/hid", true, device), std::error_code{});
    EXPECT_FALSE(readSamples(*device, 10).empty());
    // Once the signer is off, the listing no longer mentions it.
    EXPECT_EQ(sim.control("list").find("signer"), std::string::npos);

    const struct {
        const char* command;
        const char* message;
    } refused[] = {
        {"sign s", "expected a step (FILE, \"tap X,Y\" or \"pause MS\"), got \"\""},
        {"sign s pause 10 then", "expected a step"},
        {"sign s tap 320,0", "tap 320,0 is off the pad's 320x200 screen"},
        {"sign s tap 10", "expected \"tap X,Y\", got \"tap 10\""},
        {"sign s pause soon", "expected milliseconds, found \"soon\""},
        {"sign s /nonexistent/trace", "cannot read pen trace /nonexistent/trace"},
        {"sign nobody pause 10", "no pad named \"nobody\""},
    };
    // Each bad step exits with 1 and prints its message; the final check shows that no part of a
    // refused command was queued.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.command);
        const auto result = run("ctl " + dir + " " + c.command);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    }
    EXPECT_EQ(sim.control("list").find("signer"), std::string::npos)
        << "a refused step queues nothing";
}

TEST(SimProcessLife, NoSimulatorMeansNoPads) {
    // With no kivsim in the directory, the tree is empty and opens fail like missing paths,
    // without throwing.
    const auto platform = makeSimPlatform("/nonexistent/kivsim");
    EXPECT_TRUE(platform->deviceTree().presentInterfaces(Kiv::HidInterfaceGuid).empty());
    std::unique_ptr<HidDevice> device;
    EXPECT_EQ(platform->openHid(L"kivsim/mono/hid", true, device), win32(2));
}

TEST(SimProcessLife, BadPadDescriptionsAndTracesStopTheStart) {
    // A start fails on a value that is not a number, on two pads of the same preset (and so the
    // same default name), and on an unreadable trace.
    EXPECT_THROW(SimProcess({"mono,rate=fast"}), std::runtime_error);
    EXPECT_THROW(SimProcess({"mono", "mono"}), std::runtime_error);
    EXPECT_THROW(SimProcess({}, "/nonexistent/trace"), std::runtime_error);
}

} // namespace
