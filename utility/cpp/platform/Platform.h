#pragma once

#include "utility/cpp/Export.h"

// The platform seam. All pad logic sits above it; a backend (the real Linux one, the
// simulator client, or a test fake) sits below. Failures cross it as Windows-numbered
// codes (win32api, CONFIGRET, NTSTATUS categories), because the user sees those numbers.
//
// How each face reports a failure:
//
// Device tree: throws std::system_error. Its users walk the tree and give the whole walk
// up at any failure, so a throw carries it up without a check at every step; a power
// query's text names the step that failed, which the user sees.
//
// HID device: returns the failure, never throws: a std::error_code (win32api, or NTSTATUS
// for the value capabilities), inside HidReadResult for a read, which also says how much
// arrived and whether it was stopped. Every call is one Windows call whose name the caller
// puts on the failure, and a read that fails is routine for the reader thread.
//
// USB pipes: returns the failure, never throws: a TransferResult for a transfer (how far it
// got and what became of it), a std::error_code (win32api) for the pipe requests and for
// opening and initialising; the setting and pipe queries answer whether the setting or pipe
// exists, their only way to fail, and load() whether the library is there. Their caller
// treats most failures as "no bulk pipe" and goes on, so a throw would only be caught.
//
// Device changes: watching throws std::system_error naming the failing call, once, when
// the watch starts, as the viewer can only report it; taking notices never fails: what
// cannot be read is no notice.
//
// Checks that every backend shares (arguments, short answers, unknown pipes) are made
// once here, in the public calls of HidDevice and UsbPipeInterface; a backend implements
// the protected platform* calls and sees only requests that passed them.

#include "utility/cpp/platform/StopEvent.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace Tabrix::Platform {

/// An interface class identifier.
struct KIV_EXPORT Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};

    friend bool operator==(const Guid&, const Guid&) = default;
    /// "{4D1E55B2-F16F-11CF-88CB-001111000030}": the form our udev rules write.
    [[nodiscard]] std::string toString() const;
};

using DevInst = std::uint32_t;

/// DEVICE_POWER_STATE numbering.
enum class PowerState : std::uint32_t { unspecified = 0, D0 = 1, D1 = 2, D2 = 3, D3 = 4 };

// The steps of a power-state query, each named after the call it stands for. A failed query
// carries the name of its step as its text, so the user learns which one failed.
namespace PowerQueryStep {
/// The node cannot be named: unknown, or its device has gone (CONFIGRET).
inline constexpr const char* deviceIdSize = "CM_Get_Device_ID_Size";
/// The node's instance id cannot be read (CONFIGRET).
inline constexpr const char* deviceId = "CM_Get_Device_ID";
/// No present device answers to that instance id (win32api).
inline constexpr const char* openDevice = "SetupDiOpenDeviceInfo";
/// The device's power data cannot be read (win32api).
inline constexpr const char* powerData = "SetupDiGetDeviceRegistryProperty";
} // namespace PowerQueryStep

/// One present device interface of a class.
struct PresentInterface {
    std::wstring path;                     ///< what openHid / UsbBinding::initialize take
    DevInst devInst = 0;                   ///< the interface's device node
    std::vector<std::wstring> hardwareIds; ///< most specific first; may be empty
};

/// Device tree face: the configuration manager of the platform.
class KIV_EXPORT DeviceTree {
public:
    virtual ~DeviceTree() = default;
    /// Present interfaces of one class, in the platform's enumeration order.
    /// A whole-enumeration failure throws std::system_error (win32api).
    virtual std::vector<PresentInterface> presentInterfaces(const Guid& interfaceClass) = 0;
    /// Node queries throw std::system_error (CONFIGRET) with an empty text, e.g.
    /// CR_NO_SUCH_DEVNODE for a node without a parent or a next sibling.
    virtual DevInst parent(DevInst node) = 0;
    virtual DevInst nextSibling(DevInst node) = 0;
    virtual std::wstring instanceId(DevInst node) = 0;
    /// Present interface paths of one class on the device with this instance id.
    virtual std::vector<std::wstring> interfacesOf(const Guid& interfaceClass,
                                                   const std::wstring& instanceId) = 0;
    /// Throws std::system_error whose text is the PowerQueryStep that failed; a node that is
    /// unknown or gone fails as deviceIdSize with CR_NO_SUCH_DEVNODE.
    virtual PowerState powerState(DevInst node) = 0;
};

