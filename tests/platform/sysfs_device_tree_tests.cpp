/*
 * Tests for the Linux SysfsDeviceTree, which answers device-tree queries (present interfaces by
 * class, parent, next sibling, instance id, interfaces of an instance, power state) from a sysfs
 * tree and udev database. The tests use SysfsTree to build those trees under a temporary root. HID
 * interfaces are found through hidraw nodes, and other classes through a class property in the
 * udev data. DevInst numbers stay stable across rescans, and unknown or removed nodes and
 * malformed ids throw system_error in the CONFIGRET category. Further tests run the queries on
 * this machine's own sysfs and check the hint given when a pad's interface lacks the rules mark.
 */
#include "tests/support/sysfstree/SysfsTree.h"
#include "utility/cpp/Win32Error.h"
#include "utility/cpp/platform/Hints.h"
#include "utility/cpp/platform/linux/LinuxPlatform.h"
#include "utility/cpp/platform/linux/SysfsDeviceTree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace Tabrix::Platform;
using Tabrix::Platform::Linux::HidClassGuid;
using Tabrix::Testing::PadVendorId;
using Tabrix::Testing::SysfsTree;
using Tabrix::Testing::UsbDeviceSpec;
using Tabrix::Testing::UsbInterfaceSpec;
using Tabrix::Testing::VendorSpecificClass;

// Class GUIDs the tests tag interfaces with and then look up.
const Guid BulkClass{0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};
const Guid TlsClass{0xABCDEF01, 0x2345, 0x6789, {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89}};

// CONFIGRET values the failing node queries are expected to throw.
constexpr std::uint32_t CR_NO_SUCH_DEVNODE = 0x0D;
constexpr std::uint32_t CR_INVALID_DEVICE_ID = 0x1E;

// Instance ids are paths relative to sys/devices under the tree root, such as
// pci0000:00/0000:00:14.0/usb1.
std::wstring relativeToDevices(const SysfsTree& tree, const fs::path& device) {
    return device.lexically_relative(tree.root() / "sys/devices").wstring();
}

std::vector<std::wstring> paths(const std::vector<PresentInterface>& interfaces) {
    std::vector<std::wstring> result;
    for (const auto& interface : interfaces) {
        result.push_back(interface.path);
    }
    return result;
}

// Runs `call` and returns the CONFIGRET value it throws; fails the test otherwise.
// The CONFIGRET code that `call` throws; its text must be `callName` (empty for node queries).
std::uint32_t configretOf(const std::function<void()>& call, const std::string& callName = {}) {
    // The thrown text must equal the category message, prefixed by "callName: " when a name is
    // given. A call that throws nothing adds a failure and returns 0, which matches no expected
    // code.
    try {
        call();
    } catch (const std::system_error& error) {
        EXPECT_EQ(&error.code().category(), &Tabrix::Win32::CONFIGRET_category());
        const std::string message =
            Tabrix::Win32::CONFIGRET_category().message(error.code().value());
        EXPECT_EQ(error.what(), callName.empty() ? message : callName + ": " + message);
        return static_cast<std::uint32_t>(error.code().value());
    }
    ADD_FAILURE() << "nothing thrown";
    return 0;
}

class SysfsDeviceTreeTest : public ::testing::Test {
protected:
    SysfsTree tree;
    std::unique_ptr<Platform> platform = makeLinuxPlatform(tree.root());
    // Refers into platform, which is declared before it and outlives it.
    DeviceTree& devices = platform->deviceTree();
};

