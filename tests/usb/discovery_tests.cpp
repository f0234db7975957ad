/*
 * Tests device discovery against a scripted FakeDeviceTree, which answers in Windows
 * configuration-manager terms: interface lists per class GUID, parent and sibling links, instance
 * ids, and CONFIGRET failures planted per node. parseHardwareId is checked on its own first.
 * getUsbPadDevices is then checked: it keeps HID interfaces whose first hardware id names the
 * vendor and a pad product. For ids that carry an interface number, it walks HID node → parent →
 * next sibling → sibling's instance id to find the bulk interface. Failures anywhere on that walk,
 * or in the whole enumeration, leave as std::system_error instead of being skipped. The remaining
 * tests cover the TLS path list, the power-state query, the product-id range and the class GUIDs.
 */
#include "sdk/usb/Discovery.h"
#include "tests/support/fakeplatform/FakePlatform.h"
#include "utility/cpp/Win32Error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Names parameterised cases after their `name` field.
struct CaseName {
    // Serves as the name generator for the parameterised suites below, so each case's `name` must
    // be unique within its suite and must use only letters, digits and underscores, as gtest
    // requires.
    template <typename Param>
    std::string operator()(const testing::TestParamInfo<Param>& info) const {
        return info.param.name;
    }
};

using namespace Tabrix;
using namespace Tabrix::Kiv;
using Tabrix::Testing::FakeDeviceTree;
using Tabrix::Testing::makeHardwareId;
using testing::ElementsAre;
using testing::IsEmpty;

// ---- hardware-id parsing -------------------------------------------------------------

struct HardwareIdCase {
    // May be nullptr; the parser and PrintTo both have to accept that case.
    const wchar_t* id;
    bool parses;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint16_t release = 0;
    // Expected to be true when "&MI_" follows the release, even when more text such as "&Col02"
    // follows it.
    bool interfaceNumber = false;
};

// Prints nothing between the quotes for a null id, and narrows each wide character to a char,
// which is enough for these ASCII ids.
void PrintTo(const HardwareIdCase& c, std::ostream* out) {
    *out << '"';
    for (const wchar_t* p = c.id; p != nullptr && *p != 0; ++p) {
        *out << static_cast<char>(*p);
    }
    *out << '"';
}

class ParseHardwareId : public testing::TestWithParam<HardwareIdCase> {};

TEST_P(ParseHardwareId, GivesTheFieldsOrFailsWithZeroedOutputs) {
    const auto& c = GetParam();
    // The outputs start non-zero and `true`, so a parser that leaves them untouched on failure
    // can't pass as one that zeroes them.
    std::uint16_t vendor = 0xFFFF;
    std::uint16_t product = 0xFFFF;
    std::uint16_t release = 0xFFFF;
    bool interfaceNumber = true;
    EXPECT_EQ(parseHardwareId(c.id, vendor, product, release, interfaceNumber), c.parses);
    // A failed parse may already have read some digits; what it hands back must not be
    // mistaken for a device.
    if (c.parses) {
        EXPECT_EQ(vendor, c.vendor);
        EXPECT_EQ(product, c.product);
        EXPECT_EQ(release, c.release);
        EXPECT_EQ(interfaceNumber, c.interfaceNumber);
    } else {
        EXPECT_EQ(vendor, 0);
        EXPECT_EQ(product, 0);
        EXPECT_EQ(release, 0);
        EXPECT_FALSE(interfaceNumber);
    }
}

