/*
 * Checks WinusbDll, which loads a libusb-style shared library by path at run time and offers
 * Win32-style USB pipes whose failures come back as Win32 error codes. Opening takes two steps:
 * open on the interface's sysfs path, then initialize into a pipe object, which keeps its binding,
 * and so the library and its context, alive. Most tests load KIV_FAKE_LIBUSB, reach its state
 * through the exported kiv_fake_libusb_state, and arrange results and read recorded calls under
 * that state's mutex, while SysfsTree lays out a composite pad on disk. The last group drives
 * UsbInterface's bulk writes through a FakePlatform whose binding loads the same library.
 */
#include "sdk/usb/UsbInterface.h"
#include "tests/platform/fakelibusb/FakeLibusb.h"
#include "tests/support/fakeplatform/FakePlatform.h"
#include "tests/support/sysfstree/SysfsTree.h"
#include "utility/cpp/Win32Error.h"
#include "utility/cpp/WinusbDll.h"

#include <gtest/gtest.h>

#include <type_traits>

#include <dlfcn.h>
#include <fstream>
#include <functional>
#include <thread>

namespace {

// Time enough for any write these tests make.
constexpr std::chrono::milliseconds writeLimit{10'000};

using namespace Tabrix::Platform;
using Tabrix::Testing::Bytes;
using Tabrix::Testing::FakeLibusbState;
using Tabrix::Testing::SysfsTree;
using Tabrix::Win32::WinusbDll;

const Guid BulkClass{0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};

// RTLD_NOLOAD returns a handle only if the library is already resident and loads nothing; the
// dlclose gives back the reference that successful dlopen took.
bool libraryIsLoaded(const char* path) {
    void* module = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) {
        return false;
    }
    ::dlclose(module);
    return true;
}

int win32Value(const std::error_code& error) {
    // A code from any other category fails here, so a number that only happens to equal the
    // expected Win32 code does not pass; an empty code yields 0.
    EXPECT_TRUE(!error || &error.category() == &Tabrix::Win32::win32api_category());
    return error.value();
}

// Both steps, as a transport takes them: the interface file, then its pipes.
std::error_code openPipes(UsbBinding& binding, const std::wstring& path,
                          std::unique_ptr<UsbPipeInterface>& out) {
    std::unique_ptr<UsbInterfaceFile> file;
    // On failure out is left untouched; initialize takes ownership of the opened file.
    if (const auto error = binding.open(path, true, file)) {
        return error;
    }
    return binding.initialize(std::move(file), out);
}

// The interface file opens without the library; its pipes need it.
TEST(WinusbDllLoad, AMissingLibraryLeavesTheBindingUnloaded) {
    auto binding = WinusbDll::create("libkiv-no-such-usb-library.so.0");
    EXPECT_FALSE(binding->isLoaded());
    EXPECT_FALSE(binding->load());
    EXPECT_FALSE(binding->isLoaded());
    EXPECT_EQ(binding->functions().libusb_init, nullptr);
    SysfsTree tree;
    const auto pad = tree.addCompositePad(0x00A1, BulkClass);
    std::unique_ptr<UsbInterfaceFile> file;
    // The interface file opens even though the library never loaded, while initialize then fails
    // and leaves pipes null.
    ASSERT_FALSE(binding->open(pad.taggedPath(), true, file));
    ASSERT_NE(file, nullptr);
    std::unique_ptr<UsbPipeInterface> pipes;
    EXPECT_EQ(win32Value(binding->initialize(std::move(file), pipes)), 50);
    EXPECT_EQ(pipes, nullptr);
}

TEST(WinusbDllLoad, ALibraryLackingOneFunctionIsNotUsedAndIsUnloaded) {
    // Checked first so that the check after load shows the binding unloaded the library and not
    // that it was never loaded.
    ASSERT_FALSE(libraryIsLoaded(KIV_FAKE_LIBUSB_PARTIAL));
    auto binding = WinusbDll::create(KIV_FAKE_LIBUSB_PARTIAL);
    EXPECT_FALSE(binding->load());
    EXPECT_FALSE(binding->isLoaded());
    // Functions the library does have are dropped too: one missing function leaves every pointer
    // null.
    EXPECT_EQ(binding->functions().libusb_init, nullptr);
    EXPECT_EQ(binding->functions().libusb_submit_transfer, nullptr);
    EXPECT_FALSE(libraryIsLoaded(KIV_FAKE_LIBUSB_PARTIAL));
    EXPECT_FALSE(binding->load()); // a retry fails the same way
}

// Debian's libusb, as the programs use it: it loads; without usbfs nothing opens.
TEST(WinusbDllLoad, TheSystemLibraryLoads) {
    auto binding = WinusbDll::create();
    if (!binding->load()) {
        GTEST_SKIP() << WinusbDll::DefaultLibrary << " is not installed";
    }
    EXPECT_NE(binding->context(), nullptr);
    std::unique_ptr<UsbPipeInterface> pipes;
    EXPECT_EQ(win32Value(openPipes(*binding, L"/nonexistent/sys/devices/1-1:1.1", pipes)), 2);
    SysfsTree tree;
    const auto pad = tree.addCompositePad(0x00A1, BulkClass);
    // A regular file in the device node's place is no USB device.
    EXPECT_TRUE(openPipes(*binding, pad.taggedPath(), pipes));
    EXPECT_EQ(pipes, nullptr);
}

// The stand-in library, opened by the test to reach its state.
class FakeLibusbTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests read the counts the binding's calls leave in this state, which needs both to
        // use the one loaded copy of the library.
        module_ = ::dlopen(KIV_FAKE_LIBUSB, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr) << ::dlerror();
        auto* stateOf =
            reinterpret_cast<FakeLibusbState* (*)()>(::dlsym(module_, "kiv_fake_libusb_state"));
        ASSERT_NE(stateOf, nullptr);
        fake = stateOf();
        // Clears whatever an earlier test or load left in the state.
        fake->reset();
    }
    void TearDown() override {
        if (module_ != nullptr) {
            ::dlclose(module_);
        }
    }

    // Copies the member under the state's mutex, so the test sees a consistent value while the
    // library's own calls may change it; later changes do not show in the copy.
    template <typename T> T locked(T FakeLibusbState::*member) {
        const std::lock_guard lock(fake->mutex);
        return fake->*member;
    }
    void arrange(const std::function<void(FakeLibusbState&)>& change) {
        const std::lock_guard lock(fake->mutex);
        change(*fake);
    }

    void* module_ = nullptr;
    FakeLibusbState* fake = nullptr;
    SysfsTree tree;
    // Declared after tree on purpose: members initialise in declaration order and pad is built
    // from tree.
    Tabrix::Testing::AddedUsbDevice pad = tree.addCompositePad(0x00A1, BulkClass);
};

