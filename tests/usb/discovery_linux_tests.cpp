// Discovery over the real Linux device tree, on fake sysfs trees: the hardware ids the
// backend builds and the bulk-sibling rule must meet as they do on a real bus.

#include "sdk/usb/Discovery.h"
#include "tests/support/sysfstree/SysfsTree.h"
#include "utility/cpp/platform/linux/LinuxPlatform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Tabrix;
using namespace Tabrix::Kiv;
using Tabrix::Testing::AddedUsbDevice;
using Tabrix::Testing::SysfsTree;
using Tabrix::Testing::UsbDeviceSpec;
using Tabrix::Testing::UsbInterfaceSpec;
using testing::ElementsAre;
using testing::IsEmpty;

struct Listed {
    std::uint16_t product;
    std::wstring fileName;
    std::wstring bulkFileName;
    friend bool operator==(const Listed&, const Listed&) = default;
};

void PrintTo(const Listed& pad, std::ostream* out) {
    *out << "{" << std::hex << pad.product << ", "
         << std::string(pad.fileName.begin(), pad.fileName.end()) << ", "
         << std::string(pad.bulkFileName.begin(), pad.bulkFileName.end()) << "}";
}

class LinuxDiscovery : public testing::Test {
protected:
    std::vector<Listed> listPads() {
        const auto platform = Platform::makeLinuxPlatform(tree.root());
        std::vector<Listed> listed;
        for (const auto& pad : getUsbPadDevices(platform->deviceTree())) {
            EXPECT_EQ(pad.idVendor, KivVendorId);
            EXPECT_EQ(pad.bcdDevice, 0x0100);
            listed.push_back({pad.idProduct, pad.fileName, pad.bulkFileName});
        }
        return listed;
    }

    SysfsTree tree;
};

TEST_F(LinuxDiscovery, AnEmptyBusHasNoPads) {
    EXPECT_THAT(listPads(), IsEmpty());
}

TEST_F(LinuxDiscovery, ListsOurPadsWithTheirBulkInterfacesInBusOrder) {
    const AddedUsbDevice composite = tree.addCompositePad(0x00A3, BulkInterfaceGuid);
    const AddedUsbDevice plain = tree.addPlainPad(0x00A5);
    tree.addCompositePad(0x00A3, BulkInterfaceGuid, 0x046D); // another vendor
    tree.addPlainPad(0x00A0);
    const AddedUsbDevice first = tree.addPlainPad(0x00A1);
    const AddedUsbDevice last = tree.addPlainPad(0x00AF);
    tree.addPlainPad(0x00B0);
    const AddedUsbDevice noBulk = tree.addCompositePadWithoutBulk(0x00A7);
    tree.addNonUsbHidraw();
    tree.addTlsPad(0x00C0, TlsInterfaceGuid);

    ASSERT_FALSE(composite.taggedPath().empty());
    EXPECT_THAT(listPads(), ElementsAre(Listed{0x00A3, composite.hidPath(), composite.taggedPath()},
                                        Listed{0x00A5, plain.hidPath(), L""},
                                        Listed{0x00A1, first.hidPath(), L""},
                                        Listed{0x00AF, last.hidPath(), L""},
                                        Listed{0x00A7, noBulk.hidPath(), L""}));
}

TEST_F(LinuxDiscovery, ABulkInterfaceOfAnotherClassIsNotThePadsPipe) {
    const AddedUsbDevice pad = tree.addCompositePad(0x00A3, TlsInterfaceGuid);
    EXPECT_THAT(listPads(), ElementsAre(Listed{0x00A3, pad.hidPath(), L""}));
}

TEST_F(LinuxDiscovery, OnlyTheInterfaceRightAfterTheHidOneIsTheBulkInterface) {
    // HID 0, an untagged interface 1, the tagged bulk interface 2: not found.
    UsbDeviceSpec spec;
    spec.product = 0x00A4;
    spec.interfaces = {UsbInterfaceSpec{0, Testing::HidClass, std::nullopt},
                       UsbInterfaceSpec{1, Testing::VendorSpecificClass, std::nullopt},
                       UsbInterfaceSpec{2, Testing::VendorSpecificClass, BulkInterfaceGuid}};
    const AddedUsbDevice pad = tree.addUsbDevice(spec);
    EXPECT_THAT(listPads(), ElementsAre(Listed{0x00A4, pad.hidPath(), L""}));
}

TEST_F(LinuxDiscovery, AnUnpluggedPadIsNoLongerListed) {
    const AddedUsbDevice gone = tree.addCompositePad(0x00A3, BulkInterfaceGuid);
    const AddedUsbDevice stays = tree.addPlainPad(0x00A5);
    tree.remove(gone);
    EXPECT_THAT(listPads(), ElementsAre(Listed{0x00A5, stays.hidPath(), L""}));
}

TEST_F(LinuxDiscovery, TlsPadsAreListedByTheirOwnClassOnly) {
    const AddedUsbDevice tls = tree.addTlsPad(0x00C0, TlsInterfaceGuid);
    tree.addCompositePad(0x00A3, BulkInterfaceGuid);
    const auto platform = Platform::makeLinuxPlatform(tree.root());
    EXPECT_THAT(getTlsDevicePaths(platform->deviceTree()), ElementsAre(tls.taggedPath()));
    EXPECT_THAT(listPads(), ElementsAre(testing::Field(&Listed::product, 0x00A3)));
}

} // namespace