// Length check: "HID\" (4) + "VID_2B7A" (8) + "&PID_00A1" (9) + "&REV_0102" (9) = 30. The prefixes
// match in any letter case, and each field must be exactly four hex digits. Every failing case
// breaks one digit, separator or keyword.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHardwareId,
    testing::Values(
        // 30 characters: the shortest complete id.
        HardwareIdCase{L"HID\\VID_2B7A&PID_00A1&REV_0102", true, 0x2B7A, 0x00A1, 0x0102, false},
        HardwareIdCase{L"HID\\VID_2B7A&PID_00A1&REV_0102&MI_00", true, 0x2B7A, 0x00A1, 0x0102,
                       true},
        HardwareIdCase{L"HID\\VID_2B7A&PID_00A1&REV_0102&MI_01&Col02", true, 0x2B7A, 0x00A1, 0x0102,
                       true},
        HardwareIdCase{L"hid\\vid_2b7a&pid_00af&rev_abcd&mi_00", true, 0x2B7A, 0x00AF, 0xABCD,
                       true},
        HardwareIdCase{L"Hid\\Vid_FfFf&Pid_0000&Rev_9999", true, 0xFFFF, 0x0000, 0x9999, false},
        // Something after the release that is not an interface number.
        HardwareIdCase{L"HID\\VID_2B7A&PID_00A1&REV_0102&COL01", true, 0x2B7A, 0x00A1, 0x0102,
                       false},
        // Cut inside "&MI_": no interface flag, and nothing read past the end.
        HardwareIdCase{L"HID\\VID_2B7A&PID_00A1&REV_0102&MI", true, 0x2B7A, 0x00A1, 0x0102, false},
        // 29 characters: the last release digit is the terminator.
        HardwareIdCase{L"HID\\VID_2B7A&PID_00A1&REV_010", false},
        // 28 characters.
        HardwareIdCase{L"HID\\VID_2B7A&PID_00A1&REV_01", false}, HardwareIdCase{L"", false},
        HardwareIdCase{nullptr, false}, HardwareIdCase{L"HID\\VID_2B7G&PID_00A1&REV_0102", false},
        HardwareIdCase{L"HID\\VID_2B7A&PID_00:1&REV_0102", false},
        HardwareIdCase{L"HID\\VID_2B7A&PID_00A1&REV_-102", false},
        HardwareIdCase{L"HID\\VID_2B7A&PID_00A1&REV_ 102", false},
        HardwareIdCase{L"USB\\VID_2B7A&PID_00A1&REV_0102", false},
        HardwareIdCase{L"HID\\VID_2B7A&PRD_00A1&REV_0102", false},
        HardwareIdCase{L"HID\\VID_2B7A&PID_00A1&VER_0102", false},
        HardwareIdCase{L"HID/VID_2B7A&PID_00A1&REV_0102", false}));

// ---- a scripted tree -----------------------------------------------------------------

// Lays out HID interfaces the way the system shows them: a HID node under a USB
// interface node, whose next sibling is the pad's bulk interface.
class PadTree {
public:
    // Keeps only a reference, so the FakeDeviceTree must outlive this object. The fixture below
    // declares `tree` before `pads` for that reason.
    explicit PadTree(FakeDeviceTree& tree) : tree_(tree) {}

    // A HID interface; `hardwareId` empty means none could be read.
    void addHid(const std::wstring& path, DevInst node, std::wstring hardwareId) {
        // With no hardware id the list stays empty. Otherwise the pad's id comes first, because
        // discovery parses only the first entry; the second entry is never the one read.
        Platform::PresentInterface present{path, node, {}};
        if (!hardwareId.empty()) {
            present.hardwareIds = {std::move(hardwareId), L"HID\\VID_2B7A&UP:000D_U:0001"};
        }
        tree_.addInterface(HidInterfaceGuid, std::move(present));
    }

