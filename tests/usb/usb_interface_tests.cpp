/*
 * Tests UsbInterface, the pad connection, against a FakePlatform whose HID device, bulk device and
 * device tree each test scripts before or after connecting. The fixture builds one platform, one
 * HID pad with input reports 1 and 2, and one interface. Tests call connect and then make feature
 * gets and sets or bulk writes, or read the reader thread's output through queues taken from
 * interfaceQueue(). Queues are taken before connect so that they see everything the reader hands
 * out. Parameterised suites cover connect failures, power states, bulk pipe layouts and write
 * failures, and the last tests make calls from a second thread while the reader delivers or while
 * the connection opens and closes.
 */
#include "sdk/usb/UsbInterface.h"
#include "tests/support/fakeplatform/FakePlatform.h"
#include "tests/support/queuewaiters/QueueWaiters.h"
#include "utility/cpp/Win32Error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace {

// Names parameterised cases after their `name` field.
struct CaseName {
    template <typename Param>
    std::string operator()(const testing::TestParamInfo<Param>& info) const {
        // gtest accepts only letters, digits and underscores in a parameter's name, and each name
        // must be unique within its suite, so every `name` below is written in that form.
        return info.param.name;
    }
};

using namespace Tabrix;
using namespace Tabrix::Kiv;
using Platform::HidReportKind;
using Platform::PipeInformation;
using Platform::PowerState;
using Platform::UsbdPipeType;
using Tabrix::Testing::Bytes;
using Tabrix::Testing::FakeBulkDevice;
using Tabrix::Testing::FakeHidDevice;
using Tabrix::Testing::FakePlatform;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Generous: a loaded CI machine may be slow to schedule the reader, never this slow.
constexpr auto PopTimeout = std::chrono::seconds(30);
// The device-tree node every pad record names. The tree's power state and failures are scripted
// per node, so setting or failing this node reaches the interface's power query during connect.
constexpr DevInst PadNode = 100;
const std::wstring HidPath = L"/dev/hidraw-pad";
// Only tests that call addBulkDevice register this path. A record naming it without such a device
// leaves the pad HID only.
const std::wstring BulkPath = L"/dev/bus/usb/001/004:1";

// Wraps a Win32 code in the error_code form that connect returns and system_error carries, so
// expectations compare equal to what the interface produces.
std::error_code win32(std::uint32_t code) {
    return Win32::make_win32api_error(code);
}

// Waits at most PopTimeout for the next report. On a timeout it records a non-fatal failure and
// returns the default-constructed Report, so the comparison that follows fails as well instead of
// the test hanging.
Report pop(InterfaceQueue& queue) {
    Report report;
    const auto deadline = std::chrono::steady_clock::now() + PopTimeout;
    if (queue.wait_pop_until(report, deadline) == std::cv_status::timeout) {
        ADD_FAILURE() << "no report arrived";
    }
    return report;
}

// Byte 0 is the report id and byte i holds first + i, wrapping mod 256, so sequence(1, 5, 0x10) is
// {1, 0x11, 0x12, 0x13, 0x14}. A distinct `first` makes each report recognisable when popped.
// `length` must be at least 1, because byte 0 is written unconditionally.
Bytes sequence(std::uint8_t id, std::size_t length, std::uint8_t first) {
    Bytes bytes(length);
    bytes[0] = id;
    for (std::size_t i = 1; i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return bytes;
}

// A pad with input reports 1 (5 bytes) and 2 (10 bytes): the longest is 10.
class UsbInterfaceTest : public testing::Test {
protected:
    UsbInterfaceTest() {
        // Each value-cap pair names a report id and a count, and the report's length is that count
        // plus one. So {1, 4} gives 5 bytes and {2, 9} gives 10, and 10 is the stride at which the
        // reader splits a read.
        hid->setValueCaps(HidReportKind::input, {{1, 4}, {2, 9}});
        // Replaces the wait before a waking pad with a recorder, so the wake tests read the
        // requested delays from wakeWaits instead of sleeping. The lambda uses `this`: usb is
        // declared last and so is destroyed first, before wakeWaits.
        usb.setWakeWait([this](std::chrono::milliseconds delay) { wakeWaits.push_back(delay); });
    }

    // Uses the same vendor and ids the HID device was added with. An empty bulkPath means no bulk
    // interface is tried.
    UsbPadDevice padRecord(std::wstring bulkPath = {}) const {
        return {KivVendorId, 0x00A3, 0x0100, HidPath, std::move(bulkPath), PadNode};
    }

    // Connects exclusively (the `true` argument) and requires success. Tests that expect a failure
    // call usb.connect themselves.
    void connect(std::wstring bulkPath = {}) {
        ASSERT_EQ(usb.connect(padRecord(std::move(bulkPath)), true), std::error_code());
        ASSERT_TRUE(usb.isConnected());
    }

    FakePlatform platform;
    // Declared before usb, so the pad is registered in the platform before the interface is
    // constructed.
    std::shared_ptr<FakeHidDevice> hid =
        platform.addHidDevice(HidPath, {KivVendorId, 0x00A3, 0x0100});
    std::vector<std::chrono::milliseconds> wakeWaits;
    UsbInterface usb{platform};
};

// ---- connecting ----------------------------------------------------------------------

struct ConnectFailure {
    const char* name;
    // Runs on the platform and the pad after the bulk device is added and before connect, making
    // one step of opening the pad fail.
    std::function<void(FakePlatform&, FakeHidDevice&)> breakPad;
    // The code connect must return. The input-caps case expects its status value unchanged, in the
    // NTSTATUS category rather than the Win32 one.
    std::error_code expected;
};

class ConnectFailures : public UsbInterfaceTest,
                        public testing::WithParamInterface<ConnectFailure> {};

// Each break must end with connect returning the code rather than throwing. Neither the HID handle
// nor the bulk interface may stay open, and every device call afterwards throws
// not_connected_error.
TEST_P(ConnectFailures, ComeBackAsTheCodeAndLeaveTheInterfaceClosed) {
    platform.addBulkDevice(BulkPath);
    GetParam().breakPad(platform, *hid);

    std::error_code result;
    // These failures come back as return values, unlike the power-state failures further down,
    // which throw.
    ASSERT_NO_THROW(result = usb.connect(padRecord(BulkPath), true));
    EXPECT_EQ(result, GetParam().expected);
    EXPECT_FALSE(usb.isConnected());
    EXPECT_FALSE(usb.supportsWrite());
    EXPECT_EQ(hid->openHandles(), 0U);
    EXPECT_EQ(platform.bulkDevice(BulkPath)->openInterfaces(), 0U);
    EXPECT_THROW(usb.getProductId(), Interface::not_connected_error);
    EXPECT_THROW(usb.write(Bytes{1}.data(), 1), Interface::not_connected_error);
}

// The three cases fail, in turn, opening the path, reading the attributes and reading the input
// value caps.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectFailures,
    testing::Values(ConnectFailure{"Unplugged", [](FakePlatform&, FakeHidDevice& d) { d.unplug(); },
                                   win32(Win32::ERROR_FILE_NOT_FOUND_CODE)},
                    ConnectFailure{"AttributesFail",
                                   [](FakePlatform&, FakeHidDevice& d) {
                                       d.failAttributes(Win32::ERROR_GEN_FAILURE_CODE);
                                   },
                                   win32(Win32::ERROR_GEN_FAILURE_CODE)},
                    ConnectFailure{"InputCapsFail",
                                   [](FakePlatform&, FakeHidDevice& d) {
                                       d.failValueCaps(HidReportKind::input, 0xC0110001);
                                   },
                                   {static_cast<int>(0xC0110001), Win32::NTSTATUS_category()}}),
    CaseName());

