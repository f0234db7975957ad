#include "sdk/usb/UsbInterface.h"

#include "sdk/usb/BulkWriteBound.h"
#include "utility/cpp/ReaderThreads.h"
#include "utility/cpp/Win32Error.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace Tabrix::Kiv {

namespace {

using Platform::HidReportKind;
using Platform::PowerState;

constexpr std::size_t ReadBufferSize = 4096;
constexpr std::string_view ReaderThreadName = "UsbInterface::readerThread";

bool isDeviceGone(const std::error_code& error) noexcept {
    return error == Win32::make_win32api_error(Win32::ERROR_DEVICE_NOT_CONNECTED_CODE);
}

// The call that failed: the one that starts the I/O, or the wait for its end.
const char* callOf(Platform::IoStage stage, const char* submit) noexcept {
    return stage == Platform::IoStage::submit ? submit : "GetOverlappedResult";
}

void throwOnFailure(const std::error_code& error, const char* call) {
    if (!error) {
        return;
    }
    if (isDeviceGone(error)) {
        throw Interface::device_removed_error();
    }
    throw std::system_error(error, call);
}

// The first bulk pipe decides: an OUT pipe is ours, an IN pipe means there is none.
std::optional<std::uint8_t> findBulkOutPipe(Platform::UsbPipeInterface& pipes) {
    Platform::UsbInterfaceDescriptor descriptor;
    if (!pipes.queryInterfaceSettings(0, descriptor)) {
        return std::nullopt;
    }
    for (std::uint8_t index = 0; index < descriptor.bNumEndpoints; ++index) {
        Platform::PipeInformation pipe;
        if (!pipes.queryPipe(0, index, pipe)) {
            return std::nullopt;
        }
        if (pipe.PipeType != Platform::UsbdPipeType::Bulk) {
            continue;
        }
        constexpr std::uint8_t DirectionIn = 0x80;
        if ((pipe.PipeId & DirectionIn) != 0) {
            return std::nullopt;
        }
        return pipe.PipeId;
    }
    return std::nullopt;
}

void fillLengths(ReportLengths& lengths, const std::vector<Platform::HidValueCap>& caps) {
    for (const auto& cap : caps) {
        // A later capability of the same report wins.
        lengths[cap.reportId] = static_cast<std::uint16_t>(cap.reportCount + 1);
    }
}

} // namespace

UsbInterface::UsbInterface(Platform::Platform& platform)
    : platform_(platform), binding_(platform.makeUsbBinding()),
      wakeWait_([](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }) {}

UsbInterface::~UsbInterface() {
    UsbInterface::disconnect();
}

std::error_code UsbInterface::connect(const UsbPadDevice& device, bool exclusive) {
    abortEvent_.reset();
    return open(isWaking(device.devInst), device.fileName, device.bulkFileName, exclusive);
}

// Its failures escape: they are not failures of opening the pad. A node gone since discovery
// is the pad's removal, as a read on it would report.
bool UsbInterface::isWaking(DevInst node) {
    try {
        return getDevicePowerState(platform_.deviceTree(), node) != PowerState::D0;
    } catch (const std::system_error& failure) {
        if (failure.code() ==
            std::error_code(Win32::CR_NO_SUCH_DEVNODE_CODE, Win32::CONFIGRET_category())) {
            throw device_removed_error();
        }
        throw;
    }
}

std::error_code UsbInterface::open(bool waking, const std::wstring& fileName,
                                   const std::wstring& bulkFileName, bool exclusive) {
    disconnect();
    const std::lock_guard lock(mutex_);
    try {
        auto error = platform_.openHid(fileName, exclusive, hid_);
        if (!error) {
            error = readAttributesAndInputLengths();
        }
        if (error) {
            release();
            return error;
        }
        if (!bulkFileName.empty()) {
            openBulk(bulkFileName, exclusive);
        }
        if (waking) {
            wakeWait_(wakeDelay_);
        }
        // Before the reader starts: a reader that meets the pad's removal at once says so.
        writable_ = bulk_ != nullptr;
        connected_ = true;
        startReader();
    } catch (const std::system_error& failure) {
        // The seam returns its failures; this is the wake wait's or the reader thread's.
        release();
        return failure.code();
    } catch (...) {
        release();
        throw;
    }
    return {};
}

std::error_code UsbInterface::readAttributesAndInputLengths() {
    inputReportLengths_.fill(0);
    maxInputReportLength_ = 0;
    productId_ = 0;

    Platform::HidAttributes attributes;
    if (const auto error = hid_->attributes(attributes)) {
        return error;
    }
    if (attributes.vendorId == KivVendorId) {
        productId_ = attributes.productId;
    }
    std::vector<Platform::HidValueCap> caps;
    if (const auto error = hid_->valueCaps(HidReportKind::input, caps)) {
        return error;
    }
    fillLengths(inputReportLengths_, caps);
    maxInputReportLength_ =
        *std::max_element(inputReportLengths_.begin(), inputReportLengths_.end());
    return {};
}

void UsbInterface::openBulk(const std::wstring& bulkFileName, bool exclusive) {
    // Any failure here leaves a working HID-only connection: images then go as reports.
    // The library is loaded only for an interface that is there to use.
    std::unique_ptr<Platform::UsbInterfaceFile> file;
    if (binding_->open(bulkFileName, exclusive, file) || !file) {
        return;
    }
    if (!binding_->isLoaded() && !binding_->load()) {
        return;
    }
    std::unique_ptr<Platform::UsbPipeInterface> pipes;
    if (binding_->initialize(std::move(file), pipes) || !pipes) {
        return;
    }
    if (const auto pipeId = findBulkOutPipe(*pipes)) {
        bulk_ = std::move(pipes);
        bulkOutPipeId_ = *pipeId;
    }
}