/// A HID device's USB ids and release number.
struct HidAttributes {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t versionNumber = 0;
};

enum class HidReportKind { input, output, feature };

/// One value capability: what the HID parser reports per report.
struct HidValueCap {
    std::uint8_t reportId = 0;
    std::uint16_t reportCount = 0; ///< payload bytes: the report's length without its id byte
};

/// Which step of an I/O call failed: starting it (ReadFile, WinUsb_WritePipe) or waiting
/// for its end (GetOverlappedResult). The caller names the failing call by it.
enum class IoStage : std::uint8_t { submit, completion };

/// How a HID read ended.
struct HidReadResult {
    std::error_code error; ///< win32api; 1167 when the device has gone
    std::size_t count = 0;
    bool stopped = false;                ///< the stop event was set before any data arrived
    IoStage stage = IoStage::completion; ///< where `error` arose
};

/// HID face: one opened HID interface. Closing is destruction.
class KIV_EXPORT HidDevice {
public:
    virtual ~HidDevice() = default;

    std::error_code attributes(HidAttributes& attributes);
    /// An NTSTATUS code when the report descriptor cannot be parsed.
    std::error_code valueCaps(HidReportKind kind, std::vector<HidValueCap>& out);
    /// `buffer` holds the report id in byte 0 and is `length` bytes, the report's full
    /// length: 87 for no buffer or length 0; an answer shorter than `length` fails with 31,
    /// since the rest of the buffer would hand stale bytes to the decoder.
    ///
    /// A `stop` that is set fails the call with 995 before it starts; one set while the call
    /// waits for the device ends the wait with 995 on a backend that can leave a request (the
    /// simulator's; a hidraw ioctl under way runs to the kernel's own limit).
    std::error_code getFeature(std::uint8_t* buffer, std::size_t length,
                               const StopEvent* stop = nullptr);
    /// 87 for no buffer or length 0; 31 when the device takes fewer than `length` bytes;
    /// `stop` as for getFeature.
    std::error_code setFeature(const std::uint8_t* buffer, std::size_t length,
                               const StopEvent* stop = nullptr);
    /// Blocks until input arrives, the device fails, or `stop` is set. No buffer, or none
    /// to read into, fails with 1784 before anything starts.
    HidReadResult read(std::uint8_t* buffer, std::size_t capacity, const StopEvent& stop);

protected:
    virtual std::error_code platformAttributes(HidAttributes& attributes) = 0;
    virtual std::error_code platformValueCaps(HidReportKind kind,
                                              std::vector<HidValueCap>& out) = 0;
    /// `buffer` is non-null and `length` non-zero; `received` is how many bytes came. `stop`,
    /// when given, was not set when the call started.
    virtual std::error_code platformGetFeature(std::uint8_t* buffer, std::size_t length,
                                               std::size_t& received, const StopEvent* stop) = 0;
    virtual std::error_code platformSetFeature(const std::uint8_t* buffer, std::size_t length,
                                               std::size_t& sent, const StopEvent* stop) = 0;
    virtual HidReadResult platformRead(std::uint8_t* buffer, std::size_t capacity,
                                       const StopEvent& stop) = 0;
};

/// A USB interface setting as its descriptor gives it.
struct UsbInterfaceDescriptor {
    std::uint8_t bInterfaceNumber = 0;
    std::uint8_t bAlternateSetting = 0;
    std::uint8_t bNumEndpoints = 0;
    std::uint8_t bInterfaceClass = 0;
    std::uint8_t bInterfaceSubClass = 0;
    std::uint8_t bInterfaceProtocol = 0;
};