TEST_F(SysfsDeviceTreeTest, HidInterfacesOfUsbDevicesWithWindowsHardwareIds) {
    const auto composite = tree.addCompositePad(0x00A1, BulkClass);
    const auto plain = tree.addPlainPad(0x00A2);
    tree.addNonUsbHidraw();
    const auto other = tree.addUsbDevice({0xabcd, 0x00af, 0x1a2b, {{0, 0x03, std::nullopt}}});

    // Three USB HID interfaces come back in hidraw order, and the non-USB hidraw node is not among
    // them.
    const auto found = devices.presentInterfaces(HidClassGuid);
    ASSERT_EQ(paths(found), (std::vector{composite.hidPath(), plain.hidPath(), other.hidPath()}));
    // Hardware ids run from the most specific to the least. The MI_00 part appears for the
    // composite pad's interface but not for the single-interface devices. Values print as four
    // uppercase hex digits, so 0xabcd becomes ABCD and 0x1a2b becomes REV_1A2B.
    EXPECT_EQ(found[0].hardwareIds,
              (std::vector<std::wstring>{L"HID\\VID_2B7A&PID_00A1&REV_0100&MI_00",
                                         L"HID\\VID_2B7A&PID_00A1&MI_00", L"HID_DEVICE"}));
    EXPECT_EQ(found[1].hardwareIds,
              (std::vector<std::wstring>{L"HID\\VID_2B7A&PID_00A2&REV_0100",
                                         L"HID\\VID_2B7A&PID_00A2", L"HID_DEVICE"}));
    EXPECT_EQ(found[2].hardwareIds.front(), L"HID\\VID_ABCD&PID_00AF&REV_1A2B");
    EXPECT_EQ(found[0].path, (tree.root() / "dev/hidraw0").wstring());
}

TEST_F(SysfsDeviceTreeTest, HidrawNodesInNumericOrder) {
    std::vector<std::wstring> added;
    // Twelve pads, hidraw0 through hidraw11. Numeric order puts hidraw10 after hidraw9, whereas
    // sorting by name would put it right after hidraw1.
    for (std::uint16_t product = 0x00A1; product <= 0x00AC; ++product) {
        added.push_back(tree.addPlainPad(product).hidPath());
    }
    EXPECT_EQ(paths(devices.presentInterfaces(HidClassGuid)), added);
}

TEST_F(SysfsDeviceTreeTest, UnreadableUsbAttributesLeaveNoHardwareIds) {
    const auto pad = tree.addPlainPad(0x00A1);
    // With idVendor gone, the node is still listed with an empty hardware-id list, and the
    // enumeration does not fail.
    fs::remove(pad.device / "idVendor");
    const auto found = devices.presentInterfaces(HidClassGuid);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, pad.hidPath());
    EXPECT_TRUE(found[0].hardwareIds.empty());
}

