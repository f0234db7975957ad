/*
 * Runs one job on every pad at once. runAll makes an action for each HID pad, then each TLS pad,
 * and RunningPads starts each on its own thread. An action connects, runs the job and writes its
 * pad's line into its own stream; every exception is caught on that thread and becomes text. Only
 * after all threads are joined are the lines joined under a heading and the failed flags combined.
 * runDeviceActions then hands the text to present once and turns the result into a RunOutcome.
 */
#include "utilities/runner/DeviceActions.h"

#include "utilities/runner/WideText.h"

#include <exception>
#include <iomanip>
#include <stdexcept>
#include <thread>

namespace Tabrix::Kivutilities {
namespace {

// The actions of a run and their threads. Whatever leaves a run early, every started thread
// is joined before the actions it works on are destroyed.
class RunningPads {
public:
    RunningPads() = default;
    RunningPads(const RunningPads&) = delete;
    RunningPads& operator=(const RunningPads&) = delete;
    ~RunningPads() { joinAll(); }

    void start(std::unique_ptr<DeviceAction> action) {
        // Reserved first so the later emplace_back needs no allocation; only the thread's start
        // can then throw, and pop_back keeps actions_ and threads_ the same length.
        threads_.reserve(threads_.size() + 1);
        actions_.push_back(std::move(action));
        try {
            // std::ref makes the thread call the action owned by actions_; the unique_ptr keeps
            // its address fixed as the vector grows.
            threads_.emplace_back(std::ref(*actions_.back()));
        } catch (...) {
            actions_.pop_back();
            throw;
        }
    }

