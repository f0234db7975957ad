/*
 * Runs one pad on the bus. It keeps the firmware model, whether the pad is present, a generation
 * that marks each unplug, and any scheduled replug. From the pad's name and kind it builds the
 * device paths and device facts. Pen input comes from either a looping recorded trace or a queued
 * signing script. It is paced by the pad's report rate and pauses while no host listens.
 * `traceStart_` anchors each trace round and is shifted or reset to keep that pace. The model's
 * screen is written as a PNG into the pad's folder whenever its version changes.
 */
#include "sim/server/PadRuntime.h"

#include "sdk/usb/Discovery.h"

namespace Tabrix::Kivsim {
namespace {

// The gap between two rounds of a pen trace: the pen is out of range.
constexpr auto roundGap = std::chrono::milliseconds(700);
// A loop that fell this far behind (a stalled machine) skips ahead instead of bursting.
constexpr auto maxLag = std::chrono::milliseconds(200);

// Copies each char into one wchar_t, with no multibyte decoding.
std::wstring widen(const std::string& text) {
    return {text.begin(), text.end()};
}

} // namespace

// The bus port is `index + 1`, so the first pad sits on port 1. Only TLS pads get a `TlsPad`.
PadRuntime::PadRuntime(PadDescription spec, std::size_t index,
                       std::shared_ptr<const PenTrace> trace, const PrivateDirectory& directory,
                       PadModel::Log log)
    : model_(std::move(spec)), log_(std::move(log)), port_(static_cast<std::uint32_t>(index + 1)),
      directory_(directory), trace_(std::move(trace)), poweredAt_(SteadyClock::now()) {
    model_.setLog(log_);
    if (model_.spec().kind == PadKind::tls) {
        tls_ = std::make_unique<TlsPad>(model_, faults_, name(), log_);
    }
}

void PadRuntime::unplug() {
    // Unplugging twice does nothing more. `generation_` grows only on a real unplug, so
    // connections from before it are treated as belonging to a gone device.
    if (!present_) {
        return;
    }
    present_ = false;
    ++generation_;
    replugAt_.reset();
    traceStart_.reset();
    if (script_) {
        script_->clear(); // the signer's hand left with the pad; it stays a signer's pad
    }
    if (tls_) {
        tls_->reset(); // pending reads learn of it from the bus
    }
}

void PadRuntime::plug() {
    // Any scheduled replug is cancelled even when the pad is already present.
    replugAt_.reset();
    if (present_) {
        return;
    }
    // Powering on starts everything afresh: the endpoint halt is cleared, time counts restart from
    // `clockStart`, and the trace and sequence numbers start at zero.
    model_.powerOn();
    bulkHalted_ = false;
    poweredAt_ = SteadyClock::now();
    traceIndex_ = 0;
    sequence_ = 0;
    if (tls_) {
        tls_->reset();
    }
    present_ = true;
    // Power-on may change the model's screen, so the file is brought up to date.
    saveScreenIfChanged();
}

std::wstring PadRuntime::wideName() const {
    return widen(name());
}

std::wstring PadRuntime::hidPath() const {
    return L"kivsim/" + wideName() + L"/hid";
}
std::wstring PadRuntime::bulkPath() const {
    return L"kivsim/" + wideName() + L"/bulk";
}

std::wstring PadRuntime::tlsPath() const {
    return L"kivsim/" + wideName() + L"/tls";
}

Platform::SimWire::DeviceFacts PadRuntime::deviceFacts() const {
    Platform::SimWire::DeviceFacts facts{port_,
                                         L"KIVSIM-" + wideName(),
                                         spec().vendorId,
                                         spec().productId,
                                         spec().release,
                                         faults_.power,
                                         {}};
    // The HID and TLS interfaces are number 0 and the bulk interface is number 1. A composite pad
    // lists both HID and bulk.
    constexpr std::uint8_t vendorClass = 0xFF;
    if (hasHid()) {
        facts.interfaces.push_back(
            {0, Platform::SimWire::usbClassHid, Kiv::HidInterfaceGuid, hidPath()});
    }
    if (hasBulk()) {
        facts.interfaces.push_back({1, vendorClass, Kiv::BulkInterfaceGuid, bulkPath()});
    }
    if (tls_) {
        facts.interfaces.push_back({0, vendorClass, Kiv::TlsInterfaceGuid, tlsPath()});
    }
    return facts;
}

std::optional<SteadyClock::time_point> PadRuntime::nextPenDue(bool listening) const {
    // A report rate of 0 means the pad has no pen. It also keeps `nextPenSample` from dividing by
    // that rate.
    if (!present_ || !listening || spec().reportRate == 0) {
        return std::nullopt;
    }
    if (script_) {
        return script_->nextDue();
    }
    if (!trace_) {
        return std::nullopt;
    }
    if (!traceStart_) {
        // The epoch is earlier than any `now`, so the first sample is due at once.
        return SteadyClock::time_point{}; // a new round starts at once
    }
    return *traceStart_ + trace_->samples[traceIndex_].at;
}

std::optional<std::vector<std::uint8_t>> PadRuntime::nextPenReport(SteadyClock::time_point now,
                                                                   bool listening) {
    // Recorded reports that the pad does not have are skipped, and the loop moves on to the next
    // due tick.
    while (const auto tick = nextPenSample(now, listening)) {
        if (tick->report.empty()) {
            // The nonce is incremented first, so the first sealed report uses 1.
            auto report = model_.penSealed() && hasHid()
                              ? encodeSealedPenReport(tick->sample, ++sealedReports_)
                              : encodePenReport(model_.penMode(), tick->sample, tick->timeCount,
                                                tick->sequence);
            report.resize(model_.reports().maxInputLength(), 0);
            return report;
        }
        if (auto report = inputReport(tick->report)) {
            return report;
        }
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>>
PadRuntime::inputReport(std::span<const std::uint8_t> report) const {
    const auto& reports = model_.reports();
    // The length must equal the id's defined input length. For example, 9 bytes for an id whose
    // report is 10 bytes long gives nothing.
    if (report.empty() || reports.inputLength(report[0]) != report.size()) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> padded(report.begin(), report.end());
    padded.resize(reports.maxInputLength(), 0);
    return padded;
}

std::optional<PenTick> PadRuntime::nextPenSample(SteadyClock::time_point now, bool listening) {
    // `traceIndex_` keeps its place, so the next host resumes the trace from that sample.
    if (!listening) {
        traceStart_.reset(); // the next host starts a fresh round
        if (script_) {
            script_->restartStep();
        }
        return std::nullopt;
    }
    const auto due = nextPenDue(listening);
    if (!due || *due > now) {
        return std::nullopt;
    }
    if (script_) {
        // The period in microseconds: at 200 reports per second it is 1,000,000 / 200 = 5000 µs.
        auto entry = script_->next(now, std::chrono::microseconds(1'000'000 / spec().reportRate));
        if (!entry) {
            return std::nullopt;
        }
        // Kept in a member because the tick's span points at these bytes. They stay valid until
        // the next call.
        scriptReport_ = std::move(entry->report);
        // Only pen samples advance the sequence. Recorded reports carry the current value.
        return PenTick{entry->sample, timeCountAt(script_->lastDue()),
                       scriptReport_.empty() ? sequence_++ : sequence_, scriptReport_};
    }
    // At the start of a round, or after falling more than 200 ms behind, the trace is re-anchored
    // so that this sample plays now.
    if (!traceStart_ || now - *due > maxLag) {
        traceStart_ = now - trace_->samples[traceIndex_].at;
    }
    const auto& entry = trace_->samples[traceIndex_];
    const auto playedAt = *traceStart_ + entry.at;
    const PenTick tick{entry.sample, timeCountAt(playedAt),
                       entry.report.empty() ? sequence_++ : sequence_, entry.report};

    // The recording's own pace, but never faster than the pad's report rate.
    const auto period = std::chrono::microseconds(1'000'000 / spec().reportRate);
    // After the last sample, the next round starts `roundGap` (700 ms) after the last sample
    // played.
    if (++traceIndex_ == trace_->samples.size()) {
        traceIndex_ = 0;
        traceStart_ = playedAt + roundGap;
    } else {
        const auto gap = trace_->samples[traceIndex_].at - trace_->samples[traceIndex_ - 1].at;
        // A recorded gap shorter than the period pushes the rest of the round later. For example,
        // with a period of 5 ms and a gap of 2 ms, the start moves by 3 ms, so the next sample
        // comes 5 ms after this one.
        if (gap < period) {
            *traceStart_ += period - gap;
        }
    }
    return tick;
}

std::uint16_t PadRuntime::timeCountAt(SteadyClock::time_point sampled) const {
    const auto sincePowerUp =
        std::chrono::duration_cast<std::chrono::milliseconds>(sampled - poweredAt_).count();
    // Times before power-up count as 0. The cast wraps at 65536: `clockStart` 100 plus 70000 ms
    // gives 70100 − 65536 = 4564.
    return static_cast<std::uint16_t>(spec().clockStart + std::max<std::int64_t>(0, sincePowerUp));
}

std::uint16_t PadRuntime::timeCountNow() const {
    return timeCountAt(SteadyClock::now());
}

void PadRuntime::sign(std::vector<PenScript::Step> steps) {
    // Steps still queued count against the limit, so several calls cannot together exceed it.
    const std::size_t queued = script_ ? script_->stepsLeft() : 0;
    if (queued + steps.size() > PenScript::maxSteps) {
        throw std::length_error("a pad plays at most " + std::to_string(PenScript::maxSteps) +
                                " steps at a time; " + std::to_string(queued) +
                                " are still to play");
    }
    // The script is created only after the size check, so a rejected call leaves the pad as it
    // was.
    if (!script_) {
        script_.emplace();
    }
    for (auto& step : steps) {
        script_->append(std::move(step));
    }
}

void PadRuntime::stopSigning() noexcept {
    script_.reset();
    // Clearing the anchor makes the trace start a fresh round at once.
    traceStart_.reset();
}

PenGeometry PadRuntime::penGeometry() const {
    return {spec().screenWidth, spec().screenHeight, spec().tabletMaxX,
            spec().tabletMaxY,  spec().maxPressure,  spec().reportRate};
}

void PadRuntime::saveScreenIfChanged() {
    // `savedVersion_` starts empty, so the first check always writes.
    if (savedVersion_ == model_.screenVersion()) {
        return;
    }
    try {
        writeScreen();
    } catch (const std::exception& error) {
        // On failure the version is still marked as saved, so no retry happens until the screen
        // changes again.
        savedVersion_ = model_.screenVersion(); // say it once, not on every change check
        if (log_) {
            log_(std::string("cannot write the screen: ") + error.what());
        }
    }
}

void PadRuntime::saveFirstScreen() {
    writeScreen();
}

void PadRuntime::writeScreen() {
    // The folder is looked up each time: one that a person removed is made again.
    directory_.folder(name()).replace(screenFileName, encodePng(model_.screen()));
    // Set only after the file was replaced. A throw from `replace` leaves it unchanged and reaches
    // the caller.
    savedVersion_ = model_.screenVersion();
}

} // namespace Tabrix::Kivsim