class WinusbDllTest : public FakeLibusbTest {
protected:
    void SetUp() override {
        FakeLibusbTest::SetUp();
        binding = WinusbDll::create(KIV_FAKE_LIBUSB);
        ASSERT_TRUE(binding->load());
    }
    void TearDown() override {
        // Pipes go first, as they hold the binding, and the module is closed only after both have
        // released their handles.
        pipes.reset();
        binding.reset();
        FakeLibusbTest::TearDown();
    }

    std::error_code open() { return openPipes(*binding, pad.taggedPath(), pipes); }

    std::shared_ptr<WinusbDll> binding;
    std::unique_ptr<UsbPipeInterface> pipes;
};

TEST_F(WinusbDllTest, LoadsOnceAndMakesOneContext) {
    EXPECT_TRUE(binding->isLoaded());
    // A second load returns true without another init, and dropping the last reference exits the
    // context exactly once.
    EXPECT_TRUE(binding->load());
    EXPECT_EQ(locked(&FakeLibusbState::initCalls), 1);
    binding.reset();
    EXPECT_EQ(locked(&FakeLibusbState::exitCalls), 1);
}

TEST_F(WinusbDllTest, InitializeClaimsTheInterfaceOfThePath) {
    ASSERT_FALSE(open());
    ASSERT_NE(pipes, nullptr);
    // The tagged path names interface 1, which is the one claimed and later released.
    EXPECT_EQ(locked(&FakeLibusbState::claimed), std::vector<int>{1});

    UsbInterfaceDescriptor descriptor;
    ASSERT_TRUE(pipes->queryInterfaceSettings(0, descriptor));
    EXPECT_EQ(descriptor.bInterfaceNumber, 1);
    EXPECT_EQ(descriptor.bInterfaceClass, 0xFF);
    EXPECT_EQ(descriptor.bNumEndpoints, 2);
    // Only alternate setting 0 exists; its pipes are 0x01 and 0x82, and indexes past them fail.
    EXPECT_FALSE(pipes->queryInterfaceSettings(1, descriptor));

    PipeInformation pipe;
    ASSERT_TRUE(pipes->queryPipe(0, 0, pipe));
    EXPECT_EQ(pipe.PipeType, UsbdPipeType::Bulk);
    EXPECT_EQ(pipe.PipeId, 0x01);
    EXPECT_EQ(pipe.MaximumPacketSize, 512);
    ASSERT_TRUE(pipes->queryPipe(0, 1, pipe));
    EXPECT_EQ(pipe.PipeId, 0x82);
    EXPECT_FALSE(pipes->queryPipe(0, 2, pipe));
    EXPECT_FALSE(pipes->queryPipe(1, 0, pipe));

    pipes.reset();
    EXPECT_EQ(locked(&FakeLibusbState::released), std::vector<int>{1});
    EXPECT_EQ(locked(&FakeLibusbState::openHandles), 0);
}