// A HID path the platform never registered fails like an unplugged pad: ERROR_FILE_NOT_FOUND is
// returned, not thrown.
TEST_F(UsbInterfaceTest, AMissingPathGivesCode2AndNoException) {
    UsbPadDevice missing = padRecord();
    missing.fileName = L"/dev/hidraw-gone";
    std::error_code result;
    ASSERT_NO_THROW(result = usb.connect(missing, true));
    EXPECT_EQ(result, win32(Win32::ERROR_FILE_NOT_FOUND_CODE));
    EXPECT_FALSE(usb.isConnected());
}

// Another shared open already holds the pad, so the interface's exclusive connect gets
// ERROR_SHARING_VIOLATION. A shared connect (false) then succeeds alongside it.
TEST_F(UsbInterfaceTest, ExclusiveOpenOfAPadHeldElsewhereGives32AndASharedOneSucceeds) {
    std::unique_ptr<Platform::HidDevice> otherProgram;
    ASSERT_EQ(platform.openHid(HidPath, false, otherProgram), std::error_code());

    EXPECT_EQ(usb.connect(padRecord(), true), win32(Win32::ERROR_SHARING_VIOLATION_CODE));
    EXPECT_FALSE(usb.isConnected());
    EXPECT_EQ(usb.connect(padRecord(), false), std::error_code());
    EXPECT_TRUE(usb.isConnected());
}

// While the interface holds the pad exclusively, even a shared open by another caller is refused.
TEST_F(UsbInterfaceTest, AnExclusiveConnectionKeepsOthersOut) {
    connect();
    std::unique_ptr<Platform::HidDevice> otherProgram;
    EXPECT_EQ(platform.openHid(HidPath, false, otherProgram),
              win32(Win32::ERROR_SHARING_VIOLATION_CODE));
}

// A node gone since discovery is the pad's removal; any other failure of the query escapes
// as it is.
TEST_F(UsbInterfaceTest, PowerStateFailuresEscapeConnectAGoneNodeAsARemovedPad) {
    // The node is reported gone, so connect throws device_removed_error and leaves no HID handle
    // open.
    platform.tree().failNode(PadNode, Win32::CR_NO_SUCH_DEVNODE_CODE);
    EXPECT_THROW(static_cast<void>(usb.connect(padRecord(), true)),
                 Interface::device_removed_error);
    EXPECT_FALSE(usb.isConnected());
    EXPECT_EQ(hid->openHandles(), 0U);

    constexpr std::uint32_t CR_FAILURE = 0x13;
    // Any other CONFIGRET code escapes as a system_error carrying that code in the CONFIGRET
    // category, again with the HID handle closed.
    platform.tree().failNode(PadNode, CR_FAILURE);
    try {
        static_cast<void>(usb.connect(padRecord(), true));
        ADD_FAILURE() << "connected";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code(), std::error_code(CR_FAILURE, Win32::CONFIGRET_category()));
    }
    EXPECT_FALSE(usb.isConnected());
    EXPECT_EQ(hid->openHandles(), 0U);
}

struct WakeCase {
    // `waits` says whether connect must call the wake wait for a pad found in `state`.
    PowerState state;
    bool waits;
};

class WakeDelay : public UsbInterfaceTest, public testing::WithParamInterface<WakeCase> {};

