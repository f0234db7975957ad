#pragma once

#include "support/fakepad/FakePad.h"
#include "utilities/runner/DeviceActions.h"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace Tabrix::Kivutilities::Testing {

using Kiv::Testing::FakePad;

// One pad of a scripted run: what discovery reports and how connecting it goes. The FakePad
// outlives the run, so a test can read its records afterwards.
struct ScriptedPad {
    Kiv::UsbPadDevice device;
    std::shared_ptr<FakePad> pad = std::make_shared<FakePad>();
    std::error_code connectError{};      // returned by the connect
    std::exception_ptr connectFailure{}; // thrown by the connect, after the transport exists
};

// A pad found under the TLS interface class.
struct ScriptedTlsPad {
    std::wstring path;
    std::shared_ptr<FakePad> pad = std::make_shared<FakePad>();
    std::error_code connectError{};
    std::exception_ptr connectFailure{};
};

Kiv::UsbPadDevice padDevice(std::uint16_t product, std::uint16_t release = 0x0100,
                            std::wstring hidPath = L"/dev/hidraw0");

// The runner's pad source over scripted pads. The transport it lends each action forwards to
// the pad's FakePad; destroying the transport drops its reference to the pad.
class ScriptedPadSource {
public:
    explicit ScriptedPadSource(std::vector<ScriptedPad> pads, std::vector<ScriptedTlsPad> tls = {},
                               bool tlsLibrariesPresent = true)
        : pads_(std::move(pads)), tlsPads_(std::move(tls)), tlsPresent_(tlsLibrariesPresent) {}

    PadSource source();
    ScriptedPad& operator[](std::size_t index) { return pads_.at(index); }
    // The `exclusive` argument of every connect, in call order.
    std::vector<bool> exclusiveRequests() const;
    // How each TLS connect asked to open its pad, in call order.
    std::vector<TlsOpening> tlsOpenings() const;
    ScriptedTlsPad& tls(std::size_t index) { return tlsPads_.at(index); }

private:
    std::error_code connect(const Kiv::UsbPadDevice& device, bool exclusive,
                            std::unique_ptr<Kiv::Interface>& transport);

    std::error_code connectTls(const std::wstring& path, TlsOpening opening,
                               std::unique_ptr<Kiv::Interface>& transport);

    std::vector<ScriptedPad> pads_;
    std::vector<ScriptedTlsPad> tlsPads_;
    bool tlsPresent_;
    mutable std::mutex mutex_;
    std::vector<bool> exclusiveRequests_;
    std::vector<TlsOpening> tlsOpenings_;
};

// What the front end was handed, and how the run ended.
struct Presented {
    int calls = 0;
    std::wstring caption;
    std::wstring text;
    std::optional<RunOutcome> outcome; // none until the run answered

    Present present();
};

// "Tablets found:" with its 35 spaces and the empty line.
std::wstring heading();

// Runs `job` over the scripted pads and answers what was presented.
Presented runScripted(ScriptedPadSource& pads, const DeviceJob& job, bool sharedAccess = false);

} // namespace Tabrix::Kivutilities::Testing
