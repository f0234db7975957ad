#pragma once

#include "sdk/usb/Discovery.h"
#include "sdk/usb/Interface.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

// The frame of the tools that run one job on every attached pad at once: discovery, one
// thread per pad, connection, failure lines, and the assembly of the text a front end shows.
namespace Tabrix::Kivutilities {

// A tool's work on one connected pad: writes its result into the stream; may take the
// transport out of the pointer or leave it for the runner to destroy.
using DeviceJob = std::function<void(std::wostream&, std::unique_ptr<Kiv::Interface>&)>;

// Shows the final text of a run under the tool's caption (console or message box).
using Present = std::function<void(const std::wstring& caption, const std::wstring& text)>;

enum class DeviceKind : std::uint32_t {
    hid = 0, // found on the HID bus, reached through UsbInterface
    tls = 1, // found under the TLS interface class, reached through TlsInterface
};

// How a TLS pad is opened: out of band only (control transfers, no TLS session) or with the
// TLS session. The values are the transport's own.
enum class TlsOpening : int { outOfBandOnly = 1, session = 2 };

// Where the pads come from and how one is opened. The default is the process's platform
// (getUsbPadDevices and UsbInterface); tests put scripted pads in its place.
struct PadSource {
    using ListUsbPads = std::function<std::vector<Kiv::UsbPadDevice>()>;
    // Creates the pad's transport into `transport`, then connects it. Failures of the system
    // while opening come back as the code; the transport stays in the pointer either way.
    using ConnectUsbPad =
        std::function<std::error_code(const Kiv::UsbPadDevice& device, bool exclusive,
                                      std::unique_ptr<Kiv::Interface>& transport)>;

    using ListTlsPads = std::function<std::vector<std::wstring>()>;
    using TlsAvailable = std::function<bool()>;
    // Creates the TLS pad's transport into `transport`, connects it and, with a session, runs
    // the opening exchange. Failures of the system while opening come back as the code.
    using ConnectTlsPad = std::function<std::error_code(
        const std::wstring& path, TlsOpening opening, std::unique_ptr<Kiv::Interface>& transport)>;

    ListUsbPads listUsbPads;
    ConnectUsbPad connectUsbPad;
    // Without these a source has no TLS pads.
    ListTlsPads listTlsPads{};
    TlsAvailable tlsLibrariesPresent{};
    ConnectTlsPad connectTlsPad{};
};

PadSource usbPadSource();
// The same over one platform (tests give a fake one).
PadSource usbPadSource(Platform::Platform& platform);

// How a run ended, as the program's exit status tells a script.
enum class RunOutcome {
    allDone,   // every pad's job ran to its end, or no pad was found
    padFailed, // at least one pad's line says it failed: connect, job or TLS libraries
    runFailed, // the run itself failed ("exception!")
};

// 0 when every pad was done or none was found, 1 otherwise.
int exitStatus(RunOutcome outcome) noexcept;

// For a job whose own text says the pad failed without an exception ("failed (...)"): the pad
// then counts as failed for the run's outcome. `text` is the stream the runner gave the job.
void markPadFailed(std::wostream& text);

// One pad of a run. Called on its own thread; writes only into its own `text`.
struct DeviceAction {
    DeviceKind kind = DeviceKind::hid;
    Kiv::UsbPadDevice usbDevice{0, 0, 0, {}, {}, 0}; // empty for a TLS pad
    std::wstring tlsPath;                            // empty for a HID pad
    DeviceJob job;
    bool sharedAccess = false;
    std::wostringstream text;
    PadSource::ConnectUsbPad connectUsbPad; // how a HID pad is opened
    PadSource::TlsAvailable tlsLibrariesPresent;
    PadSource::ConnectTlsPad connectTlsPad; // how a TLS pad is opened
    bool failed = false;                    // set by the call: the pad's line says it failed

    void operator()();

private:
    std::error_code connect(std::unique_ptr<Kiv::Interface>& transport);
    void writeIdentity();
};

// The whole run: every pad's action on its own thread, then the assembled text handed to
// `present` once. A failure of the run itself is presented as "exception!". Never throws
// for a pad's failure; `present`'s own exceptions pass through. The pads are the process's
// own unless a source is given (the default is made by the caller, which then links the
// platform's backends).
RunOutcome runDeviceActions(const std::wstring& caption, const DeviceJob& job, bool sharedAccess,
                            const Present& present, const PadSource& source = usbPadSource());

} // namespace Tabrix::Kivutilities