// Each connect makes exactly one power-state query. Only D0 skips the wait; unspecified, D1 and D3
// each get a single wait of the configured 1234 ms.
TEST_P(WakeDelay, OnlyAPadOutsideD0IsGivenTimeToWake) {
    platform.tree().setPowerState(PadNode, GetParam().state);
    usb.setWakeDelay(std::chrono::milliseconds(1234));
    connect();
    EXPECT_EQ(platform.tree().powerStateQueries(), 1U);
    if (GetParam().waits) {
        EXPECT_THAT(wakeWaits, ElementsAre(std::chrono::milliseconds(1234)));
    } else {
        EXPECT_THAT(wakeWaits, IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WakeDelay,
                         testing::Values(WakeCase{PowerState::D0, false},
                                         WakeCase{PowerState::unspecified, true},
                                         WakeCase{PowerState::D1, true},
                                         WakeCase{PowerState::D3, true}));

// Without setWakeDelay, a pad in D2 is waited on once, for 1000 ms.
TEST_F(UsbInterfaceTest, TheDefaultWakeDelayIsOneSecond) {
    platform.tree().setPowerState(PadNode, PowerState::D2);
    connect();
    EXPECT_THAT(wakeWaits, ElementsAre(std::chrono::milliseconds(1000)));
}

// A system_error thrown from the wake wait becomes connect's returned code. The HID handle and the
// bulk interface must both be released, and supportsWrite must be false.
TEST_F(UsbInterfaceTest, AFailureAfterTheBulkPipeWasSetUpReleasesEverything) {
    const auto bulk = platform.addBulkDevice(BulkPath);
    platform.tree().setPowerState(PadNode, PowerState::D3);
    usb.setWakeWait([](std::chrono::milliseconds) {
        throw std::system_error(std::make_error_code(std::errc::interrupted));
    });
    EXPECT_EQ(usb.connect(padRecord(BulkPath), true), std::make_error_code(std::errc::interrupted));
    EXPECT_FALSE(usb.isConnected());
    EXPECT_FALSE(usb.supportsWrite());
    EXPECT_EQ(hid->openHandles(), 0U);
    EXPECT_EQ(bulk->openInterfaces(), 0U);
}

// Exceptions other than system_error are not turned into codes: the logic_error leaves connect,
// but the pad handle is closed on the way out.
TEST_F(UsbInterfaceTest, OtherExceptionsWhileOpeningPropagateWithThePadClosed) {
    platform.tree().setPowerState(PadNode, PowerState::D3);
    usb.setWakeWait([](std::chrono::milliseconds) { throw std::logic_error("wait broke"); });
    EXPECT_THROW(static_cast<void>(usb.connect(padRecord(), true)), std::logic_error);
    EXPECT_FALSE(usb.isConnected());
    EXPECT_EQ(hid->openHandles(), 0U);
}

// Connecting again without a disconnect must close the earlier HID handle, leaving exactly one
// open.
TEST_F(UsbInterfaceTest, ReconnectingReleasesTheEarlierConnection) {
    connect();
    connect();
    EXPECT_EQ(hid->openHandles(), 1U);
}

// The product id is reported only while the attributes carry KivVendorId. After the attributes
// change to another vendor and the pad is reconnected, getProductId returns 0 instead of 0x00A3.
TEST_F(UsbInterfaceTest, ProductIdIsKnownOnlyForOurVendor) {
    connect();
    EXPECT_EQ(usb.getProductId(), 0x00A3);
    hid->setAttributes({0x046D, 0x00A3, 0x0100});
    connect();
    EXPECT_EQ(usb.getProductId(), 0);
}

// ---- the bulk pipe -------------------------------------------------------------------

struct BulkCase {
    const char* name;
    // Shapes the bulk device, or the platform's binding, before connect.
    std::function<void(FakePlatform&, FakeBulkDevice&)> script;
    std::optional<std::uint8_t> outPipe; // none: HID only
};

class BulkPipe : public UsbInterfaceTest, public testing::WithParamInterface<BulkCase> {};

// With no script change the bulk device offers BulkOut1, so OutFirst writes to 0x01. When a pipe
// is chosen, a write reaches it unchanged. Otherwise the bulk interface is released and write
// throws write_not_supported_error, while feature reports still run over HID.
TEST_P(BulkPipe, IsUsedOnlyWhenTheFirstBulkPipeIsOut) {
    const auto bulk = platform.addBulkDevice(BulkPath);
    GetParam().script(platform, *bulk);
    connect(BulkPath);

    const auto& expected = GetParam().outPipe;
    EXPECT_EQ(usb.supportsWrite(), expected.has_value());
    if (expected) {
        usb.write(Bytes{7, 8, 9}.data(), 3);
        EXPECT_THAT(bulk->writes(), ElementsAre(FakeBulkDevice::Write{*expected, {7, 8, 9}}));
    } else {
        EXPECT_EQ(bulk->openInterfaces(), 0U) << "an unused pipe interface is released";
        EXPECT_THROW(usb.write(Bytes{7}.data(), 1), Interface::write_not_supported_error);
    }
    // Feature reports work either way.
    hid->setFeatureReport({4, 1, 2});
    // The caller's buffer carries the report id in byte 0, and get fills the remaining bytes from
    // the pad's feature report 4.
    Bytes report{4, 0, 0};
    usb.get(report.data(), 3);
    EXPECT_THAT(report, ElementsAre(4, 1, 2));
}

// Endpoint addresses follow USB: bit 7 set (0x81, 0x83) means IN and clear means OUT. The cases
// check that writing is enabled only when the first Bulk pipe found is OUT.
const PipeInformation BulkOut1{UsbdPipeType::Bulk, 0x01, 512, 0};
const PipeInformation BulkOut2{UsbdPipeType::Bulk, 0x02, 512, 0};
const PipeInformation BulkIn1{UsbdPipeType::Bulk, 0x81, 512, 0};
const PipeInformation InterruptIn{UsbdPipeType::Interrupt, 0x83, 64, 1};
const PipeInformation InterruptOut{UsbdPipeType::Interrupt, 0x03, 64, 1};

// Every way the bulk interface fails to open or be read leaves a working HID-only connection
// rather than failing connect.
INSTANTIATE_TEST_SUITE_P(
    Cases, BulkPipe,
    testing::Values(
        BulkCase{"OutFirst", [](FakePlatform&, FakeBulkDevice&) {}, 0x01},
        BulkCase{"OtherTypesArePassedOver",
                 [](FakePlatform&, FakeBulkDevice& b) {
                     // The interrupt pipes are passed over whatever their direction. BulkOut2 is
                     // the first bulk pipe, so 0x02 is chosen even though BulkIn1 follows.
                     b.setPipes({InterruptIn, InterruptOut, BulkOut2, BulkIn1});
                 },
                 0x02},
        BulkCase{"InFirst",
                 [](FakePlatform&, FakeBulkDevice& b) {
                     // The first bulk pipe is IN, so the later BulkOut2 is not taken: only the
                     // first bulk pipe counts.
                     b.setPipes({BulkIn1, BulkOut2});
                 },
                 std::nullopt},
        BulkCase{"NoEndpoints", [](FakePlatform&, FakeBulkDevice& b) { b.setPipes({}); },
                 std::nullopt},
        BulkCase{"OnlyInterruptPipes",
                 [](FakePlatform&, FakeBulkDevice& b) {
                     b.setPipes({InterruptIn, InterruptOut});
                 },
                 std::nullopt},
        BulkCase{"SettingsUnreadable",
                 [](FakePlatform&, FakeBulkDevice& b) { b.failQueryInterfaceSettings(); },
                 std::nullopt},
        BulkCase{"PipeQueryFailsBeforeTheBulkPipe",
                 [](FakePlatform&, FakeBulkDevice& b) {
                     // Querying pipe 0 fails, and no pipe is chosen even though BulkOut1 is the
                     // pipe at index 1.
                     b.setPipes({InterruptIn, BulkOut1});
                     b.failQueryPipe(0);
                 },
                 std::nullopt},
        BulkCase{"MoreEndpointsClaimedThanPipes",
                 [](FakePlatform&, FakeBulkDevice& b) {
                     // The settings claim 3 endpoints while only one interrupt pipe exists, and no
                     // bulk pipe is chosen.
                     b.setPipes({InterruptIn});
                     b.setEndpointCount(3);
                 },
                 std::nullopt},
        BulkCase{"BindingNotInstalled",
                 [](FakePlatform& p, FakeBulkDevice&) { p.setBindingLoadable(false); },
                 std::nullopt},
        BulkCase{"InterfaceDoesNotInitialise",
                 [](FakePlatform&, FakeBulkDevice& b) {
                     // The bulk interface exists but fails to initialise with ERROR_ACCESS_DENIED,
                     // and the pad stays connected over HID.
                     b.failInitialize(Win32::ERROR_ACCESS_DENIED_CODE);
                 },
                 std::nullopt},
        BulkCase{"InterfaceGone", [](FakePlatform&, FakeBulkDevice& b) { b.unplug(); },
                 std::nullopt}),
    CaseName());

// A bulk path the platform does not know is never opened, and the binding library is not loaded
// for it.
TEST_F(UsbInterfaceTest, ABulkPathThatDoesNotExistLeavesHidOnly) {
    connect(L"/dev/bus/usb/001/099:1");
    EXPECT_FALSE(usb.supportsWrite());
    EXPECT_EQ(platform.bindingLoads(), 0U) << "the library is loaded for an open interface only";
}

// A zero length, or a null buffer, returns quietly even though writing is unsupported. A real
// write throws.
TEST_F(UsbInterfaceTest, WithoutABulkPathWriteIsNotSupportedButAnEmptyWriteIsQuiet) {
    connect();
    EXPECT_FALSE(usb.supportsWrite());
    EXPECT_EQ(platform.bindingLoads(), 0U) << "no bulk path, no binding";
    EXPECT_THROW(usb.write(Bytes{1, 2}.data(), 2), Interface::write_not_supported_error);
    EXPECT_NO_THROW(usb.write(Bytes{1, 2}.data(), 0));
    EXPECT_NO_THROW(usb.write(nullptr, 5));
}

// Disconnected, an empty write is still quiet, while a one-byte write throws not_connected_error.
TEST_F(UsbInterfaceTest, AnEmptyWriteIsQuietEvenWhenDisconnected) {
    EXPECT_NO_THROW(usb.write(nullptr, 0));
    EXPECT_THROW(usb.write(Bytes{1}.data(), 1), Interface::not_connected_error);
}

// The binding is made and loaded once, on the first connect that opens a bulk interface. It is
// then reused across a reconnect and across a disconnect.
TEST_F(UsbInterfaceTest, TheBindingIsLoadedOnceAndKeptAcrossReconnects) {
    platform.addBulkDevice(BulkPath);
    connect(BulkPath);
    connect(BulkPath);
    usb.disconnect();
    connect(BulkPath);
    EXPECT_EQ(platform.bindingsMade(), 1U);
    EXPECT_EQ(platform.bindingLoads(), 1U);
    EXPECT_TRUE(usb.supportsWrite());
}

// A failed load is not remembered: the next connect loads again and, once the load succeeds,
// enables writing.
TEST_F(UsbInterfaceTest, AnUnloadableBindingIsTriedAgainAtTheNextConnect) {
    platform.addBulkDevice(BulkPath);
    platform.setBindingLoadable(false);
    connect(BulkPath);
    EXPECT_FALSE(usb.supportsWrite());
    platform.setBindingLoadable(true);
    connect(BulkPath);
    EXPECT_TRUE(usb.supportsWrite());
}

// The bulk device takes only 2 bytes per write, so 2 of 3 bytes delivered is reported as io_error,
// not success.
TEST_F(UsbInterfaceTest, AShortBulkWriteIsAnIoError) {
    const auto bulk = platform.addBulkDevice(BulkPath);
    bulk->limitWrites(2);
    connect(BulkPath);
    EXPECT_THROW(usb.write(Bytes{1, 2, 3}.data(), 3), Interface::io_error);
}

struct WriteFailure {
    const char* name;
    // `status` and `stage` set how and when the write fails. `code` is the Win32 code that the
    // failure carries.
    Platform::TransferStatus status;
    std::uint32_t code;
    Platform::IoStage stage;
    const char* call; // nullptr: the pad's removal
};

class BulkWriteFailure : public UsbInterfaceTest,
                         public testing::WithParamInterface<WriteFailure> {};

// The pipes are BulkOut2 then BulkIn1, so writes go to 0x02. A gone device throws
// device_removed_error and resets nothing. Every other failure throws a system_error for the named
// call and resets pipe 0x02.
TEST_P(BulkWriteFailure, IsRemovalOrTheNamedCallsSystemErrorAfterAPipeReset) {
    const auto bulk = platform.addBulkDevice(BulkPath);
    bulk->setPipes({BulkOut2, BulkIn1});
    bulk->failWrites(GetParam().status, GetParam().code, GetParam().stage);
    connect(BulkPath);
    if (GetParam().call == nullptr) {
        EXPECT_THROW(usb.write(Bytes{1}.data(), 1), Interface::device_removed_error);
        EXPECT_THAT(bulk->resets(), IsEmpty());
        return;
    }
    try {
        usb.write(Bytes{1}.data(), 1);
        FAIL() << "no exception";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code(), win32(GetParam().code));
        // Comparing against a freshly built system_error checks that the message is exactly the
        // call's name combined with the code's text.
        EXPECT_STREQ(failure.what(), std::system_error(failure.code(), GetParam().call).what());
    }
    EXPECT_THAT(bulk->resets(), ElementsAre(0x02)) << "the pipe written to is reset";
}

using Platform::IoStage;
using Platform::TransferStatus;
// A failure at submission is blamed on WinUsb_WritePipe and one at completion on
// GetOverlappedResult. deviceGone counts as removal at either stage.
INSTANTIATE_TEST_SUITE_P(
    Cases, BulkWriteFailure,
    testing::Values(WriteFailure{"DeviceGoneWhileWriting", TransferStatus::deviceGone, 31,
                                 IoStage::completion, nullptr},
                    WriteFailure{"DeviceGoneBeforeTheWrite", TransferStatus::deviceGone, 31,
                                 IoStage::submit, nullptr},
                    WriteFailure{"Stalled", TransferStatus::stalled, 23, IoStage::completion,
                                 "GetOverlappedResult"},
                    WriteFailure{"RefusedAtSubmission", TransferStatus::failed, 1117,
                                 IoStage::submit, "WinUsb_WritePipe"},
                    WriteFailure{"Aborted", TransferStatus::stopped, 995, IoStage::completion,
                                 "GetOverlappedResult"}),
    CaseName());

// A pad that stops taking data holds a write no longer than its bytes need at the slowest
// rate a pad moves them, plus a second; what ran out of time is a timeout, not a failed call.
TEST_F(UsbInterfaceTest, AWriteThePadDoesNotTakeIsATimeoutWithinItsBound) {
    const auto bulk = platform.addBulkDevice(BulkPath);
    connect(BulkPath);
    bulk->stallWrites(true);
    const Bytes picture(20'000, 0x5A);
    const auto start = std::chrono::steady_clock::now();
    // The 20 000-byte write must end in timeout_error, not a system_error naming a call.
    EXPECT_THROW(usb.write(picture.data(), static_cast<std::uint32_t>(picture.size())),
                 Interface::timeout_error);
    const auto took = std::chrono::steady_clock::now() - start;
    // 1200 ms is one second plus 200 ms for 20 000 bytes, so the slowest rate allowed for is 100
    // bytes per ms. The value is read from what the interface passed to the bulk device. The
    // elapsed time only has to stay under 2000 ms, and pipe 0x01 is reset.
    EXPECT_THAT(bulk->writeTimeouts(), ElementsAre(std::chrono::milliseconds(1200)));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    EXPECT_THAT(bulk->resets(), ElementsAre(0x01));

    // Once the pad takes data again, the same pipe carries the whole picture.
    bulk->stallWrites(false);
    EXPECT_NO_THROW(usb.write(picture.data(), static_cast<std::uint32_t>(picture.size())));
}

// A pad that refuses an image halts its pipe; without the reset every later image would
// fail as well.
TEST_F(UsbInterfaceTest, AStalledWriteFailsAndTheNextImageGoesThrough) {
    const auto bulk = platform.addBulkDevice(BulkPath);
    connect(BulkPath);
    // The halted pipe fails the next write with ERROR_CRC. The following write lands on 0x01 and
    // is the only one recorded as written.
    bulk->haltPipe(0x01);
    try {
        usb.write(Bytes{1, 2}.data(), 2);
        FAIL() << "no exception";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code(), win32(Win32::ERROR_CRC_CODE));
    }
    usb.write(Bytes{3, 4}.data(), 2);
    EXPECT_THAT(bulk->writes(), ElementsAre(FakeBulkDevice::Write{0x01, {3, 4}}));
}

// ---- feature reports -----------------------------------------------------------------

TEST_F(UsbInterfaceTest, GetAndSetPassTheCallersBufferThrough) {
    connect();
    // The callback sees the caller's buffer with the id already in byte 0 and writes id + i into
    // each later byte. This shows that get hands the same buffer and length through.
    hid->onGetFeature([](std::uint8_t* buffer, std::size_t length) {
        for (std::size_t i = 1; i < length; ++i) {
            buffer[i] = static_cast<std::uint8_t>(buffer[0] + i);
        }
        return std::error_code();
    });
    Bytes report{0x10, 0, 0, 0};
    usb.get(report.data(), 4);
    EXPECT_THAT(report, ElementsAre(0x10, 0x11, 0x12, 0x13));

    // set passes each buffer through unchanged, including a one-byte report holding only its id.
    usb.set(Bytes{0x20, 1, 2}.data(), 3);
    usb.set(Bytes{0x21}.data(), 1);
    EXPECT_THAT(hid->featureSets(), ElementsAre(Bytes{0x20, 1, 2}, Bytes{0x21}));
}

// The pad answered, but with less than the report: the rest of the buffer would be stale.
TEST_F(UsbInterfaceTest, AShortFeatureAnswerFailsTheGet) {
    connect();
    hid->setFeatureReport({0x30, 1, 2});
    // The pad's report 0x30 is 3 bytes but the caller asks for 5. get throws ERROR_GEN_FAILURE
    // naming HidD_GetFeature, and a request for exactly 3 bytes then succeeds.
    Bytes report{0x30, 0, 0, 0, 0};
    try {
        usb.get(report.data(), 5);
        FAIL() << "no exception";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code(), win32(Win32::ERROR_GEN_FAILURE_CODE));
        EXPECT_THAT(failure.what(), HasSubstr("HidD_GetFeature"));
    }
    Bytes whole{0x30, 0, 0};
    usb.get(whole.data(), 3);
    EXPECT_THAT(whole, ElementsAre(0x30, 1, 2));
}