    // The composite device around HID node `node`: parent `node`+1, bulk sibling
    // `node`+2 with these present bulk interface paths.
    void addComposite(DevInst node, const std::vector<std::wstring>& bulkPaths) {
        // Example: addComposite(100, ...) makes 101 the parent of HID node 100, 102 the parent's
        // next sibling, and gives 102 the instance id "USB\VID_2B7A&PID_00A3&MI_01\100".
        const DevInst hidInterface = node + 1;
        const DevInst bulkInterface = node + 2;
        const std::wstring instanceId = L"USB\\VID_2B7A&PID_00A3&MI_01\\" + std::to_wstring(node);
        tree_.setParent(node, hidInterface);
        tree_.setNextSibling(hidInterface, bulkInterface);
        tree_.setInstanceId(bulkInterface, instanceId);
        for (const auto& path : bulkPaths) {
            // Bulk interfaces are registered under the sibling's instance id, which is how
            // discovery finds them. An empty `bulkPaths` leaves a complete chain that has no
            // present bulk interface.
            tree_.addInterfaceOf(BulkInterfaceGuid, instanceId, path);
        }
    }

private:
    FakeDeviceTree& tree_;
};

struct PadSummary {
    std::uint16_t product;
    std::wstring fileName;
    std::wstring bulkFileName;
    DevInst devInst;
    friend bool operator==(const PadSummary&, const PadSummary&) = default;
};

void PrintTo(const PadSummary& pad, std::ostream* out) {
    *out << "{" << std::hex << pad.product << ", "
         << std::string(pad.fileName.begin(), pad.fileName.end()) << ", "
         << std::string(pad.bulkFileName.begin(), pad.bulkFileName.end()) << ", " << std::dec
         << pad.devInst << "}";
}

// Checks the vendor here, so the expected lists below only need product, paths and node.
std::vector<PadSummary> summarise(const std::vector<UsbPadDevice>& pads) {
    std::vector<PadSummary> result;
    for (const auto& pad : pads) {
        EXPECT_EQ(pad.idVendor, KivVendorId);
        result.push_back({pad.idProduct, pad.fileName, pad.bulkFileName, pad.devInst});
    }
    return result;
}

class GetUsbPadDevices : public testing::Test {
protected:
    FakeDeviceTree tree;
    PadTree pads{tree};
};

TEST_F(GetUsbPadDevices, NoInterfacesGivesAnEmptyList) {
    EXPECT_THAT(getUsbPadDevices(tree), IsEmpty());
}

// Expected result: the other vendor, 0x00A0, 0x00B0 and 0x0000 drop out by range. The lower-case
// id parses. The unparsable id and the missing id are skipped without raising. Order follows
// enumeration. Only the composite pad, whose id has an interface number, gets a bulk path.
TEST_F(GetUsbPadDevices, KeepsPadsOfOurVendorAndProductRangeInEnumerationOrder) {
    pads.addHid(L"/hid/composite", 100, makeHardwareId(KivVendorId, 0x00A3, 0x0100, 0));
    pads.addComposite(100, {L"/bulk/composite"});
    pads.addHid(L"/hid/plain", 200, makeHardwareId(KivVendorId, 0x00A5, 0x0100));
    pads.addHid(L"/hid/other-vendor", 210, makeHardwareId(0x046D, 0x00A5, 0x0100));
    pads.addHid(L"/hid/a0", 220, makeHardwareId(KivVendorId, 0x00A0, 0x0100));
    pads.addHid(L"/hid/a1", 230, makeHardwareId(KivVendorId, 0x00A1, 0x0100));
    pads.addHid(L"/hid/af", 240, makeHardwareId(KivVendorId, 0x00AF, 0x0100));
    pads.addHid(L"/hid/b0", 250, makeHardwareId(KivVendorId, 0x00B0, 0x0100));
    pads.addHid(L"/hid/zero", 255, makeHardwareId(KivVendorId, 0x0000, 0x0100));
    pads.addHid(L"/hid/lower-case", 260, L"hid\\vid_2b7a&pid_00ac&rev_0100");
    pads.addHid(L"/hid/unparsable", 270, L"HID\\VID_2B7A&PID_00G1&REV_0100");
    pads.addHid(L"/hid/no-hardware-id", 280, L"");
    // Listed twice by the system: both stay.
    pads.addHid(L"/hid/a1", 230, makeHardwareId(KivVendorId, 0x00A1, 0x0100));

    EXPECT_THAT(summarise(getUsbPadDevices(tree)),
                ElementsAre(PadSummary{0x00A3, L"/hid/composite", L"/bulk/composite", 100},
                            PadSummary{0x00A5, L"/hid/plain", L"", 200},
                            PadSummary{0x00A1, L"/hid/a1", L"", 230},
                            PadSummary{0x00AF, L"/hid/af", L"", 240},
                            PadSummary{0x00AC, L"/hid/lower-case", L"", 260},
                            PadSummary{0x00A1, L"/hid/a1", L"", 230}));
}

