#pragma once

// One pad as kivsim plays it: the firmware model, its place on the bus (present or not, its
// port, ids and interfaces), its pen, its screen file and the faults a person asked for.

#include "sim/model/PadModel.h"
#include "sim/model/PenScript.h"
#include "sim/model/PenTrace.h"
#include "sim/server/PrivateDirectory.h"
#include "sim/server/TlsPad.h"
#include "sim/server/TransportFaults.h"
#include "utility/cpp/platform/Platform.h"
#include "utility/cpp/platform/sim/SimWire.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace Tabrix::Kivsim {

using SteadyClock = std::chrono::steady_clock;

// One pen sample as the pad sends it, with its time count (when the pad sampled it, not when
// it went out) and sequence number; or, from a
// recording, another input report to send as it is.
struct PenTick {
    PenSample sample;
    std::uint16_t timeCount = 0;
    std::uint16_t sequence = 0;
    std::span<const std::uint8_t> report; // empty for a pen sample
};

class PadRuntime {
public:
    // The pad's folder (its name) is made in `directory`, which outlives the pad.
    PadRuntime(PadDescription spec, std::size_t index, std::shared_ptr<const PenTrace> trace,
               const PrivateDirectory& directory, PadModel::Log log);

    PadModel& model() noexcept { return model_; }
    const PadModel& model() const noexcept { return model_; }
    const PadDescription& spec() const noexcept { return model_.spec(); }
    const std::string& name() const noexcept { return model_.spec().name; }
    TransportFaults& faults() noexcept { return faults_; }
    const TransportFaults& faults() const noexcept { return faults_; }

    // --- on the bus ---
    [[nodiscard]] bool present() const noexcept { return present_; }
    // Increases at every unplug: connections opened before it belong to a gone device.
    [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }
    void unplug();
    // Comes back freshly powered; `after` schedules it instead.
    void plug();
    void plugAt(SteadyClock::time_point when) { replugAt_ = when; }
    [[nodiscard]] std::optional<SteadyClock::time_point> replugAt() const { return replugAt_; }

    [[nodiscard]] bool hasBulk() const noexcept { return spec().kind == PadKind::composite; }
    [[nodiscard]] bool hasHid() const noexcept { return spec().kind != PadKind::tls; }
    // A TLS pad's out-of-band items, session and bulk IN bytes; null for the other kinds.
    [[nodiscard]] TlsPad* tls() noexcept { return tls_.get(); }
    [[nodiscard]] const TlsPad* tls() const noexcept { return tls_.get(); }
    // A halted bulk OUT endpoint stalls every transfer until the host resets the pipe (or
    // the pad powers up afresh).
    [[nodiscard]] bool bulkHalted() const noexcept { return bulkHalted_; }
    void haltBulk(bool halted) noexcept { bulkHalted_ = halted; }
    [[nodiscard]] std::wstring hidPath() const;
    [[nodiscard]] std::wstring bulkPath() const;
    [[nodiscard]] std::wstring tlsPath() const;
    // The device as a host's kernel lists it: port, serial, ids, power state and interfaces.
    [[nodiscard]] Platform::SimWire::DeviceFacts deviceFacts() const;

    // --- pen ---
    // The next pen sample when one is due at `now` (nothing otherwise); call again until
    // nothing comes. `listening` says whether a host takes the pad's input now.
    std::optional<PenTick> nextPenSample(SteadyClock::time_point now, bool listening);
    // The same as the input report of the pad's pen mode (a sealed pair while the pad's pen
    // is sealed), padded as HID delivers it. A
    // recorded report the pad does not have (not that id, or not that length) is skipped.
    std::optional<std::vector<std::uint8_t>> nextPenReport(SteadyClock::time_point now,
                                                           bool listening);
    // An input report as HID delivers it (padded to the longest); nothing when the pad has
    // no input report of that id and length.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>>
    inputReport(std::span<const std::uint8_t> report) const;
    [[nodiscard]] std::optional<SteadyClock::time_point> nextPenDue(bool listening) const;
    // The pen reports' time count: milliseconds since power-up from the `clock` key's start,
    // wrapping at 65536, for a sample the pad took at `sampled`.
    [[nodiscard]] std::uint16_t timeCountAt(SteadyClock::time_point sampled) const;
    [[nodiscard]] std::uint16_t timeCountNow() const;

    // --- a signer ---
    // From the first steps on, the pen plays only its script (nothing once it has played),
    // not the looping trace. std::length_error when the steps do not fit; none is taken then.
    void sign(std::vector<PenScript::Step> steps);
    // Back to the looping trace; the steps still to play are dropped.
    void stopSigning() noexcept;
    // Null while the pad plays its looping trace.
    [[nodiscard]] const PenScript* script() const noexcept { return script_ ? &*script_ : nullptr; }
    // What a tap on the screen needs: the screen, the tablet, the pressure and report rate.
    [[nodiscard]] PenGeometry penGeometry() const;

    // --- screen ---
    [[nodiscard]] std::filesystem::path screenPath() const {
        return directory_.path() / name() / screenFileName;
    }
    // Writes the screen file when the model's screen changed since the last write; a failure
    // is logged.
    void saveScreenIfChanged();
    // Writes the first screen file; DirectoryRefused or std::system_error says why it cannot.
    void saveFirstScreen();

private:
    static constexpr const char* screenFileName = "screen.png";

    std::wstring wideName() const;
    void writeScreen();

    PadModel model_;
    PadModel::Log log_;
    std::uint32_t port_; // the pad's place on the bus, kept across replugs
    const PrivateDirectory& directory_;
    TransportFaults faults_;
    std::unique_ptr<TlsPad> tls_;

    bool present_ = true;
    bool bulkHalted_ = false;
    std::uint64_t generation_ = 1;
    std::optional<SteadyClock::time_point> replugAt_;

    std::shared_ptr<const PenTrace> trace_;
    std::size_t traceIndex_ = 0;
    std::optional<SteadyClock::time_point> traceStart_; // when sample 0 of this round played
    SteadyClock::time_point poweredAt_;
    std::uint16_t sequence_ = 0;
    std::uint64_t sealedReports_ = 0; // the nonce of the next sealed pen report
    std::optional<PenScript> script_;
    std::vector<std::uint8_t> scriptReport_; // the report a script's tick points at

    std::optional<std::uint64_t> savedVersion_;
};

} // namespace Tabrix::Kivsim