// The HID call's name appears in what(). A get for an id the pad has no report for fails with
// ERROR_INVALID_PARAMETER, and the set is scripted to fail with ERROR_GEN_FAILURE.
TEST_F(UsbInterfaceTest, FeatureFailuresNameTheCall) {
    connect();
    hid->onSetFeature(
        [](std::uint8_t*, std::size_t) { return win32(Win32::ERROR_GEN_FAILURE_CODE); });
    Bytes report{0x99, 0};
    try {
        usb.get(report.data(), 2); // no such report in the table
        FAIL() << "no exception";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code(), win32(Win32::ERROR_INVALID_PARAMETER_CODE));
        EXPECT_THAT(failure.what(), HasSubstr("HidD_GetFeature"));
    }
    try {
        usb.set(report.data(), 2);
        FAIL() << "no exception";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code(), win32(Win32::ERROR_GEN_FAILURE_CODE));
        EXPECT_THAT(failure.what(), HasSubstr("HidD_SetFeature"));
    }
}

// ---- giving up on a pad that does not answer -------------------------------------------

std::error_code featureFailure(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::system_error& failure) {
        return failure.code();
    }
    return {};
}

// A get or set the pad does not answer, and every one after it, ends on abort() from another
// thread: at once rather than after the pad's 5 s, and without reaching the pad.
TEST_F(UsbInterfaceTest, AbortEndsAnUnansweredRequestAndRefusesLaterOnesUntilTheNextConnect) {
    connect();
    // The pad stops answering feature requests. Without abort, the get would last until the pad's
    // own 5 s limit.
    hid->silence();
    Bytes report{0x08, 0, 0};
    const auto started = std::chrono::steady_clock::now();
    // The 100 ms sleep lets the get start first, so abort() runs from this second thread while the
    // test thread is blocked inside get.
    std::thread giveUp([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the get is under way
        usb.abort();
    });
    const auto first = featureFailure([&] { usb.get(report.data(), 3); });
    giveUp.join();
    EXPECT_EQ(first, win32(Win32::ERROR_OPERATION_ABORTED_CODE));
    // 3 s lies between the abort at about 100 ms and the pad's 5 s, so staying under it shows the
    // get ended on abort.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3))
        << "the get waited for the pad's own limit";

    const std::vector<std::pair<const char*, std::function<void()>>> later{
        {"get",
         [&] {
             usb.get(report.data(), 3);
         }},
        {"set",
         [&] {
             usb.set(Bytes{0x20, 1}.data(), 2);
         }},
    };
    // After the abort, each later get and set fails at once with the same code. featureSets stays
    // empty, so the set never reached the pad.
    for (const auto& [name, call] : later) {
        SCOPED_TRACE(name);
        const auto at = std::chrono::steady_clock::now();
        EXPECT_EQ(featureFailure(call), win32(Win32::ERROR_OPERATION_ABORTED_CODE));
        EXPECT_LT(std::chrono::steady_clock::now() - at, std::chrono::seconds(3));
    }
    EXPECT_THAT(hid->featureSets(), IsEmpty());

    // The next connect is no longer given up on.
    hid->silence(false);
    hid->setFeatureReport({0x08, 7, 7});
    connect();
    EXPECT_EQ(featureFailure([&] { usb.get(report.data(), 3); }), std::error_code());
    EXPECT_THAT(report, ElementsAre(0x08, 7, 7));
}

