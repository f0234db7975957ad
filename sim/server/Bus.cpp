/*
 * Owns the simulated pads and keeps the devices file in the private directory in step with which
 * pads are present. The constructor builds one PadRuntime per pad description, gives pads that
 * name the same recording one shared trace, and writes each pad's first screen. After that, plug,
 * unplug, afterRequest and replugDue change presence, and each of them republishes the file.
 * Unplug tells the watcher only after the file has been written. Replug times are kept per pad:
 * replugDue acts on them, and nextReplug reports the earliest so the caller knows how long it may
 * sleep.
 */
#include "sim/server/Bus.h"

#include "sim/model/PenTrace.h"
#include "utility/cpp/platform/sim/SimWire.h"

#include <algorithm>
#include <map>
#include <span>
#include <system_error>

namespace Tabrix::Kivsim {

Bus::Bus(ServerOptions& options, const PrivateDirectory& directory, const ServerLog& log,
         BusWatcher& watcher)
    : directory_(directory), log_(log), watcher_(watcher) {
    if (options.pads.empty()) {
        options.pads = defaultPads();
    }
    validatePadSet(options.pads);

    // Traces are cached by file name, so pads naming the same recording share one parsed trace.
    // The built-in signature is made fresh for each pad because it depends on that pad's tablet
    // size, pressure and rate; a rate of 0 is raised to 1.
    std::map<std::string, std::shared_ptr<const PenTrace>> traces;
    const auto traceFor = [&](const PadDescription& pad) -> std::shared_ptr<const PenTrace> {
        // A pad's own trace file wins over the options' shared one. When both are empty, the
        // built-in signature is used.
        const auto& file = pad.trace.empty() ? options.trace : pad.trace;
        if (file.empty()) {
            return std::make_shared<const PenTrace>(
                builtinSignature(pad.tabletMaxX, pad.tabletMaxY, pad.maxPressure,
                                 std::max<unsigned>(pad.reportRate, 1)));
        }
        auto& loaded = traces[file];
        if (!loaded) {
            try {
                loaded = std::make_shared<const PenTrace>(loadHidRecording(file));
            } catch (const TraceError& bad) {
                throw StartError(bad.what());
            }
        }
        return loaded;
    };
    for (std::size_t i = 0; i < options.pads.size(); ++i) {
        const auto& spec = options.pads[i];
        // The log lambda captures this copy of the name by value rather than the spec reference
        // into options.pads.
        const std::string name = spec.name;
        pads_.push_back(std::make_unique<PadRuntime>(
            spec, i, traceFor(spec), directory_,
            [this, name](const std::string& text) { log_(name, text); }));
        try {
            pads_.back()->saveFirstScreen();
        } catch (const std::exception& error) {
            throw StartError("cannot write the screen of " + name + ": " + error.what());
        }
    }
}

PadRuntime* Bus::padByName(const std::string& name) const {
    const auto pad =
        std::find_if(pads_.begin(), pads_.end(), [&](const auto& p) { return p->name() == name; });
    return pad == pads_.end() ? nullptr : pad->get();
}

void Bus::plug(PadRuntime& pad) {
    pad.plug();
    log_(pad.name(), "on the bus");
    publishDevices();
}

void Bus::unplug(PadRuntime& pad) {
    pad.unplug();
    log_(pad.name(), "off the bus");
    publishDevices();
    watcher_.padLeft(pad);
}

void Bus::afterRequest(PadRuntime& pad) {
    pad.saveScreenIfChanged();
    // An armed unplug is checked first and returns early, so a pad whose moment came leaves the
    // bus without any replug time being set.
    if (pad.model().takeUnplugRequest()) {
        log_(pad.name(), "armed unplug: its moment came");
        unplug(pad);
        return;
    }
    if (pad.model().takeRestartRequest()) {
        unplug(pad);
        pad.plugAt(SteadyClock::now() + pad.spec().restartTime);
    }
}

void Bus::replugDue(SteadyClock::time_point now) {
    for (auto& pad : pads_) {
        if (const auto at = pad->replugAt(); at && *at <= now) {
            pad->plug();
            log_(pad->name(), "back on the bus");
            publishDevices();
        }
    }
}

std::optional<SteadyClock::time_point> Bus::nextReplug() const {
    std::optional<SteadyClock::time_point> next;
    for (const auto& pad : pads_) {
        // Keeps the earliest replug time among all pads. When no pad has a replug pending, the
        // result is nullopt.
        if (const auto at = pad->replugAt(); at && (!next || *at < *next)) {
            next = at;
        }
    }
    return next;
}

std::vector<Platform::SimWire::DeviceFacts> Bus::deviceList() const {
    std::vector<Platform::SimWire::DeviceFacts> devices;
    for (const auto& pad : pads_) {
        if (pad->present()) {
            devices.push_back(pad->deviceFacts());
        }
    }
    return devices;
}

// Does the same write as publishFirstDevices, but after start-up a failure is only logged under an
// empty pad name. At start, the same failure becomes a StartError instead.
void Bus::publishDevices() const {
    try {
        writeDevices();
    } catch (const std::system_error& error) {
        log_("", error.what());
    }
}

void Bus::publishFirstDevices() const {
    try {
        writeDevices();
    } catch (const std::system_error& error) {
        throw StartError(error.what());
    }
}

void Bus::writeDevices() const {
    std::string text;
    for (const auto& pad : pads_) {
        if (pad->present()) {
            // A TLS pad has no HID path: its one path stands in that place.
            text += pad->name() + " " + narrow(pad->hasHid() ? pad->hidPath() : pad->tlsPath()) +
                    (pad->hasBulk() ? " " + narrow(pad->bulkPath()) : "") + "\n";
        }
    }
    // Replaced by a rename, so that a watcher of the directory sees each change at once and
    // a reader never sees half a file.
    directory_.replace(Platform::SimWire::devicesFileName,
                       std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

} // namespace Tabrix::Kivsim