enum class UsbdPipeType : std::uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

/// One endpoint of a USB interface setting.
struct PipeInformation {
    UsbdPipeType PipeType = UsbdPipeType::Control;
    std::uint8_t PipeId = 0; ///< endpoint address: bit 7 set for IN
    std::uint16_t MaximumPacketSize = 0;
    std::uint8_t Interval = 0;
};

/// A USB control transfer's setup packet.
struct SetupPacket {
    std::uint8_t RequestType = 0;
    std::uint8_t Request = 0;
    std::uint16_t Value = 0;
    std::uint16_t Index = 0;
    std::uint16_t Length = 0;
};

/// What became of a pipe transfer, in the same words on every backend. Each backend decides
/// it once, from its native failure, in one place; each transport maps it to its own numbers.
/// `error` always carries a win32api code as well, the same on every backend:
///   stalled     23 (ERROR_CRC): the endpoint refused the transfer and stays halted, every
///               later transfer on it failing alike, until resetPipe clears the halt
///   deviceGone  31 (ERROR_GEN_FAILURE): the device has left the bus; the number WinUSB gives
///               a transfer whose device vanished
///   stopped     995 (ERROR_OPERATION_ABORTED): ended by the stop event or abortPipe
///   failed      anything else: 121 (ERROR_SEM_TIMEOUT) for a time-out, 1117
///               (ERROR_IO_DEVICE) for a transfer the bus or host controller lost, 87, 1784,
///               8, ... for a request that could not start
/// None of these shares its number with another, so a code read alone still tells them
/// apart; 31 is kept for removal only.
enum class TransferStatus : std::uint8_t { completed, stopped, stalled, deviceGone, failed };

/// What became of one pipe transfer (see TransferStatus).
struct KIV_EXPORT TransferResult {
    TransferStatus status = TransferStatus::completed;
    std::error_code error; ///< win32api; empty exactly when completed
    std::size_t transferred = 0;
    IoStage stage = IoStage::completion; ///< where a failure arose

    /// A failed transfer that ran out of its time (121).
    [[nodiscard]] bool timedOut() const noexcept;
};

/// USB pipes face: one initialised WinUSB-style interface. Freeing is destruction.
class KIV_EXPORT UsbPipeInterface {
public:
    virtual ~UsbPipeInterface() = default;
    UsbPipeInterface() = default;
    UsbPipeInterface(const UsbPipeInterface&) = delete;
    UsbPipeInterface& operator=(const UsbPipeInterface&) = delete;

    bool queryInterfaceSettings(std::uint8_t alternate, UsbInterfaceDescriptor& out);
    bool queryPipe(std::uint8_t alternate, std::uint8_t index, PipeInformation& out);
    /// A transfer without a buffer for its `length` bytes fails at submit with 1784. A pad that
    /// stops taking data must not hold its caller for ever: a write still under way after
    /// `timeout` is cancelled and fails with 121; a timeout that is not positive (WinUSB's
    /// "no limit") is refused at submit with 87.
    TransferResult writePipe(std::uint8_t pipeId, const std::uint8_t* data, std::size_t length,
                             std::chrono::milliseconds timeout);
    /// Blocks until data, a failure, `stop` (when given) or abortPipe.
    TransferResult readPipe(std::uint8_t pipeId, std::uint8_t* buffer, std::size_t capacity,
                            const StopEvent* stop);
    TransferResult controlTransfer(const SetupPacket& setup, std::uint8_t* data);
    /// Empty on success; win32api otherwise: 87 for a pipe that no setting of the interface
    /// has, 31 when the device has gone.
    std::error_code resetPipe(std::uint8_t pipeId);
    std::error_code abortPipe(std::uint8_t pipeId);
    std::error_code flushPipe(std::uint8_t pipeId);

protected:
    virtual bool platformQueryInterfaceSettings(std::uint8_t alternate,
                                                UsbInterfaceDescriptor& out) = 0;
    virtual bool platformQueryPipe(std::uint8_t alternate, std::uint8_t index,
                                   PipeInformation& out) = 0;
    /// The buffer is there for every byte the transfer names; `timeout` is positive.
    virtual TransferResult platformWritePipe(std::uint8_t pipeId, const std::uint8_t* data,
                                             std::size_t length,
                                             std::chrono::milliseconds timeout) = 0;
    virtual TransferResult platformReadPipe(std::uint8_t pipeId, std::uint8_t* buffer,
                                            std::size_t capacity, const StopEvent* stop) = 0;
    virtual TransferResult platformControlTransfer(const SetupPacket& setup,
                                                   std::uint8_t* data) = 0;
    /// `pipeId` is one of the interface's pipes.
    virtual std::error_code platformResetPipe(std::uint8_t pipeId) = 0;
    virtual std::error_code platformAbortPipe(std::uint8_t pipeId) = 0;
    virtual std::error_code platformFlushPipe(std::uint8_t pipeId) = 0;

private:
    [[nodiscard]] bool knownPipe(std::uint8_t pipeId);