TEST_F(WinusbDllTest, InitializeFailuresAreWin32Codes) {
    const struct {
        const char* what;
        std::function<void(FakeLibusbState&)> arrange;
        std::wstring path;
        int expected;
    } cases[] = {
        {"interface held elsewhere", [](auto& s) { s.claimResult = LIBUSB_ERROR_BUSY; },
         pad.taggedPath(), 32},
        {"no access", [](auto& s) { s.wrapResult = LIBUSB_ERROR_ACCESS; }, pad.taggedPath(), 5},
        {"interface not in the configuration", [](auto& s) { s.interfaces.pop_back(); },
         pad.taggedPath(), 2},
        {"device gone", [](auto& s) { s.unplugged = true; }, pad.taggedPath(), 31},
        {"no such interface directory", [](auto&) {}, pad.taggedPath() + L"9", 2},
        {"a path outside sysfs", [](auto&) {}, L"/dev/bus/usb/001/002", 2},
    };
    // Each case starts from a reset state and must leave no handle open, so a failed initialize
    // closes whatever it had opened.
    for (const auto& entry : cases) {
        fake->reset();
        {
            const std::lock_guard lock(fake->mutex);
            entry.arrange(*fake);
        }
        EXPECT_EQ(win32Value(openPipes(*binding, entry.path, pipes)), entry.expected) << entry.what;
        EXPECT_EQ(pipes, nullptr) << entry.what;
        EXPECT_EQ(locked(&FakeLibusbState::openHandles), 0) << entry.what;
    }
    // The device node itself missing.
    std::filesystem::remove(tree.root() / "dev/bus/usb/001/002");
    // With the device node removed, opening fails with 2 even though the interface directory is
    // present.
    EXPECT_EQ(win32Value(open()), 2);
}

// Pipes share ownership of their binding, so a binding that no shared pointer owns must not
// exist: only `create` makes one.
static_assert(!std::is_constructible_v<WinusbDll, std::string>);
static_assert(!std::is_default_constructible_v<WinusbDll>);

TEST_F(WinusbDllTest, ABindingIsAlwaysSharedSoItsPipesCanKeepItAlive) {
    const auto made = WinusbDll::create(KIV_FAKE_LIBUSB);
    // create hands back the sole owner, and shared_from_this works because the object was made
    // under a shared pointer.
    EXPECT_EQ(made.use_count(), 1);
    EXPECT_EQ(made->shared_from_this(), made);
}

