// The rules every backend shares, applied once above them.

#include "utility/cpp/platform/Platform.h"

#include "utility/cpp/Win32Error.h"

#include <algorithm>
#include <limits>

namespace Tabrix::Platform {
namespace {

std::error_code win32(std::uint32_t code) {
    return Win32::make_win32api_error(code);
}

// A transfer that names bytes it has no buffer for never starts.
TransferResult noBuffer() {
    // Zero bytes transferred, at the submit stage: the backend never sees the request.
    return {TransferStatus::failed, win32(Win32::ERROR_INVALID_USER_BUFFER_CODE), 0,
            IoStage::submit};
}

std::error_code unknownPipe() {
    return win32(Win32::ERROR_INVALID_PARAMETER_CODE);
}

// A request given up before it starts never reaches the device.
bool stopped(const StopEvent* stop) {
    // A null stop means the request cannot be given up before it starts.
    return stop != nullptr && stop->isSet();
}

} // namespace

std::error_code HidDevice::attributes(HidAttributes& attributes) {
    return platformAttributes(attributes);
}

std::error_code HidDevice::valueCaps(HidReportKind kind, std::vector<HidValueCap>& out) {
    // Filled locally first, so `out` keeps its old contents when the backend fails.
    std::vector<HidValueCap> caps;
    if (const auto error = platformValueCaps(kind, caps)) {
        return error;
    }
    out = std::move(caps);
    return {};
}

std::error_code HidDevice::getFeature(std::uint8_t* buffer, std::size_t length,
                                      const StopEvent* stop) {
    if (buffer == nullptr || length == 0) {
        return win32(Win32::ERROR_INVALID_PARAMETER_CODE);
    }
    // A stop already set fails with the abort code before any device call; a stop set later is
    // left to the backend.
    if (stopped(stop)) {
        return win32(Win32::ERROR_OPERATION_ABORTED_CODE);
    }
    std::size_t received = 0;
    if (const auto error = platformGetFeature(buffer, length, received, stop)) {
        return error;
    }
    // A short answer is a failure. For example, length 9 with 5 bytes received returns
    // ERROR_GEN_FAILURE even though the backend reported success.
    return received < length ? win32(Win32::ERROR_GEN_FAILURE_CODE) : std::error_code{};
}

std::error_code HidDevice::setFeature(const std::uint8_t* buffer, std::size_t length,
                                      const StopEvent* stop) {
    if (buffer == nullptr || length == 0) {
        return win32(Win32::ERROR_INVALID_PARAMETER_CODE);
    }
    if (stopped(stop)) {
        return win32(Win32::ERROR_OPERATION_ABORTED_CODE);
    }
    std::size_t sent = 0;
    if (const auto error = platformSetFeature(buffer, length, sent, stop)) {
        return error;
    }
    return sent < length ? win32(Win32::ERROR_GEN_FAILURE_CODE) : std::error_code{};
}

HidReadResult HidDevice::read(std::uint8_t* buffer, std::size_t capacity, const StopEvent& stop) {
    // The result's `stopped` stays false and `count` 0, so the caller sees a plain refusal at
    // submit.
    if (buffer == nullptr || capacity == 0) {
        HidReadResult refused;
        refused.error = win32(Win32::ERROR_INVALID_USER_BUFFER_CODE);
        refused.stage = IoStage::submit;
        return refused;
    }
    return platformRead(buffer, capacity, stop);
}

bool UsbPipeInterface::queryInterfaceSettings(std::uint8_t alternate, UsbInterfaceDescriptor& out) {
    return platformQueryInterfaceSettings(alternate, out);
}

bool UsbPipeInterface::queryPipe(std::uint8_t alternate, std::uint8_t index, PipeInformation& out) {
    return platformQueryPipe(alternate, index, out);
}

bool TransferResult::timedOut() const noexcept {
    // Only the failed status with exactly the time-out code counts. A stopped or stalled transfer
    // is never a time-out, whatever its code.
    return status == TransferStatus::failed && error == win32(Win32::ERROR_SEM_TIMEOUT_CODE);
}

TransferResult UsbPipeInterface::writePipe(std::uint8_t pipeId, const std::uint8_t* data,
                                           std::size_t length, std::chrono::milliseconds timeout) {
    // A null buffer is allowed for a zero-length transfer, which names no bytes.
    if (data == nullptr && length != 0) {
        return noBuffer();
    }
    // A zero or negative timeout is refused here, so every backend sees a positive one.
    if (timeout <= std::chrono::milliseconds::zero()) {
        return {TransferStatus::failed, win32(Win32::ERROR_INVALID_PARAMETER_CODE), 0,
                IoStage::submit};
    }
    return platformWritePipe(pipeId, data, length, timeout);
}

TransferResult UsbPipeInterface::readPipe(std::uint8_t pipeId, std::uint8_t* buffer,
                                          std::size_t capacity, const StopEvent* stop) {
    // The stop is not checked here; each backend handles a stop set before or during the wait.
    if (buffer == nullptr && capacity != 0) {
        return noBuffer();
    }
    return platformReadPipe(pipeId, buffer, capacity, stop);
}

TransferResult UsbPipeInterface::controlTransfer(const SetupPacket& setup, std::uint8_t* data) {
    // setup.Length is the size of the data stage, so a null `data` is allowed only when there is
    // no data stage.
    if (data == nullptr && setup.Length != 0) {
        return noBuffer();
    }
    return platformControlTransfer(setup, data);
}

std::error_code UsbPipeInterface::resetPipe(std::uint8_t pipeId) {
    // A pipe that no setting lists fails with ERROR_INVALID_PARAMETER without reaching the
    // backend; the same check guards abort and flush.
    return knownPipe(pipeId) ? platformResetPipe(pipeId) : unknownPipe();
}

std::error_code UsbPipeInterface::abortPipe(std::uint8_t pipeId) {
    return knownPipe(pipeId) ? platformAbortPipe(pipeId) : unknownPipe();
}

std::error_code UsbPipeInterface::flushPipe(std::uint8_t pipeId) {
    return knownPipe(pipeId) ? platformFlushPipe(pipeId) : unknownPipe();
}

bool UsbPipeInterface::knownPipe(std::uint8_t pipeId) {
    // The first call scans every setting; concurrent callers wait for that scan, and every later
    // call only searches pipeIds_, which is never written again.
    std::call_once(pipesRead_, [this] {
        // Settings are asked for by number, and a backend may skip numbers.
        for (unsigned alternate = 0; alternate <= std::numeric_limits<std::uint8_t>::max();
             ++alternate) {
            UsbInterfaceDescriptor setting;
            const auto number = static_cast<std::uint8_t>(alternate);
            if (!platformQueryInterfaceSettings(number, setting)) {
                continue;
            }
            // A pipe whose query fails is left out of the list; a pipe id repeated across settings
            // is harmless to the search below.
            for (std::uint8_t index = 0; index < setting.bNumEndpoints; ++index) {
                PipeInformation pipe;
                if (platformQueryPipe(number, index, pipe)) {
                    pipeIds_.push_back(pipe.PipeId);
                }
            }
        }
    });
    return std::find(pipeIds_.begin(), pipeIds_.end(), pipeId) != pipeIds_.end();
}

} // namespace Tabrix::Platform