// Feature calls and getProductId throw not_connected_error both before any connect and after
// disconnect. device_removed_error is kept for a pad that left.
TEST_F(UsbInterfaceTest, DeviceCallsNeedAConnection) {
    Bytes report{1, 0};
    EXPECT_THROW(usb.get(report.data(), 2), Interface::not_connected_error);
    EXPECT_THROW(usb.set(report.data(), 2), Interface::not_connected_error);
    EXPECT_THROW(usb.getProductId(), Interface::not_connected_error);
    connect();
    usb.disconnect();
    EXPECT_THROW(usb.get(report.data(), 2), Interface::not_connected_error);
}

TEST_F(UsbInterfaceTest, ReportCountLengthsComeFromTheFeatureCapsAfresh) {
    // The length is the count plus one. Id 3 appears with 7 and then 9 and ends as 10, id 5 with 0
    // gives 1, and id 0xFF with 255 gives 256. Every other slot, including those pre-filled with
    // 77, must become 0.
    hid->setValueCaps(HidReportKind::feature, {{3, 7}, {5, 0}, {3, 9}, {0xFF, 255}});
    connect();
    ReportLengths lengths;
    lengths.fill(77);
    EXPECT_TRUE(usb.getReportCountLengths(lengths));
    for (std::size_t id = 0; id < lengths.size(); ++id) {
        const std::uint16_t expected = id == 3 ? 10 : id == 5 ? 1 : id == 0xFF ? 256 : 0;
        EXPECT_EQ(lengths[id], expected) << id;
    }
    // The caps are read again on each call: changing them without reconnecting gives id 4 the
    // length 2 and clears id 3.
    hid->setValueCaps(HidReportKind::feature, {{4, 1}});
    EXPECT_TRUE(usb.getReportCountLengths(lengths));
    EXPECT_EQ(lengths[3], 0);
    EXPECT_EQ(lengths[4], 2);
}