TEST_F(GetUsbPadDevices, CarriesTheReleaseNumber) {
    pads.addHid(L"/hid/pad", 100, makeHardwareId(KivVendorId, 0x00A2, 0x1234));
    const auto found = getUsbPadDevices(tree);
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].bcdDevice, 0x1234);
}

// A three-argument makeHardwareId has no interface number, and that alone keeps discovery from
// walking the tree. Otherwise the missing parent of node 100 would throw, as in the NoParent case
// below.
TEST_F(GetUsbPadDevices, APlainPadIsNeverLookedUpInTheTree) {
    // Its node has no parent at all; asking would raise.
    pads.addHid(L"/hid/plain", 100, makeHardwareId(KivVendorId, 0x00A5, 0x0100));
    EXPECT_THAT(summarise(getUsbPadDevices(tree)),
                ElementsAre(PadSummary{0x00A5, L"/hid/plain", L"", 100}));
}

// The walk succeeds, but with no bulk interface under instance id "...\100" the bulk path stays
// empty rather than raising.
TEST_F(GetUsbPadDevices, ACompositePadWithoutAPresentBulkInterfaceHasNoBulkPath) {
    pads.addHid(L"/hid/pad", 100, makeHardwareId(KivVendorId, 0x00A3, 0x0100, 0));
    pads.addComposite(100, {});
    EXPECT_THAT(summarise(getUsbPadDevices(tree)),
                ElementsAre(PadSummary{0x00A3, L"/hid/pad", L"", 100}));
}

// Both paths are registered under the same instance id, and discovery takes the first in
// registration order.
TEST_F(GetUsbPadDevices, OfTwoBulkPathsTheFirstIsUsed) {
    pads.addHid(L"/hid/pad", 100, makeHardwareId(KivVendorId, 0x00A3, 0x0100, 0));
    pads.addComposite(100, {L"/bulk/first", L"/bulk/second"});
    EXPECT_THAT(summarise(getUsbPadDevices(tree)),
                ElementsAre(PadSummary{0x00A3, L"/hid/pad", L"/bulk/first", 100}));
}

// Node 102 gets a further sibling, 103, holding a bulk interface, and 102 gets a TLS interface.
// Neither one may fill the bulk path.
TEST_F(GetUsbPadDevices, OnlyTheNextSiblingIsSearched) {
    pads.addHid(L"/hid/pad", 100, makeHardwareId(KivVendorId, 0x00A3, 0x0100, 0));
    pads.addComposite(100, {});
    // A bulk interface on the sibling after next does not count.
    tree.setNextSibling(102, 103);
    tree.setInstanceId(103, L"USB\\later");
    tree.addInterfaceOf(BulkInterfaceGuid, L"USB\\later", L"/bulk/later");
    // Nor does an interface of another class on the right sibling.
    tree.addInterfaceOf(TlsInterfaceGuid, L"USB\\VID_2B7A&PID_00A3&MI_01\\100", L"/tls/x");
    EXPECT_THAT(summarise(getUsbPadDevices(tree)),
                ElementsAre(PadSummary{0x00A3, L"/hid/pad", L"", 100}));
}

// `layOutBrokenPad` extends node 100's chain up to the step that should fail. `expected` is the
// CONFIGRET code the whole call must raise.
struct ConfigretCase {
    const char* name;
    std::function<void(FakeDeviceTree&, PadTree&)> layOutBrokenPad;
    std::uint32_t expected;
};