TEST_F(SysfsDeviceTreeTest, TaggedInterfacesByClass) {
    const auto first = tree.addCompositePad(0x00A1, BulkClass);
    tree.addCompositePadWithoutBulk(0x00A2);
    const auto tls = tree.addTlsPad(0x00B5, TlsClass);
    const auto second = tree.addCompositePad(0x00A3, BulkClass);

    // Only interfaces tagged with the bulk class are listed. The composite pad without bulk and
    // the TLS pad are left out.
    const auto bulk = devices.presentInterfaces(BulkClass);
    EXPECT_EQ(paths(bulk), (std::vector{first.taggedPath(), second.taggedPath()}));
    EXPECT_EQ(bulk[0].hardwareIds.front(), L"USB\\VID_2B7A&PID_00A1&REV_0100&MI_01");
    const auto tlsFound = devices.presentInterfaces(TlsClass);
    EXPECT_EQ(paths(tlsFound), std::vector{tls.taggedPath()});
    // The TLS pad's interface gets USB ids without an MI part.
    EXPECT_EQ(
        tlsFound[0].hardwareIds,
        (std::vector<std::wstring>{L"USB\\VID_2B7A&PID_00B5&REV_0100", L"USB\\VID_2B7A&PID_00B5"}));
    const Guid unknown{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_TRUE(devices.presentInterfaces(unknown).empty());
}

TEST_F(SysfsDeviceTreeTest, ClassPropertyMatchesWhateverItsCase) {
    const auto pad = tree.addCompositePadWithoutBulk(0x00A1);
    std::string lower = BulkClass.toString();
    for (auto& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The record's file name is "+usb:" plus the interface's sysfs name. The class is written in
    // lowercase under KIV_INTERFACE_CLASS, while OTHER carries the original text, so a match can
    // come only from the right key compared regardless of case.
    std::ofstream(tree.root() / "run/udev/data" / ("+usb:" + pad.interfaces[1].filename().string()))
        << "I:1\nE:OTHER=" << BulkClass.toString() << "\nE:KIV_INTERFACE_CLASS=" << lower << "\n";
    EXPECT_EQ(paths(devices.presentInterfaces(BulkClass)),
              std::vector{pad.interfaces[1].wstring()});
}

// A udev database named apart from the tree is the only one read.
TEST_F(SysfsDeviceTreeTest, UdevDatabaseElsewhere) {
    const auto tagged = tree.addCompositePad(0x00A1, BulkClass);
    const auto untagged = tree.addCompositePadWithoutBulk(0x00A2);
    const auto elsewhere = tree.root() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::ofstream(elsewhere / ("+usb:" + untagged.interfaces[1].filename().string()))
        << "E:KIV_INTERFACE_CLASS=" << BulkClass.toString() << "\n";

    // Reads the udev data from elsewhere only. Each tree therefore sees just the interface tagged
    // in its own database.
    Tabrix::Platform::Linux::SysfsDeviceTree apart(tree.root(), elsewhere);

    EXPECT_EQ(paths(apart.presentInterfaces(BulkClass)),
              std::vector{untagged.interfaces[1].wstring()});
    EXPECT_EQ(paths(devices.presentInterfaces(BulkClass)), std::vector{tagged.taggedPath()});
}

// Both an empty tree and a root that does not exist list nothing, without throwing.
TEST_F(SysfsDeviceTreeTest, EmptyOrMissingTreesHaveNoInterfaces) {
    EXPECT_TRUE(devices.presentInterfaces(HidClassGuid).empty());
    EXPECT_TRUE(devices.presentInterfaces(BulkClass).empty());
    auto nowhere = makeLinuxPlatform(tree.root() / "does-not-exist");
    EXPECT_TRUE(nowhere->deviceTree().presentInterfaces(HidClassGuid).empty());
    EXPECT_TRUE(nowhere->deviceTree().presentInterfaces(TlsClass).empty());
}

// The bulk path of a composite pad: HID node -> parent interface -> next sibling -> list.
TEST_F(SysfsDeviceTreeTest, BulkInterfaceIsTheNextSiblingOfTheHidInterface) {
    const auto pad = tree.addCompositePad(0x00A1, BulkClass);
    // at(0) throws if nothing is found, which fails the test.
    const DevInst hid = devices.presentInterfaces(HidClassGuid).at(0).devInst;

    const DevInst hidInterface = devices.parent(hid);
    EXPECT_EQ(devices.instanceId(hidInterface), relativeToDevices(tree, pad.interfaces[0]));
    const DevInst sibling = devices.nextSibling(hidInterface);
    const std::wstring siblingId = devices.instanceId(sibling);
    EXPECT_EQ(siblingId, relativeToDevices(tree, pad.interfaces[1]));
    EXPECT_EQ(devices.interfacesOf(BulkClass, siblingId), std::vector{pad.taggedPath()});
    EXPECT_TRUE(devices.interfacesOf(TlsClass, siblingId).empty());
    // The HID interface carries no bulk tag, so interfacesOf on its id is empty.
    EXPECT_TRUE(devices.interfacesOf(BulkClass, devices.instanceId(hidInterface)).empty());
    // The node the bulk class lists is the same node.
    EXPECT_EQ(devices.presentInterfaces(BulkClass).at(0).devInst, sibling);
}

TEST_F(SysfsDeviceTreeTest, SiblingsFollowInterfaceNumbers) {
    // The interfaces are added as 10, 0, 2, 1. Siblings follow the numbers 0, 1, 2, 10, that is
    // i[1], i[3], i[2], i[0], and after 10 there is no sibling.
    const auto device = tree.addUsbDevice(UsbDeviceSpec{0x2B7A,
                                                        0x00A1,
                                                        0x0100,
                                                        {{10, VendorSpecificClass, std::nullopt},
                                                         {0, 0x03, std::nullopt},
                                                         {2, VendorSpecificClass, BulkClass},
                                                         {1, VendorSpecificClass, std::nullopt}}});
    DevInst node = devices.parent(devices.presentInterfaces(HidClassGuid).at(0).devInst);
    std::vector<std::wstring> order{devices.instanceId(node)};
    for (int i = 0; i < 3; ++i) {
        node = devices.nextSibling(node);
        order.push_back(devices.instanceId(node));
    }
    const auto& i = device.interfaces; // spec order: 10, 0, 2, 1
    EXPECT_EQ(order, (std::vector{relativeToDevices(tree, i[1]), relativeToDevices(tree, i[3]),
                                  relativeToDevices(tree, i[2]), relativeToDevices(tree, i[0])}));
    EXPECT_EQ(configretOf([&] { devices.nextSibling(node); }), CR_NO_SUCH_DEVNODE);
}

TEST_F(SysfsDeviceTreeTest, PlainPadHasNoNextSibling) {
    tree.addPlainPad(0x00A1);
    const DevInst hidInterface =
        devices.parent(devices.presentInterfaces(HidClassGuid).at(0).devInst);
    EXPECT_EQ(configretOf([&] { devices.nextSibling(hidInterface); }), CR_NO_SUCH_DEVNODE);
}

TEST_F(SysfsDeviceTreeTest, ParentsLeadUpToTheTopOfTheTree) {
    const auto pad = tree.addPlainPad(0x00A1);
    DevInst node = devices.presentInterfaces(HidClassGuid).at(0).devInst;
    EXPECT_EQ(devices.instanceId(node), relativeToDevices(tree, pad.hidDevices[0]));
    std::vector<std::wstring> chain;
    // Five steps up: the interface, the USB device, usb1, the PCI function and the PCI root. The
    // parent of pci0000:00 throws.
    for (int i = 0; i < 5; ++i) {
        node = devices.parent(node);
        chain.push_back(devices.instanceId(node));
    }
    EXPECT_EQ(chain, (std::vector<std::wstring>{relativeToDevices(tree, pad.interfaces[0]),
                                                relativeToDevices(tree, pad.device),
                                                L"pci0000:00/0000:00:14.0/usb1",
                                                L"pci0000:00/0000:00:14.0", L"pci0000:00"}));
    EXPECT_EQ(configretOf([&] { devices.parent(node); }), CR_NO_SUCH_DEVNODE);
}

TEST_F(SysfsDeviceTreeTest, NodeNumbersStayValidAcrossEnumerations) {
    tree.addCompositePad(0x00A1, BulkClass);
    const auto firstRun = devices.presentInterfaces(HidClassGuid);
    // The first pad's nodes keep their numbers after another pad is added and the tree rescanned.
    // A second platform numbers on its own, so only instance ids are compared across the two.
    const DevInst parentBefore = devices.parent(firstRun[0].devInst);
    tree.addPlainPad(0x00A2);
    const auto secondRun = devices.presentInterfaces(HidClassGuid);
    ASSERT_EQ(secondRun.size(), 2u);
    EXPECT_EQ(secondRun[0].devInst, firstRun[0].devInst);
    EXPECT_NE(secondRun[1].devInst, firstRun[0].devInst);
    EXPECT_EQ(devices.parent(firstRun[0].devInst), parentBefore);
    // A second tree over the same files numbers on its own but finds the same devices.
    auto other = makeLinuxPlatform(tree.root());
    const auto otherRun = other->deviceTree().presentInterfaces(HidClassGuid);
    EXPECT_EQ(other->deviceTree().instanceId(otherRun[1].devInst),
              devices.instanceId(secondRun[1].devInst));
}

TEST_F(SysfsDeviceTreeTest, UnpluggedAndUnknownNodesAreNoSuchDevnode) {
    const auto pad = tree.addCompositePad(0x00A1, BulkClass);
    const DevInst hid = devices.presentInterfaces(HidClassGuid).at(0).devInst;
    const DevInst hidInterface = devices.parent(hid);
    const std::wstring interfaceId = devices.instanceId(hidInterface);
    tree.remove(pad);

    EXPECT_TRUE(devices.presentInterfaces(HidClassGuid).empty());
    EXPECT_TRUE(devices.presentInterfaces(BulkClass).empty());
    // The removed pad's numbers and the never-issued 0 and 9999 all give CR_NO_SUCH_DEVNODE. Only
    // powerState's message carries a call-name prefix.
    for (const DevInst node : {hid, hidInterface, DevInst{0}, DevInst{9999}}) {
        EXPECT_EQ(configretOf([&] { devices.parent(node); }), CR_NO_SUCH_DEVNODE);
        EXPECT_EQ(configretOf([&] { devices.nextSibling(node); }), CR_NO_SUCH_DEVNODE);
        EXPECT_EQ(configretOf([&] { devices.instanceId(node); }), CR_NO_SUCH_DEVNODE);
        EXPECT_EQ(configretOf([&] { devices.powerState(node); }, "CM_Get_Device_ID_Size"),
                  CR_NO_SUCH_DEVNODE);
    }
    // An id that was valid before the removal also gives no such devnode.
    EXPECT_EQ(configretOf([&] { devices.interfacesOf(BulkClass, interfaceId); }),
              CR_NO_SUCH_DEVNODE);
}

TEST_F(SysfsDeviceTreeTest, InterfacesOfValidatesTheInstanceId) {
    const auto pad = tree.addPlainPad(0x00A1);
    EXPECT_EQ(devices.interfacesOf(HidClassGuid, relativeToDevices(tree, pad.hidDevices[0])),
              std::vector{pad.hidPath()});
    // Ids that are empty, absolute, or hold "." or ".." parts are refused as invalid. A
    // well-formed id that names nothing gets no such devnode instead.
    for (const std::wstring id : {L"", L"../../etc", L"pci0000:00/../..", L"/sys/devices/x",
                                  L"pci0000:00/./0000:00:14.0"}) {
        EXPECT_EQ(configretOf([&] { devices.interfacesOf(BulkClass, id); }), CR_INVALID_DEVICE_ID)
            << std::string(id.begin(), id.end());
    }
    EXPECT_EQ(configretOf([&] { devices.interfacesOf(BulkClass, L"pci0000:00/nothing"); }),
              CR_NO_SUCH_DEVNODE);
}

TEST_F(SysfsDeviceTreeTest, PowerStateFromRuntimeStatusOnTheWayUp) {
    const auto pad = tree.addPlainPad(0x00A1);
    const DevInst hid = devices.presentInterfaces(HidClassGuid).at(0).devInst;
    const struct {
        // The interface's status maps as follows: active gives D0; suspended, suspending and
        // resuming give D3; error gives unspecified.
        const char* interfaceStatus; // the HID device itself says "unsupported"
        PowerState expected;
    } cases[] = {
        {"active", PowerState::D0},         {"suspended", PowerState::D3},
        {"suspending", PowerState::D3},     {"resuming", PowerState::D3},
        {"error", PowerState::unspecified},
    };
    for (const auto& entry : cases) {
        tree.setRuntimeStatus(pad.interfaces[0], entry.interfaceStatus);
        EXPECT_EQ(devices.powerState(hid), entry.expected) << entry.interfaceStatus;
    }
    // Nothing says: the USB device decides; nothing at all: a device without runtime
    // power management is on.
    fs::remove(pad.interfaces[0] / "power/runtime_status");
    // With the interface's file gone, the USB device's status decides. With both files gone, the
    // answer is D0.
    tree.setRuntimeStatus(pad.device, "suspended");
    EXPECT_EQ(devices.powerState(hid), PowerState::D3);
    fs::remove(pad.device / "power/runtime_status");
    EXPECT_EQ(devices.powerState(hid), PowerState::D0);
}

} // namespace

namespace {

// This machine's own sysfs, whatever it holds: every listed interface leads to nodes
// that answer, and nothing but CONFIGRET codes comes out of the node queries.
TEST(SysfsDeviceTreeOnThisMachine, EnumeratesAndWalksWithoutFailing) {
    // The real sysfs may hold anything, so only the shape of the answers is checked. parent and
    // nextSibling may throw for real reasons, such as a node with no sibling, and then only the
    // category is checked.
    auto platform = makeLinuxPlatform("/");
    DeviceTree& devices = platform->deviceTree();
    for (const Guid& interfaceClass : {HidClassGuid, BulkClass}) {
        for (const auto& interface : devices.presentInterfaces(interfaceClass)) {
            EXPECT_FALSE(interface.path.empty());
            EXPECT_FALSE(devices.instanceId(interface.devInst).empty());
            // The result is discarded. Only that powerState returns without throwing matters here.
            static_cast<void>(devices.powerState(interface.devInst));
            try {
                const DevInst parent = devices.parent(interface.devInst);
                static_cast<void>(devices.nextSibling(parent));
            } catch (const std::system_error& error) {
                EXPECT_EQ(&error.code().category(), &Tabrix::Win32::CONFIGRET_category());
            }
        }
    }
}

} // namespace

// Without the udev rules a pad's vendor interface carries no class, so the pad loses its bulk
// path (or, for a TLS pad, is not found at all) and nothing in the programs' output says why.
TEST(SysfsDeviceTreeHints, OnePadInterfaceWithoutTheRulesMarkGivesOneHint) {
    // add builds pads into a fresh tree. hinted says whether exactly one hint line is expected.
    struct Case {
        const char* name;
        std::function<void(SysfsTree&)> add;
        bool hinted;
    };
    const std::vector<Case> cases{
        {"composite pad, rules applied", [](SysfsTree& t) { t.addCompositePad(0x00A1, BulkClass); },
         false},
        {"composite pad, interface unmarked",
         [](SysfsTree& t) { t.addCompositePadWithoutBulk(0x00A1); }, true},
        {"TLS pad, interface unmarked",
         [](SysfsTree& t) {
             t.addUsbDevice(
                 {PadVendorId, 0x00A9, 0x0100, {{0, VendorSpecificClass, std::nullopt}}});
         },
         true},
        {"another vendor's vendor interface",
         [](SysfsTree& t) {
             // The vendor interface is unmarked, but the vendor id is not PadVendorId, so no hint
             // is expected.
             t.addUsbDevice({0x1234,
                             0x00A1,
                             0x0100,
                             {{0, Tabrix::Testing::HidClass, std::nullopt},
                              {1, VendorSpecificClass, std::nullopt}}});
         },
         false},
        {"plain HID pad", [](SysfsTree& t) { t.addPlainPad(0x00A2); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SysfsTree tree;
        c.add(tree);
        c.add(tree); // two such pads still give one line
        std::ostringstream err;
        Hints hints([&err](const std::string& line) { err << line << '\n'; });
        // No separate udev database is named. Hint lines go into err.
        Linux::SysfsDeviceTree devices(tree.root(), std::nullopt, hints);
        devices.presentInterfaces(BulkClass);
        devices.presentInterfaces(TlsClass);
        // The rescan must not repeat a hint already given.
        devices.presentInterfaces(BulkClass); // a rescan
        const std::string text = err.str();
        if (!c.hinted) {
            EXPECT_EQ(text, "");
            continue;
        }
        // Exactly one newline covers two pads and three scans.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_NE(text.find("has no KIV_INTERFACE_CLASS in the udev database"), std::string::npos)
            << text;
        EXPECT_NE(text.find("packaging/70-kiv-pads.rules to /etc/udev/rules.d/"), std::string::npos)
            << text;
    }
}