TEST_F(WinusbDllTest, WritesAndReadsMoveWholeBuffers) {
    ASSERT_FALSE(open());
    const Bytes image(3000, 0x5A);
    // 3000 bytes go in one call and arrive as one recorded write holding the whole image.
    const auto written = pipes->writePipe(0x01, image.data(), image.size(), writeLimit);
    EXPECT_FALSE(written.error);
    EXPECT_EQ(written.status, TransferStatus::completed);
    EXPECT_EQ(written.transferred, image.size());
    const auto writes = locked(&FakeLibusbState::writes);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].first, 0x01);
    EXPECT_EQ(writes[0].second, image);

    fake->push(0x82, {1, 2, 3, 4, 5});
    Bytes buffer(64);
    StopEvent stop;
    // Five queued bytes fill only the first five of 64: a short read is a success with its real
    // length.
    const auto read = pipes->readPipe(0x82, buffer.data(), buffer.size(), &stop);
    EXPECT_FALSE(read.error);
    ASSERT_EQ(read.transferred, 5u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 5), (Bytes{1, 2, 3, 4, 5}));
}

TEST_F(WinusbDllTest, AStopSetBeforeAReadEndsItWithoutATransfer) {
    ASSERT_FALSE(open());
    fake->push(0x82, {1});
    StopEvent stop;
    stop.set();
    Bytes buffer(16);
    // The stop is seen before submission, so the waiting byte is never read and nothing is
    // submitted.
    const auto read = pipes->readPipe(0x82, buffer.data(), buffer.size(), &stop);
    EXPECT_EQ(read.status, TransferStatus::stopped);
    EXPECT_EQ(win32Value(read.error), 995);
    EXPECT_EQ(locked(&FakeLibusbState::submitted), 0u);
}

TEST_F(WinusbDllTest, AStopOrAnAbortEndsAWaitingRead) {
    ASSERT_FALSE(open());
    for (const bool byAbort : {false, true}) {
        StopEvent stop;
        Bytes buffer(16);
        TransferResult read;
        std::thread reader(
            [&] { read = pipes->readPipe(0x82, buffer.data(), buffer.size(), &stop); });
        // Waiting until the read is submitted makes the stop or abort cancel a transfer under way,
        // not the case tested before this one.
        fake->waitForPending(1);
        if (byAbort) {
            EXPECT_EQ(pipes->abortPipe(0x82), std::error_code{});
        } else {
            stop.set();
        }
        reader.join();
        EXPECT_EQ(read.status, TransferStatus::stopped) << byAbort;
        EXPECT_EQ(win32Value(read.error), 995) << byAbort;
        EXPECT_EQ(read.transferred, 0u);
    }
    // An abort with nothing under way does not touch the next read.
    EXPECT_EQ(pipes->abortPipe(0x82), std::error_code{});
    fake->push(0x82, {7});
    Bytes buffer(16);
    // A null stop event is allowed; the earlier abort left no mark on this read.
    const auto read = pipes->readPipe(0x82, buffer.data(), buffer.size(), nullptr);
    EXPECT_EQ(read.status, TransferStatus::completed);
    EXPECT_EQ(read.transferred, 1u);
}

TEST_F(WinusbDllTest, AnUnpluggedDeviceIsGoneWithGeneralFailure) {
    ASSERT_FALSE(open());
    Bytes buffer(16);
    TransferResult read;
    std::thread reader(
        [&] { read = pipes->readPipe(0x82, buffer.data(), buffer.size(), nullptr); });
    fake->waitForPending(1);
    fake->unplug();
    reader.join();
    EXPECT_EQ(read.status, TransferStatus::deviceGone);
    EXPECT_EQ(win32Value(read.error), 31);
    // The failure of the pending read is reported at completion, while later calls are refused up
    // front.
    EXPECT_EQ(read.stage, IoStage::completion);
    // Later transfers are refused at submission.
    const Bytes data{1, 2};
    const auto written = pipes->writePipe(0x01, data.data(), data.size(), writeLimit);
    EXPECT_EQ(written.status, TransferStatus::deviceGone);
    EXPECT_EQ(win32Value(written.error), 31);
    EXPECT_EQ(written.stage, IoStage::submit);
    EXPECT_EQ(win32Value(pipes->resetPipe(0x01)), 31);
}