class GetUsbPadDevicesAborts : public testing::TestWithParam<ConfigretCase> {};

// A good composite pad comes before the broken one and a plain pad after it. The call still
// throws, so one broken composite pad loses the whole list rather than being skipped.
TEST_P(GetUsbPadDevicesAborts, OnAConfigurationManagerFailureForACompositePad) {
    FakeDeviceTree tree;
    PadTree pads(tree);
    pads.addHid(L"/hid/good", 10, makeHardwareId(KivVendorId, 0x00A1, 0x0100, 0));
    pads.addComposite(10, {L"/bulk/good"});
    pads.addHid(L"/hid/broken", 100, makeHardwareId(KivVendorId, 0x00A3, 0x0100, 0));
    pads.addHid(L"/hid/plain", 200, makeHardwareId(KivVendorId, 0x00A5, 0x0100));
    GetParam().layOutBrokenPad(tree, pads);

    try {
        static_cast<void>(getUsbPadDevices(tree));
        FAIL() << "no exception";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code().category(), Win32::CONFIGRET_category());
        EXPECT_EQ(failure.code().value(), static_cast<int>(GetParam().expected));
    }
}

// The chain breaks at successive steps: no parent for 100; parent 101 but no sibling; sibling 102
// but no instance id; a failing parent query on 100; and a failing instance-id query on 102 of an
// otherwise complete composite.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetUsbPadDevicesAborts,
    testing::Values(
        ConfigretCase{"NoParent", [](FakeDeviceTree&, PadTree&) {}, Win32::CR_NO_SUCH_DEVNODE_CODE},
        ConfigretCase{"NoNextSibling",
                      [](FakeDeviceTree& layout, PadTree&) { layout.setParent(100, 101); },
                      Win32::CR_NO_SUCH_DEVNODE_CODE},
        ConfigretCase{"NoInstanceId",
                      [](FakeDeviceTree& layout, PadTree&) {
                          layout.setParent(100, 101);
                          layout.setNextSibling(101, 102);
                      },
                      Win32::CR_NO_SUCH_DEVNODE_CODE},
        ConfigretCase{
            "ParentQueryFails",
            [](FakeDeviceTree& layout, PadTree&) { layout.failNode(100, Win32::CR_FAILURE_CODE); },
            Win32::CR_FAILURE_CODE},
        ConfigretCase{"InstanceIdQueryFails",
                      [](FakeDeviceTree& layout, PadTree& padTree) {
                          padTree.addComposite(100, {L"/bulk/broken"});
                          layout.failNode(102, Win32::CR_NO_SUCH_VALUE_CODE);
                      },
                      Win32::CR_NO_SUCH_VALUE_CODE}),
    CaseName());

// A failed listing of the HID class raises std::system_error instead of returning an empty list.
TEST(Enumeration, AWholeEnumerationFailureRaises) {
    FakeDeviceTree tree;
    tree.failEnumeration(HidInterfaceGuid, Win32::ERROR_ACCESS_DENIED_CODE);
    EXPECT_THROW(static_cast<void>(getUsbPadDevices(tree)), std::system_error);
}

// The callback answers true for node 1 (1 < 2) and false for node 2, so node 3 is never reached.
TEST(Enumeration, ACallbackThatAnswersFalseStopsTheEnumeration) {
    FakeDeviceTree tree;
    for (DevInst node = 1; node <= 3; ++node) {
        tree.addInterface(HidInterfaceGuid, {L"/hid/" + std::to_wstring(node),
                                             node,
                                             {makeHardwareId(KivVendorId, 0x00A1, 0x0100)}});
    }
    std::vector<DevInst> seen;
    enumerateUsbDevices(tree, [&seen](UsbDevice& device) {
        seen.push_back(device.devInst);
        return device.devInst < 2;
    });
    EXPECT_THAT(seen, ElementsAre(1U, 2U));
}