// Disconnected, the table is zeroed before the throw, so all 256 slots read 0 afterwards.
TEST_F(UsbInterfaceTest, ReportCountLengthsWhenDisconnectedZeroTheTableThenThrow) {
    ReportLengths lengths;
    lengths.fill(77);
    EXPECT_THROW(usb.getReportCountLengths(lengths), Interface::not_connected_error);
    EXPECT_EQ(std::count(lengths.begin(), lengths.end(), 0), 256);
}

// connect still succeeds with the feature caps failing. getReportCountLengths then throws a
// system_error in the NTSTATUS category.
TEST_F(UsbInterfaceTest, ReportCountLengthsParserFailureIsAnNtstatusError) {
    hid->failValueCaps(HidReportKind::feature, 0xC0110001);
    connect();
    ReportLengths lengths{};
    try {
        usb.getReportCountLengths(lengths);
        FAIL() << "no exception";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code().category(), Win32::NTSTATUS_category());
    }
}

// ---- the reader ----------------------------------------------------------------------

TEST_F(UsbInterfaceTest, AReadHoldingTwoReportsGivesTwoEntriesAtTheLongestReportStride) {
    // The 20-byte read holds report 1 (5 bytes) at offset 0 and report 2 (10 bytes) at offset 10,
    // since the stride is the longest input report, 10. Each entry holds only its own report's
    // length, so the 0xEE filler at 5..9 is not delivered.
    auto queue = usb.interfaceQueue();
    connect();
    Bytes chunk(20, 0xEE);
    const Bytes first = sequence(1, 5, 0x10);
    const Bytes second = sequence(2, 10, 0x20);
    std::copy(first.begin(), first.end(), chunk.begin());
    std::copy(second.begin(), second.end(), chunk.begin() + 10);
    hid->queueRead(chunk);

    EXPECT_EQ(pop(queue), first);
    EXPECT_EQ(pop(queue), second);
}

struct SplitCase {
    const char* name;
    Bytes chunk;
};