    /// The endpoint addresses of every setting, read once: they do not change while the
    /// interface is open.
    std::once_flag pipesRead_;
    std::vector<std::uint8_t> pipeIds_;
};

/// An opened USB interface file that no pipe library has taken over yet. Closing is
/// destruction.
class KIV_EXPORT UsbInterfaceFile {
public:
    virtual ~UsbInterfaceFile() = default;
};

/// The run-time binding of the USB pipe library: all functions or none.
class KIV_EXPORT UsbBinding {
public:
    virtual ~UsbBinding() = default;
    /// Opens the interface file at `path`, which needs no library: so a caller learns
    /// whether there is an interface at all before it loads one. win32api codes as openHid.
    virtual std::error_code open(const std::wstring& path, bool exclusive,
                                 std::unique_ptr<UsbInterfaceFile>& out) = 0;
    virtual bool load() = 0;
    [[nodiscard]] virtual bool isLoaded() const = 0;
    /// Initialises the pipes of a file that this binding opened, and takes the file over
    /// (a failure closes it); an error code (win32api) when the interface is not ours, it
    /// cannot be claimed, or the binding is not loaded.
    virtual std::error_code initialize(std::unique_ptr<UsbInterfaceFile> file,
                                       std::unique_ptr<UsbPipeInterface>& out) = 0;
};

/// Device changes face: a notice that the set of devices may have changed (a pad arrived or
/// left). `descriptor()` polls readable while notices are pending, for poll() or a
/// QSocketNotifier; `takeNotices()` consumes them and answers whether any concerned the devices
/// (a backend may wake for other things, which it then drops). Closing is destruction.
class KIV_EXPORT DeviceChangeNotifier {
public:
    virtual ~DeviceChangeNotifier() = default;
    [[nodiscard]] virtual int descriptor() const noexcept = 0;
    virtual bool takeNotices() = 0;
};

/// A backend: the device tree, HID devices, USB pipe bindings and device-change notices.
/// currentPlatform() is the process's own.
class KIV_EXPORT Platform {
public:
    virtual ~Platform() = default;
    virtual DeviceTree& deviceTree() = 0;
    /// win32api codes: 2 missing path, 5 access denied, 32 held by another opener.
    virtual std::error_code openHid(const std::wstring& path, bool exclusive,
                                    std::unique_ptr<HidDevice>& out) = 0;
    /// A fresh, not yet loaded binding for one transport object.
    virtual std::shared_ptr<UsbBinding> makeUsbBinding() = 0;
    /// Starts watching for device changes. std::system_error (win32api) naming the failing call
    /// when the platform cannot watch.
    virtual std::unique_ptr<DeviceChangeNotifier> watchDeviceChanges() = 0;
};

/// The process's backend, chosen once: the simulator client when KIV_SIM_DIR names a
/// simulator directory, the Linux backend otherwise.
KIV_EXPORT Platform& currentPlatform();

} // namespace Tabrix::Platform