// Only the first hardware id is parsed, and enumerateUsbDevices does no vendor or product
// filtering: vendor 0x1234 comes through, unlike in getUsbPadDevices.
TEST(Enumeration, UsbDevicesCarryAllFieldsOfTheFirstHardwareId) {
    FakeDeviceTree tree;
    tree.addInterface(HidInterfaceGuid, {L"/hid/x",
                                         42,
                                         {makeHardwareId(0x1234, 0x5678, 0x9ABC, 2),
                                          makeHardwareId(KivVendorId, 0x00A1, 0x0100)}});
    std::vector<UsbDevice> seen;
    enumerateUsbDevices(tree, [&seen](UsbDevice& device) {
        seen.push_back(device);
        return true;
    });
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].idVendor, 0x1234);
    EXPECT_EQ(seen[0].idProduct, 0x5678);
    EXPECT_EQ(seen[0].bcdDevice, 0x9ABC);
    EXPECT_TRUE(seen[0].hasInterfaceNumber);
    EXPECT_EQ(seen[0].fileName, L"/hid/x");
    EXPECT_EQ(seen[0].devInst, 42U);
}

// Paths come back as registered, with duplicates and order kept and no hardware ids needed.
// Interfaces of other classes are left out.
TEST(TlsDevicePaths, ListsEveryPathAsGivenInOrder) {
    FakeDeviceTree tree;
    tree.addInterface(TlsInterfaceGuid, {L"/tls/B", 2, {}});
    tree.addInterface(TlsInterfaceGuid, {L"/tls/a", 1, {}});
    tree.addInterface(TlsInterfaceGuid, {L"/tls/B", 2, {}});
    tree.addInterface(HidInterfaceGuid, {L"/hid/not-tls", 3, {}});
    EXPECT_THAT(getTlsDevicePaths(tree), ElementsAre(L"/tls/B", L"/tls/a", L"/tls/B"));
}

TEST(TlsDevicePaths, NoneGivesAnEmptyList) {
    FakeDeviceTree tree;
    EXPECT_THAT(getTlsDevicePaths(tree), IsEmpty());
}

// The failure keeps the CONFIGRET code and category. Its message is the failing
// configuration-manager call's name, then the numeric code.
TEST(DevicePowerState, IsTheTreeAnswerAndFailuresEscapeNamingTheFailedStep) {
    FakeDeviceTree tree;
    tree.setPowerState(7, Platform::PowerState::D3);
    EXPECT_EQ(getDevicePowerState(tree, 7), Platform::PowerState::D3);
    tree.failNode(8, Win32::CR_NO_SUCH_DEVNODE_CODE);
    try {
        static_cast<void>(getDevicePowerState(tree, 8));
        ADD_FAILURE() << "answered";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(),
                  std::error_code(Win32::CR_NO_SUCH_DEVNODE_CODE, Win32::CONFIGRET_category()));
        EXPECT_STREQ(error.what(), "CM_Get_Device_ID_Size: 13");
    }
}

// Sweeps all 65536 values: exactly the fifteen ids 0xA1 to 0xAF count as pads.
TEST(PadProductIds, AreA1ToAFInclusive) {
    for (unsigned id = 0; id <= 0xFFFF; ++id) {
        EXPECT_EQ(isPadProductId(static_cast<std::uint16_t>(id)), id >= 0xA1 && id <= 0xAF)
            << std::hex << id;
    }
}

// toString gives the braced, upper-case form. The bulk and TLS classes only need to differ from
// each other and from HID.
TEST(InterfaceClasses, HidIsTheSystemClassAndTheOthersDiffer) {
    EXPECT_EQ(HidInterfaceGuid.toString(), "{4D1E55B2-F16F-11CF-88CB-001111000030}");
    EXPECT_NE(BulkInterfaceGuid, HidInterfaceGuid);
    EXPECT_NE(TlsInterfaceGuid, HidInterfaceGuid);
    EXPECT_NE(TlsInterfaceGuid, BulkInterfaceGuid);
}

} // namespace