// A halted endpoint stalls every transfer until its halt is cleared; a stall is no removal.
TEST_F(WinusbDllTest, AStalledPipeFailsUntilItIsReset) {
    ASSERT_FALSE(open());
    arrange([](auto& s) { s.halted.insert(0x01); });
    const Bytes data{1, 2};
    // Two attempts show the halt persists: every transfer stalls until resetPipe clears it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto written = pipes->writePipe(0x01, data.data(), data.size(), writeLimit);
        EXPECT_EQ(written.status, TransferStatus::stalled);
        EXPECT_EQ(win32Value(written.error), 23);
        EXPECT_EQ(written.stage, IoStage::completion);
    }
    EXPECT_EQ(pipes->resetPipe(0x01), std::error_code{});
    const auto written = pipes->writePipe(0x01, data.data(), data.size(), writeLimit);
    EXPECT_EQ(written.status, TransferStatus::completed);
    EXPECT_EQ(written.transferred, 2u);
}

TEST_F(WinusbDllTest, ControlTransfersInBothDirections) {
    ASSERT_FALSE(open());
    {
        const std::lock_guard lock(fake->mutex);
        fake->controlAnswer = {0xAA, 0xBB, 0xCC};
    }
    Bytes in(8, 0);
    // The setup fields are request type, request, value, index and length; 0xC1 reads into in, and
    // a three-byte answer to an eight-byte request reports 3.
    const auto read = pipes->controlTransfer({0xC1, 0x05, 0x1234, 0x0001, 8}, in.data());
    EXPECT_FALSE(read.error);
    EXPECT_EQ(read.transferred, 3u);
    EXPECT_EQ(Bytes(in.begin(), in.begin() + 3), (Bytes{0xAA, 0xBB, 0xCC}));

    Bytes out{1, 2, 3, 4};
    const auto sent = pipes->controlTransfer({0x41, 0x06, 0, 0x0001, 4}, out.data());
    EXPECT_FALSE(sent.error);
    EXPECT_EQ(sent.transferred, 4u);
    // A sending request with length 4 but no buffer is refused with 1784 and recorded nowhere, so
    // only two controls appear below.
    EXPECT_EQ(win32Value(pipes->controlTransfer({0x41, 0x06, 0, 0, 4}, nullptr).error), 1784);

    const auto controls = locked(&FakeLibusbState::controls);
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(controls[0].requestType, 0xC1);
    EXPECT_EQ(controls[0].request, 0x05);
    EXPECT_EQ(controls[0].value, 0x1234);
    EXPECT_EQ(controls[0].index, 0x0001);
    EXPECT_EQ(controls[1].data, out);

    {
        const std::lock_guard lock(fake->mutex);
        fake->controlStatus = LIBUSB_TRANSFER_STALL;
    }
    const auto refused = pipes->controlTransfer({0xC1, 0x05, 0, 0, 8}, in.data());
    EXPECT_EQ(refused.status, TransferStatus::stalled);
    EXPECT_EQ(win32Value(refused.error), 23);
}

TEST_F(WinusbDllTest, PipeControlOnlyForPipesOfTheInterface) {
    ASSERT_FALSE(open());
    EXPECT_EQ(pipes->resetPipe(0x01), std::error_code{});
    EXPECT_EQ(locked(&FakeLibusbState::clearedHalts), std::vector<std::uint8_t>{0x01});
    EXPECT_EQ(pipes->flushPipe(0x82), std::error_code{});
    // Endpoints outside the claimed interface are refused with 87 by all three calls, and none of
    // them adds a cleared halt.
    for (const std::uint8_t foreign : {0x00, 0x03, 0x83}) {
        EXPECT_EQ(win32Value(pipes->resetPipe(foreign)), 87);
        EXPECT_EQ(win32Value(pipes->abortPipe(foreign)), 87);
        EXPECT_EQ(win32Value(pipes->flushPipe(foreign)), 87);
    }
    EXPECT_EQ(locked(&FakeLibusbState::clearedHalts).size(), 1u);
}

// The handle keeps the binding, and so the library and its context, alive.
TEST_F(WinusbDllTest, PipesOutliveTheirBindingReference) {
    ASSERT_FALSE(open());
    // Dropping the test's reference neither exits the context nor stops the pipes; the exit comes
    // only after the pipes release the interface.
    binding.reset();
    EXPECT_EQ(locked(&FakeLibusbState::exitCalls), 0);
    const Bytes data{9};
    EXPECT_FALSE(pipes->writePipe(0x01, data.data(), data.size(), writeLimit).error);
    pipes.reset();
    EXPECT_EQ(locked(&FakeLibusbState::released), std::vector<int>{1});
    EXPECT_EQ(locked(&FakeLibusbState::exitCalls), 1);
}

