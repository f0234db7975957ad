#include "tests/platform/fakelibusb/FakeLibusb.h"
#include "tests/support/sysfstree/SysfsTree.h"
#include "utility/cpp/WinusbDll.h"
#include "utility/cpp/win32_error.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <thread>

namespace {

using namespace Tabrix::Platform;
using Tabrix::Testing::Bytes;
using Tabrix::Testing::FakeLibusbState;
using Tabrix::Testing::SysfsTree;
using Tabrix::Win32::WinusbDll;

const Guid BulkClass{0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};

bool libraryIsLoaded(const char* path) {
    void* module = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) {
        return false;
    }
    ::dlclose(module);
    return true;
}

int win32Value(const std::error_code& error) {
    EXPECT_TRUE(!error || &error.category() == &Tabrix::Win32::win32api_category());
    return error.value();
}

TEST(WinusbDllLoad, AMissingLibraryLeavesTheBindingUnloaded) {
    auto binding = std::make_shared<WinusbDll>("libkiv-no-such-usb-library.so.0");
    EXPECT_FALSE(binding->isLoaded());
    EXPECT_FALSE(binding->load());
    EXPECT_FALSE(binding->isLoaded());
    EXPECT_EQ(binding->functions().libusb_init, nullptr);
    std::unique_ptr<UsbPipeInterface> pipes;
    EXPECT_EQ(win32Value(binding->initialize(L"/sys/devices/x/1-1:1.1", true, pipes)), 50);
    EXPECT_EQ(pipes, nullptr);
}

TEST(WinusbDllLoad, ALibraryLackingOneFunctionIsNotUsedAndIsUnloaded) {
    ASSERT_FALSE(libraryIsLoaded(KIV_FAKE_LIBUSB_PARTIAL));
    auto binding = std::make_shared<WinusbDll>(KIV_FAKE_LIBUSB_PARTIAL);
    EXPECT_FALSE(binding->load());
    EXPECT_FALSE(binding->isLoaded());
    EXPECT_EQ(binding->functions().libusb_init, nullptr);
    EXPECT_EQ(binding->functions().libusb_submit_transfer, nullptr);
    EXPECT_FALSE(libraryIsLoaded(KIV_FAKE_LIBUSB_PARTIAL));
    EXPECT_FALSE(binding->load()); // a retry fails the same way
}

// Debian's libusb, as the programs use it: it loads; without usbfs nothing opens.
TEST(WinusbDllLoad, TheSystemLibraryLoads) {
    auto binding = std::make_shared<WinusbDll>();
    if (!binding->load()) {
        GTEST_SKIP() << WinusbDll::DefaultLibrary << " is not installed";
    }
    EXPECT_NE(binding->context(), nullptr);
    std::unique_ptr<UsbPipeInterface> pipes;
    EXPECT_EQ(win32Value(binding->initialize(L"/nonexistent/sys/devices/1-1:1.1", true, pipes)), 2);
    SysfsTree tree;
    const auto pad = tree.addCompositePad(0x00A1, BulkClass);
    // A regular file in the device node's place is no USB device.
    EXPECT_TRUE(binding->initialize(pad.taggedPath(), true, pipes));
    EXPECT_EQ(pipes, nullptr);
}

class WinusbDllTest : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = ::dlopen(KIV_FAKE_LIBUSB, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr) << ::dlerror();
        auto* stateOf =
            reinterpret_cast<FakeLibusbState* (*)()>(::dlsym(module_, "kiv_fake_libusb_state"));
        ASSERT_NE(stateOf, nullptr);
        fake = stateOf();
        fake->reset();
        binding = std::make_shared<WinusbDll>(KIV_FAKE_LIBUSB);
        ASSERT_TRUE(binding->load());
    }
    void TearDown() override {
        pipes.reset();
        binding.reset();
        if (module_ != nullptr) {
            ::dlclose(module_);
        }
    }

    std::error_code open() { return binding->initialize(pad.taggedPath(), true, pipes); }

    template <typename T> T locked(T FakeLibusbState::*member) {
        const std::lock_guard lock(fake->mutex);
        return fake->*member;
    }

    void* module_ = nullptr;
    FakeLibusbState* fake = nullptr;
    SysfsTree tree;
    Tabrix::Testing::AddedUsbDevice pad = tree.addCompositePad(0x00A1, BulkClass);
    std::shared_ptr<WinusbDll> binding;
    std::unique_ptr<UsbPipeInterface> pipes;
};

TEST_F(WinusbDllTest, LoadsOnceAndMakesOneContext) {
    EXPECT_TRUE(binding->isLoaded());
    EXPECT_TRUE(binding->load());
    EXPECT_EQ(locked(&FakeLibusbState::initCalls), 1);
    binding.reset();
    EXPECT_EQ(locked(&FakeLibusbState::exitCalls), 1);
}

TEST_F(WinusbDllTest, InitializeClaimsTheInterfaceOfThePath) {
    ASSERT_FALSE(open());
    ASSERT_NE(pipes, nullptr);
    EXPECT_EQ(locked(&FakeLibusbState::claimed), std::vector<int>{1});

    UsbInterfaceDescriptor descriptor;
    ASSERT_TRUE(pipes->queryInterfaceSettings(0, descriptor));
    EXPECT_EQ(descriptor.bInterfaceNumber, 1);
    EXPECT_EQ(descriptor.bInterfaceClass, 0xFF);
    EXPECT_EQ(descriptor.bNumEndpoints, 2);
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
    for (const auto& entry : cases) {
        fake->reset();
        {
            const std::lock_guard lock(fake->mutex);
            entry.arrange(*fake);
        }
        EXPECT_EQ(win32Value(binding->initialize(entry.path, false, pipes)), entry.expected)
            << entry.what;
        EXPECT_EQ(pipes, nullptr) << entry.what;
        EXPECT_EQ(locked(&FakeLibusbState::openHandles), 0) << entry.what;
    }
    // The device node itself missing.
    std::filesystem::remove(tree.root() / "dev/bus/usb/001/002");
    EXPECT_EQ(win32Value(open()), 2);
}