    // A second call, as the destructor's after runAll's own, finds every thread already joined and
    // does nothing.
    void joinAll() noexcept {
        for (std::thread& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

    [[nodiscard]] bool empty() const noexcept { return actions_.empty(); }
    [[nodiscard]] const std::vector<std::unique_ptr<DeviceAction>>& actions() const noexcept {
        return actions_;
    }

private:
    std::vector<std::unique_ptr<DeviceAction>> actions_;
    std::vector<std::thread> threads_; // threads_[i] runs *actions_[i]
};

// Where markPadFailed leaves its mark on a pad's stream.
int padFailedMark() {
    // xalloc gives one process-wide index; the static is initialised once, even with several
    // threads, so every action's stream uses the same slot.
    static const int index = std::ios_base::xalloc();
    return index;
}

struct RunText {
    std::wstring text;
    bool padFailed = false;
};

RunText runAll(const DeviceJob& job, bool sharedAccess, const PadSource& source) {
    // If a later start throws, this destructor joins the threads already running before their
    // actions are destroyed.
    RunningPads pads;
    for (const Kiv::UsbPadDevice& device : source.listUsbPads()) {
        auto action = std::make_unique<DeviceAction>();
        action->kind = DeviceKind::hid;
        action->usbDevice = device;
        action->job = job;
        action->sharedAccess = sharedAccess;
        action->connectUsbPad = source.connectUsbPad;
        pads.start(std::move(action));
    }
    if (source.listTlsPads) {
        for (std::wstring& path : source.listTlsPads()) {
            auto action = std::make_unique<DeviceAction>();
            action->kind = DeviceKind::tls;
            action->tlsPath = std::move(path);
            action->job = job;
            action->sharedAccess = sharedAccess;
            action->tlsLibrariesPresent = source.tlsLibrariesPresent;
            action->connectTlsPad = source.connectTlsPad;
            pads.start(std::move(action));
        }
    }

    std::wostringstream text;
    bool padFailed = false;
    text << L"Tablets found:" << std::wstring(35, L' ') << L"\n\n";
    // With no pad the text says none and padFailed stays false, so the outcome is allDone.
    if (pads.empty()) {
        text << L"none";
    } else {
        // Every action's text and flag are written by its own thread, so none is read before all
        // are joined.
        pads.joinAll();
        for (const auto& action : pads.actions()) {
            text << action->text.str() << L'\n';
            padFailed = padFailed || action->failed;
        }
    }
    return {text.str(), padFailed};
}

} // namespace

int exitStatus(RunOutcome outcome) noexcept {
    return outcome == RunOutcome::allDone ? 0 : 1;
}

void markPadFailed(std::wostream& text) {
    text.iword(padFailedMark()) = 1;
}

void DeviceAction::operator()() {
    std::unique_ptr<Kiv::Interface> transport;
    // Failed unless the job runs to its end: a connect error, missing TLS libraries and every
    // exception leave it set.
    failed = true;
    try {
        // The TLS branch without libraries returns no error and leaves the pointer empty, so the
        // pad's line is only that message and failed stays true.
        const std::error_code connected = connect(transport);
        if (transport) {
            if (connected) {
                text << L"connect failed " << connected;
            } else {
                job(text, transport);
                // A job that returns normally fails only if it called markPadFailed on this
                // stream.
                failed = text.iword(padFailedMark()) != 0;
            }
        }
    } catch (const std::exception& failure) {
        // An empty stream means the exception came before connect wrote anything, so the identity
        // is written first and the line still names its pad.
        if (text.tellp() == std::streampos(0)) {
            writeIdentity();
        }
        text << L"  - failed (exception) " << widen(failure.what());
    } catch (...) {
        // Nothing our libraries raise lands here; it must still not end the process.
        if (text.tellp() == std::streampos(0)) {
            writeIdentity();
        }
        text << L"  - failed (exception) unknown exception";
    }
    transport.reset(); // disconnects while still on the pad's own thread
}

std::error_code DeviceAction::connect(std::unique_ptr<Kiv::Interface>& transport) {
    switch (kind) {
    case DeviceKind::hid: {
        // Exclusive access is asked for unless the tool shares the pad.
        const std::error_code connected = connectUsbPad(usbDevice, !sharedAccess, transport);
        writeIdentity();
        text << L" - ";
        return connected;
    }
    case DeviceKind::tls: {
        if (!tlsLibrariesPresent()) {
            text << L"cannot connect as TLS dll not present: " << tlsPath;
            return {}; // no transport, so no job
        }
        // The reset tools share the pad, and reach it out of band, without a session.
        const std::error_code connected = connectTlsPad(
            tlsPath, sharedAccess ? TlsOpening::outOfBandOnly : TlsOpening::session, transport);
        writeIdentity();
        text << L" - ";
        return connected;
    }
    }
    // Reached only for a value outside the two kinds; operator() turns it into the pad's failure
    // line.
    throw std::logic_error("unknown DeviceKind");
}

void DeviceAction::writeIdentity() {
    if (kind == DeviceKind::tls) {
        text << tlsPath;
        return;
    }
    // Each of the three numbers is written as four hex digits, zero-padded; the old fill and
    // decimal base are put back so later text is not padded or printed in hex.
    const wchar_t fill = text.fill(L'0');
    text << std::hex << std::setw(4) << usbDevice.idVendor << L':' << std::setw(4)
         << usbDevice.idProduct << L':' << std::setw(4) << usbDevice.bcdDevice << L' ';
    text.fill(fill);
    text << std::dec;
}

RunOutcome runDeviceActions(const std::wstring& caption, const DeviceJob& job, bool sharedAccess,
                            const Present& present, const PadSource& source) {
    RunText run;
    // Starts as runFailed, so an exception from runAll keeps it; present is called outside the
    // try, so its own exceptions reach the caller.
    RunOutcome outcome = RunOutcome::runFailed;
    try {
        run = runAll(job, sharedAccess, source);
        outcome = run.padFailed ? RunOutcome::padFailed : RunOutcome::allDone;
    } catch (...) {
        run.text = L"exception!";
    }
    present(caption, run.text);
    return outcome;
}

} // namespace Tabrix::Kivutilities