// Event handling that fails cancels the transfer on its way; that is the failure, never a stop.
TEST_F(WinusbDllTest, ATransferEndedByFailingEventHandlingIsAFailure) {
    ASSERT_FALSE(open());
    // The count of failing event-handling rounds varies, yet both ways end as a failure at
    // completion, never as a stop.
    for (const int failures : {1, 1000}) { // cancelled and seen to end; given up on
        arrange([&](auto& s) { s.eventFailures = failures; });
        Bytes buffer(16);
        const auto read = pipes->readPipe(0x82, buffer.data(), buffer.size(), nullptr);
        EXPECT_EQ(read.status, TransferStatus::failed) << failures;
        EXPECT_EQ(win32Value(read.error), 1117) << failures; // the handler's LIBUSB_ERROR_IO
        EXPECT_EQ(read.stage, IoStage::completion) << failures;
    }
}

// ---- the HID connection's bulk path on the bound library --------------------------------

const std::wstring HidPath = L"/dev/hidraw-pad";

// The HID side from the in-process fake, the bulk side through the run-time binding of the
// stand-in library.
class LibusbBackedPlatform : public Tabrix::Testing::FakePlatform {
public:
    std::shared_ptr<UsbBinding> makeUsbBinding() override {
        return WinusbDll::create(KIV_FAKE_LIBUSB);
    }
};

class BulkPathOnLibusb : public FakeLibusbTest {
protected:
    BulkPathOnLibusb() {
        // Registers the HID node under the same vendor and product that connect passes.
        platform.addHidDevice(HidPath, {Tabrix::Kiv::KivVendorId, 0x00A5, 0x0100});
    }
    void TearDown() override {
        // The connection goes before the library is closed, since it holds pipes into it.
        usb.reset();
        FakeLibusbTest::TearDown();
    }

    std::error_code connect(const std::wstring& bulkPath) {
        return usb->connect({Tabrix::Kiv::KivVendorId, 0x00A5, 0x0100, HidPath, bulkPath, 1}, true);
    }
    void write(const Bytes& data) {
        usb->write(data.data(), static_cast<std::uint32_t>(data.size()));
    }

    LibusbBackedPlatform platform;
    std::unique_ptr<Tabrix::Kiv::UsbInterface> usb =
        std::make_unique<Tabrix::Kiv::UsbInterface>(platform);
};

TEST_F(BulkPathOnLibusb, TheLibraryIsLoadedOnlyOnceABulkInterfaceOpens) {
    // A missing interface directory or device node still connects, but without write support and
    // without loading the library.
    ASSERT_FALSE(connect(pad.taggedPath() + L"9"));
    EXPECT_FALSE(usb->supportsWrite());
    std::filesystem::remove(tree.root() / "dev/bus/usb/001/002");
    ASSERT_FALSE(connect(pad.taggedPath()));
    EXPECT_FALSE(usb->supportsWrite());
    EXPECT_EQ(locked(&FakeLibusbState::initCalls), 0) << "loaded without a bulk interface";

    // With this library an empty file in the node's place is enough to open the bulk pipes.
    std::ofstream(tree.root() / "dev/bus/usb/001/002").flush(); // the node is back
    ASSERT_FALSE(connect(pad.taggedPath()));
    EXPECT_TRUE(usb->supportsWrite());
    EXPECT_EQ(locked(&FakeLibusbState::initCalls), 1);
}