class ReadsThatDeliverNothing : public UsbInterfaceTest,
                                public testing::WithParamInterface<SplitCase> {};

// Each chunk yields no report. The marker read queued after it must be the first thing popped,
// showing the reader went on to the next read.
TEST_P(ReadsThatDeliverNothing, AreFollowedByTheNextReadsReports) {
    auto queue = usb.interfaceQueue();
    connect();
    hid->queueRead(GetParam().chunk);
    const Bytes marker = sequence(1, 5, 0x40);
    hid->queueRead(marker);
    EXPECT_EQ(pop(queue), marker);
}

// UnknownFirstId starts with id 7, which is no input report, and nothing is delivered even though
// a whole report 1 sits at offset 10. ZeroId has id 0, TruncatedReport is report 2 with 9 of its
// 10 bytes, and Empty has no bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadsThatDeliverNothing,
    testing::Values(SplitCase{"UnknownFirstId", Bytes{7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 0, 0, 0, 0}},
                    SplitCase{"ZeroId", Bytes(10, 0)},
                    SplitCase{"TruncatedReport", sequence(2, 9, 0)}, SplitCase{"Empty", Bytes{}}),
    CaseName());

// Report 1 plus filler fills the first 10-byte stride. Report 2 then starts at offset 10 with only
// 6 of its 10 bytes, so it is dropped while report 1 is still delivered, and the marker follows.
TEST_F(UsbInterfaceTest, AReportCutShortAtTheEndOfAReadIsDropped) {
    auto queue = usb.interfaceQueue();
    connect();
    Bytes chunk = sequence(1, 5, 0x10);
    chunk.resize(10, 0xEE);
    const Bytes cut = sequence(2, 6, 0x20); // report 2 needs 10 bytes
    chunk.insert(chunk.end(), cut.begin(), cut.end());
    hid->queueRead(chunk);
    const Bytes marker = sequence(1, 5, 0x40);
    hid->queueRead(marker);
    EXPECT_EQ(pop(queue), sequence(1, 5, 0x10));
    EXPECT_EQ(pop(queue), marker);
}

TEST_F(UsbInterfaceTest, AFullReadBufferIsSplitWhole) {
    auto queue = usb.interfaceQueue();
    connect();
    // The chunk is 4196 bytes, with a report 1 every 10 bytes whose byte 1 holds its index,
    // wrapping past 255 just as the check below does. Offset 4090 + 5 = 4095 fits within the
    // 4096-byte read, but the report at 4100 does not.
    Bytes chunk(4096 + 100, 0);
    for (std::size_t offset = 0; offset + 5 <= chunk.size(); offset += 10) {
        chunk[offset] = 1;
        chunk[offset + 1] = static_cast<std::uint8_t>(offset / 10);
    }
    hid->queueRead(chunk);
    // The 4096-byte read holds 410 reports of 5 bytes at stride 10, the last at 4090.
    for (std::size_t index = 0; index < 410; ++index) {
        const Report report = pop(queue);
        ASSERT_EQ(report.size(), 5U);
        EXPECT_EQ(report[1], static_cast<std::uint8_t>(index));
    }
    const Bytes marker = sequence(2, 10, 0x40);
    hid->queueRead(marker);
    EXPECT_EQ(pop(queue), marker) << "nothing beyond the read buffer is delivered";
}

// Both queues subscribed before connect get device_removed_error once. After that, wait_pop
// returns false, and feature calls throw device_removed_error rather than not_connected_error.
TEST_F(UsbInterfaceTest, UnpluggingDeliversDeviceRemovedAndLaterCallsThrow) {
    auto first = usb.interfaceQueue();
    auto second = usb.interfaceQueue();
    connect();
    hid->unplug();
    Report report;
    EXPECT_THROW(first.wait_pop(report), Interface::device_removed_error);
    EXPECT_THROW(second.wait_pop(report), Interface::device_removed_error);
    EXPECT_FALSE(usb.isConnected()) << "the reader saw the pad leave";
    EXPECT_FALSE(first.wait_pop(report)) << "nothing more can come";
    Bytes feature{1, 0};
    EXPECT_THROW(usb.get(feature.data(), 2), Interface::device_removed_error);
    EXPECT_THROW(usb.set(feature.data(), 2), Interface::device_removed_error);
}

// The read that failed to start is ReadFile's failure; one that failed on its way, the wait's.
TEST_F(UsbInterfaceTest, AnotherReadFailureReachesSubscribersNamingTheStageThatFailed) {
    // Each pass takes a fresh queue and reconnects. A failure at submit is named ReadFile and one
    // at completion GetOverlappedResult, and both carry the Win32 code.
    for (const auto& [stage, call] :
         {std::pair{Platform::IoStage::submit, "ReadFile"},
          std::pair{Platform::IoStage::completion, "GetOverlappedResult"}}) {
        auto queue = usb.interfaceQueue();
        connect();
        hid->queueReadFailure(Win32::ERROR_GEN_FAILURE_CODE, stage);
        Report report;
        try {
            queue.wait_pop(report);
            ADD_FAILURE() << call << ": no exception";
        } catch (const std::system_error& failure) {
            EXPECT_EQ(failure.code(), win32(Win32::ERROR_GEN_FAILURE_CODE));
            EXPECT_STREQ(failure.what(), std::system_error(failure.code(), call).what());
        }
    }
}

TEST_F(UsbInterfaceTest, AReconnectClearsWhatTheEarlierReaderLeft) {
    auto queue = usb.interfaceQueue();
    // Subscribed second: once it holds the removal, so does `queue`.
    auto probe = usb.interfaceQueue();
    connect();
    hid->unplug();
    Report report;
    ASSERT_THROW(probe.wait_pop(report), Interface::device_removed_error);

    // Registers a new pad at the same path, with only report 1 as input.
    hid = platform.addHidDevice(HidPath, {KivVendorId, 0x00A3, 0x0100}); // plugged in again
    hid->setValueCaps(HidReportKind::input, {{1, 4}});
    connect();
    const Bytes fresh = sequence(1, 5, 0);
    hid->queueRead(fresh);
    // queue still held the removal from the earlier reader, so popping the fresh report shows the
    // reconnect cleared it.
    EXPECT_EQ(pop(queue), fresh);
}