TEST_F(WinusbDllTest, ABindingNotOwnedBySharedPointerRefusesToHandOutPipes) {
    WinusbDll unowned(KIV_FAKE_LIBUSB);
    ASSERT_TRUE(unowned.load());
    EXPECT_THROW(static_cast<void>(unowned.initialize(pad.taggedPath(), true, pipes)),
                 std::logic_error);
}

TEST_F(WinusbDllTest, WritesAndReadsMoveWholeBuffers) {
    ASSERT_FALSE(open());
    const Bytes image(3000, 0x5A);
    const auto written = pipes->writePipe(0x01, image.data(), image.size());
    EXPECT_FALSE(written.error);
    EXPECT_FALSE(written.stopped);
    EXPECT_EQ(written.transferred, image.size());
    const auto writes = locked(&FakeLibusbState::writes);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].first, 0x01);
    EXPECT_EQ(writes[0].second, image);

    fake->push(0x82, {1, 2, 3, 4, 5});
    Bytes buffer(64);
    StopEvent stop;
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
    const auto read = pipes->readPipe(0x82, buffer.data(), buffer.size(), &stop);
    EXPECT_TRUE(read.stopped);
    EXPECT_FALSE(read.error);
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
        fake->waitForPending(1);
        if (byAbort) {
            EXPECT_TRUE(pipes->abortPipe(0x82));
        } else {
            stop.set();
        }
        reader.join();
        EXPECT_TRUE(read.stopped) << byAbort;
        EXPECT_FALSE(read.error) << byAbort;
        EXPECT_EQ(read.transferred, 0u);
    }
    // An abort with nothing under way does not touch the next read.
    EXPECT_TRUE(pipes->abortPipe(0x82));
    fake->push(0x82, {7});
    Bytes buffer(16);
    const auto read = pipes->readPipe(0x82, buffer.data(), buffer.size(), nullptr);
    EXPECT_FALSE(read.stopped);
    EXPECT_EQ(read.transferred, 1u);
}

TEST_F(WinusbDllTest, AnUnpluggedDeviceIsGeneralFailure) {
    ASSERT_FALSE(open());
    Bytes buffer(16);
    TransferResult read;
    std::thread reader(
        [&] { read = pipes->readPipe(0x82, buffer.data(), buffer.size(), nullptr); });
    fake->waitForPending(1);
    fake->unplug();
    reader.join();
    EXPECT_EQ(win32Value(read.error), 31);
    EXPECT_FALSE(read.stopped);
    // Later transfers are refused at submission.
    const Bytes data{1, 2};
    EXPECT_EQ(win32Value(pipes->writePipe(0x01, data.data(), data.size()).error), 31);
    EXPECT_FALSE(pipes->resetPipe(0x01));
}

TEST_F(WinusbDllTest, ControlTransfersInBothDirections) {
    ASSERT_FALSE(open());
    {
        const std::lock_guard lock(fake->mutex);
        fake->controlAnswer = {0xAA, 0xBB, 0xCC};
    }
    Bytes in(8, 0);
    const auto read = pipes->controlTransfer({0xC1, 0x05, 0x1234, 0x0001, 8}, in.data());
    EXPECT_FALSE(read.error);
    EXPECT_EQ(read.transferred, 3u);
    EXPECT_EQ(Bytes(in.begin(), in.begin() + 3), (Bytes{0xAA, 0xBB, 0xCC}));

    Bytes out{1, 2, 3, 4};
    const auto sent = pipes->controlTransfer({0x41, 0x06, 0, 0x0001, 4}, out.data());
    EXPECT_FALSE(sent.error);
    EXPECT_EQ(sent.transferred, 4u);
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
    EXPECT_EQ(win32Value(pipes->controlTransfer({0xC1, 0x05, 0, 0, 8}, in.data()).error), 31);
}

TEST_F(WinusbDllTest, PipeControlOnlyForPipesOfTheInterface) {
    ASSERT_FALSE(open());
    EXPECT_TRUE(pipes->resetPipe(0x01));
    EXPECT_EQ(locked(&FakeLibusbState::clearedHalts), std::vector<std::uint8_t>{0x01});
    EXPECT_TRUE(pipes->flushPipe(0x82));
    for (const std::uint8_t foreign : {0x00, 0x03, 0x83}) {
        EXPECT_FALSE(pipes->resetPipe(foreign));
        EXPECT_FALSE(pipes->abortPipe(foreign));
        EXPECT_FALSE(pipes->flushPipe(foreign));
    }
    EXPECT_EQ(locked(&FakeLibusbState::clearedHalts).size(), 1u);
}

// The handle keeps the binding, and so the library and its context, alive.
TEST_F(WinusbDllTest, PipesOutliveTheirBindingReference) {
    ASSERT_FALSE(open());
    binding.reset();
    EXPECT_EQ(locked(&FakeLibusbState::exitCalls), 0);
    const Bytes data{9};
    EXPECT_FALSE(pipes->writePipe(0x01, data.data(), data.size()).error);
    pipes.reset();
    EXPECT_EQ(locked(&FakeLibusbState::released), std::vector<int>{1});
    EXPECT_EQ(locked(&FakeLibusbState::exitCalls), 1);
}

} // namespace