void UsbInterface::startReader() {
    stopReader();
    queueClear();
    queueOpen();
    reader_ = routedThread([this] { readerThread(); });
}

void UsbInterface::stopReader() {
    stopEvent_.set();
    if (reader_.joinable()) {
        reader_.join();
    }
    readerFailure_ = nullptr;
    stopEvent_.reset();
}

void UsbInterface::release() noexcept {
    connected_ = false;
    writable_ = false;
    bulk_.reset();
    bulkOutPipeId_ = 0;
    hid_.reset();
    inputReportLengths_.fill(0);
    maxInputReportLength_ = 0;
    productId_ = 0;
}

void UsbInterface::abort() {
    abortEvent_.set();
}

void UsbInterface::disconnect() {
    const std::lock_guard lock(mutex_);
    stopReader();
    queueClear();
    release();
    queueClose();
}

bool UsbInterface::isConnected() const {
    return connected_;
}

bool UsbInterface::supportsWrite() const {
    return writable_;
}

void UsbInterface::get(std::uint8_t* buffer, std::uint32_t length) {
    const std::lock_guard lock(mutex_);
    if (!hid_) {
        throw not_connected_error();
    }
    throwOnFailure(hid_->getFeature(buffer, length, &abortEvent_), "HidD_GetFeature");
}

void UsbInterface::set(const std::uint8_t* buffer, std::uint32_t length) {
    const std::lock_guard lock(mutex_);
    if (!hid_) {
        throw not_connected_error();
    }
    throwOnFailure(hid_->setFeature(buffer, length, &abortEvent_), "HidD_SetFeature");
}

void UsbInterface::write(const std::uint8_t* data, std::uint32_t length) {
    if (data == nullptr || length == 0) {
        return;
    }
    const std::lock_guard lock(mutex_);
    if (!hid_) {
        throw not_connected_error();
    }
    if (!bulk_) {
        throw write_not_supported_error();
    }
    const auto result = bulk_->writePipe(bulkOutPipeId_, data, length, bulkWriteBound(length));
    if (result.status == Platform::TransferStatus::deviceGone) {
        throw device_removed_error();
    }
    if (result.status != Platform::TransferStatus::completed) {
        // A pad that refused an image halts the pipe, and would refuse every later image
        // until the halt is cleared; a cancelled write may leave it so too. This failure is
        // the one to report, not the reset's.
        static_cast<void>(bulk_->resetPipe(bulkOutPipeId_));
        if (result.timedOut()) {
            throw timeout_error(); // the pad stopped taking data; it has not gone
        }
        throw std::system_error(result.error, callOf(result.stage, "WinUsb_WritePipe"));
    }
    if (result.transferred != length) {
        throw io_error();
    }
}

bool UsbInterface::getReportCountLengths(ReportLengths& lengths) {
    lengths.fill(0);
    const std::lock_guard lock(mutex_);
    if (!hid_) {
        throw not_connected_error();
    }
    // Computed afresh each time; only input lengths are kept.
    std::vector<Platform::HidValueCap> caps;
    if (const auto error = hid_->valueCaps(HidReportKind::feature, caps)) {
        throw std::system_error(error);
    }
    fillLengths(lengths, caps);
    return true;
}

std::uint16_t UsbInterface::getProductId() {
    const std::lock_guard lock(mutex_);
    if (!hid_) {
        throw not_connected_error();
    }
    return productId_;
}

// Runs without the interface lock: the device and the length tables it reads change only
// while no reader runs, so disconnect can join it while holding the lock.
void UsbInterface::readerThread() {
    try {
        nameThisThread(ReaderThreadName);
        raiseThisThreadPriority();
        readLoop();
        return;
    } catch (...) {
        readerFailure_ = std::current_exception();
    }
    // Nothing more can arrive: the connection is over for its subscribers before they hear
    // why, and the device calls then fail on their own.
    connected_ = false;
    // Published once the handler is left and kept until the reader is joined: the reader
    // never drops the last reference to a failure that subscribers may still be reading.
    queueSetException(readerFailure_);
    queueClose();
}

void UsbInterface::readLoop() {
    std::vector<std::uint8_t> buffer(ReadBufferSize);
    while (!stopEvent_.isSet()) {
        const auto result = hid_->read(buffer.data(), buffer.size(), stopEvent_);
        const auto arrival = std::chrono::steady_clock::now();
        if (result.stopped) {
            return;
        }
        if (result.error) {
            if (isDeviceGone(result.error)) {
                throw device_removed_error();
            }
            throw std::system_error(result.error, callOf(result.stage, "ReadFile"));
        }
        deliverReports(buffer.data(), std::min(result.count, buffer.size()), arrival);
    }
}

// One read may hold several reports; each starts at a multiple of the longest input
// report, however short the report itself is.
void UsbInterface::deliverReports(const std::uint8_t* buffer, std::size_t count,
                                  std::chrono::steady_clock::time_point arrival) {
    for (std::size_t position = 0; position < count; position += maxInputReportLength_) {
        const std::size_t length = inputReportLengths_[buffer[position]];
        if (length == 0 || length > count - position) {
            return;
        }
        queueReport(Report(buffer + position, buffer + position + length), arrival);
    }
}

} // namespace Tabrix::Kiv