// A disconnect with nothing open, and a second disconnect in a row, both do nothing and throw
// nothing.
TEST_F(UsbInterfaceTest, DisconnectIsHarmlessWhenNeverConnectedAndTwice) {
    EXPECT_NO_THROW(usb.disconnect());
    connect();
    EXPECT_NO_THROW(usb.disconnect());
    EXPECT_NO_THROW(usb.disconnect());
    EXPECT_FALSE(usb.isConnected());
    EXPECT_EQ(hid->openHandles(), 0U);
}

TEST_F(UsbInterfaceTest, DisconnectReleasesEverythingAndStopsDelivery) {
    const auto bulk = platform.addBulkDevice(BulkPath);
    auto queue = usb.interfaceQueue();
    connect(BulkPath);
    usb.disconnect();
    EXPECT_FALSE(usb.isConnected());
    EXPECT_FALSE(usb.supportsWrite());
    EXPECT_EQ(hid->openHandles(), 0U);
    EXPECT_EQ(bulk->openInterfaces(), 0U);
    // A read queued on the pad after disconnect is not delivered: wait_pop_until reports closed
    // rather than a report or a timeout.
    hid->queueRead(sequence(1, 5, 0));
    Report report;
    EXPECT_EQ(queue.wait_pop_until(report, std::chrono::steady_clock::now() +
                                               std::chrono::milliseconds(50)),
              pop_status::closed);
}

// Whatever ends the connection, no consumer is left waiting: a removal is handed out first.
TEST(UsbInterfaceWaiters, EveryWaiterWakesWhenTheConnectionEnds) {
    // Each case builds its own platform and interface, so destruction can be tested by resetting
    // the unique_ptr. Every outcome QueueWaiters records must equal the case's string, and a
    // removal shows as device_removed_error followed by closed.
    const struct {
        const char* name;
        std::function<void(std::unique_ptr<UsbInterface>&, FakeHidDevice&)> end;
        const char* outcome;
    } cases[] = {
        {"disconnect", [](auto& usb, FakeHidDevice&) { usb->disconnect(); }, "closed"},
        {"destruction", [](auto& usb, FakeHidDevice&) { usb.reset(); }, "closed"},
        {"removal", [](auto&, FakeHidDevice& hid) { hid.unplug(); },
         "device_removed_error, closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatform platform;
        const auto hid = platform.addHidDevice(HidPath, {KivVendorId, 0x00A3, 0x0100});
        hid->setValueCaps(HidReportKind::input, {{1, 4}});
        auto usb = std::make_unique<UsbInterface>(platform);
        // An empty error_code converts to false, so ASSERT_FALSE requires a successful connect.
        ASSERT_FALSE(usb->connect({KivVendorId, 0x00A3, 0x0100, HidPath, {}, PadNode}, true));
        Tabrix::Testing::QueueWaiters waiters(*usb);
        // Marks the point just before the connection ends, so that each outcome the waiters record
        // afterwards is checked against the case's string.
        waiters.markEvent();
        c.end(usb, *hid);
        EXPECT_THAT(waiters.outcomes(), testing::Each(std::string(c.outcome)));
    }
}

// Resetting the unique_ptr of a connected interface must close the HID handle and the bulk
// interface and leave no binding alive, while the test still holds a queue taken from it.
TEST(UsbInterfaceLifetime, DestroyingAConnectedInterfaceReleasesHandleBeforeBinding) {
    FakePlatform platform;
    const auto hid = platform.addHidDevice(HidPath, {KivVendorId, 0x00A3, 0x0100});
    const auto bulk = platform.addBulkDevice(BulkPath);
    hid->setValueCaps(HidReportKind::input, {{1, 4}});
    auto usb = std::make_unique<UsbInterface>(platform);
    auto queue = usb->interfaceQueue();
    ASSERT_EQ(usb->connect({KivVendorId, 0x00A3, 0x0100, HidPath, BulkPath, PadNode}, true),
              std::error_code());
    ASSERT_TRUE(usb->supportsWrite());
    usb.reset();
    EXPECT_EQ(hid->openHandles(), 0U);
    EXPECT_EQ(bulk->openInterfaces(), 0U);
    EXPECT_EQ(platform.bindingsAlive(), 0U);
}

// Feature calls from the owner while the reader delivers: the thread checker's case.
TEST_F(UsbInterfaceTest, FeatureCallsRunWhileTheReaderDelivers) {
    // The owner thread runs 300 rounds of get, set and state queries while the test thread queues
    // 300 reads. Reports must still pop in the order they were queued, and every set must reach
    // the pad.
    auto queue = usb.interfaceQueue();
    hid->setFeatureReport({3, 0xAB});
    connect();
    constexpr int Reports = 300;
    std::thread owner([this] {
        for (int i = 0; i < Reports; ++i) {
            Bytes feature{3, 0};
            usb.get(feature.data(), 2);
            usb.set(feature.data(), 2);
            static_cast<void>(usb.isConnected());
            static_cast<void>(usb.supportsWrite());
        }
    });
    for (int i = 0; i < Reports; ++i) {
        // Each report's bytes are derived from i, so the order is checked by comparing values in
        // sequence.
        hid->queueRead(sequence(1, 5, static_cast<std::uint8_t>(i)));
    }
    for (int i = 0; i < Reports; ++i) {
        ASSERT_EQ(pop(queue), sequence(1, 5, static_cast<std::uint8_t>(i)));
    }
    owner.join();
    EXPECT_EQ(hid->featureSets().size(), static_cast<std::size_t>(Reports));
}

TEST_F(UsbInterfaceTest, StateQueriesFromAnotherThreadDuringConnectAndDisconnect) {
    std::atomic<bool> done{false};
    // The watcher polls isConnected and supportsWrite while the test thread connects with a bulk
    // pipe and disconnects 20 times. `done` is atomic, so the loop is sure to see the stop.
    std::thread watcher([&] {
        while (!done) {
            static_cast<void>(usb.isConnected());
            static_cast<void>(usb.supportsWrite());
        }
    });
    platform.addBulkDevice(BulkPath);
    for (int i = 0; i < 20; ++i) {
        connect(BulkPath);
        usb.disconnect();
    }
    done = true;
    watcher.join();
    EXPECT_FALSE(usb.isConnected());
}

} // namespace