// A refused image halts the pipe; the reset that follows the failure lets the next one go.
TEST_F(BulkPathOnLibusb, AStalledWriteIsTheWriteFailureAndTheNextImageGoesThrough) {
    ASSERT_FALSE(connect(pad.taggedPath()));
    ASSERT_TRUE(usb->supportsWrite());
    arrange([](auto& s) { s.halted.insert(0x01); });
    try {
        // The stalled write throws error 23 naming the wait, the halt is cleared, and it is not
        // recorded, so the single recorded write is the next image.
        write({1, 2, 3});
        FAIL() << "no exception";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code(), Tabrix::Win32::make_win32api_error(23));
        EXPECT_STREQ(failure.what(),
                     std::system_error(failure.code(), "GetOverlappedResult").what());
    }
    EXPECT_EQ(locked(&FakeLibusbState::clearedHalts), std::vector<std::uint8_t>{0x01});
    ASSERT_NO_THROW(write({4, 5}));
    const auto writes = locked(&FakeLibusbState::writes);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].second, (Bytes{4, 5}));
}

TEST_F(BulkPathOnLibusb, AnUnplugDuringAWriteIsTheDevicesRemoval) {
    ASSERT_FALSE(connect(pad.taggedPath()));
    arrange([](auto& s) { s.holdWrites = true; });
    std::exception_ptr failure;
    // The exception is caught inside the thread and kept as an exception_ptr so the main thread
    // can rethrow and check it after join.
    std::thread writer([&] {
        try {
            write({1, 2, 3});
        } catch (...) {
            failure = std::current_exception();
        }
    });
    fake->waitForPending(1);
    fake->unplug();
    writer.join();
    ASSERT_NE(failure, nullptr);
    EXPECT_THROW(std::rethrow_exception(failure), Tabrix::Kiv::Interface::device_removed_error);
    EXPECT_TRUE(locked(&FakeLibusbState::clearedHalts).empty()) << "nothing to reset on a gone pad";
}

// The call that failed is named: the submission, or the wait for the transfer's end.
// The write's bound goes to libusb, which cancels the transfer when it passes: that is a
// timeout, not a failed call, and the pipe is reset as after any failed write.
TEST_F(BulkPathOnLibusb, AWriteThatTimesOutIsATimeoutAfterItsBound) {
    ASSERT_FALSE(connect(pad.taggedPath()));
    arrange([](auto& s) { s.writeStatus = LIBUSB_TRANSFER_TIMED_OUT; });
    // A 50000-byte write is submitted with a bound of 1500, and the status that bound yields
    // becomes timeout_error followed by a pipe reset.
    EXPECT_THROW(write(Bytes(50'000, 1)), Tabrix::Kiv::Interface::timeout_error);
    EXPECT_EQ(locked(&FakeLibusbState::writeTimeouts), std::vector<unsigned>{1500});
    EXPECT_EQ(locked(&FakeLibusbState::clearedHalts), std::vector<std::uint8_t>{0x01});
}

TEST_F(BulkPathOnLibusb, AFailedWriteNamesTheStageThatFailedAndResetsThePipe) {
    const struct {
        const char* what;
        std::function<void(FakeLibusbState&)> arrange;
        int code;
        const char* call;
    } cases[] = {
        {"refused at submission", [](auto& s) { s.submitResult = LIBUSB_ERROR_IO; }, 1117,
         "WinUsb_WritePipe"},
        {"failed on the bus", [](auto& s) { s.writeStatus = LIBUSB_TRANSFER_ERROR; }, 1117,
         "GetOverlappedResult"},
    };
    // Each case resets the state and connects again, so the single cleared halt expected belongs
    // to that case's failed write.
    for (const auto& entry : cases) {
        fake->reset();
        ASSERT_FALSE(connect(pad.taggedPath())) << entry.what;
        arrange(entry.arrange);
        try {
            // A submission failure names WinUsb_WritePipe and a failure on the bus names
            // GetOverlappedResult, both with 1117.
            write({1});
            ADD_FAILURE() << entry.what << ": no exception";
        } catch (const std::system_error& failure) {
            EXPECT_EQ(failure.code(), Tabrix::Win32::make_win32api_error(entry.code)) << entry.what;
            EXPECT_STREQ(failure.what(), std::system_error(failure.code(), entry.call).what())
                << entry.what;
        } catch (...) {
            ADD_FAILURE() << entry.what << ": another exception";
        }
        EXPECT_EQ(locked(&FakeLibusbState::clearedHalts), std::vector<std::uint8_t>{0x01})
            << entry.what;
    }
}

} // namespace
