// sign: captures one signature on a pad and writes it (see sign.1.md).

#include "utilities/runner/ProgramDiagnostics.h"
#include "utilities/runner/WideText.h"
#include "utilities/runner/WindowSession.h"
#include "utilities/sign/CommandLine.h"
#include "utilities/sign/DocumentBinding.h"
#include "utilities/sign/EventLog.h"
#include "utilities/sign/OutputFiles.h"
#include "utilities/sign/PadPicker.h"
#include "utilities/sign/PadSession.h"
#include "utilities/sign/SignWindow.h"

#include <QApplication>
#include <QTimer>
#include <QtGlobal>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <pthread.h>
#include <sstream>
#include <thread>
#include <tuple>

namespace {

using namespace Tabrix::Kivutilities;
using namespace Tabrix::Kivutilities::Sign;

// SIGINT, SIGTERM, SIGHUP (the terminal went) and SIGQUIT end the capture as a Cancel does,
// on a thread of their own: blocked in every other thread (the mask is inherited), taken here
// by sigwait.
class SignalWatch {
public:
    // This must run in the main thread before any other thread starts, so every thread inherits
    // the mask and only the watch thread's sigwait receives these signals.
    static void blockInThisThread() {
        const sigset_t set = watchedSignals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }

    // thread_ is declared after finished_, so the flag is initialised before the thread can read
    // it.
    explicit SignalWatch(CaptureControl& control)
        : thread_([this, &control] {
              const sigset_t set = watchedSignals();
              int signal = 0;
              // Each signal that arrives ends the capture as interrupted, with the signal's name
              // as the message. The loop stops when sigwait fails or the watch is finishing.
              while (sigwait(&set, &signal) == 0 && !finished_) {
                  control.end(Ending::interrupted, signalName(signal));
              }
          }) {}
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;
    ~SignalWatch() {
        finished_ = true;
        // The thread is woken from sigwait with a SIGTERM of its own. finished_ is set first, so
        // that signal ends the loop without ending the capture.
        pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }

private:
    static constexpr std::array<std::pair<int, const char*>, 4> watched{
        {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}}};

    static sigset_t watchedSignals() {
        sigset_t set;
        sigemptyset(&set);
        for (const auto& [signal, name] : watched) {
            sigaddset(&set, signal);
        }
        return set;
    }

    static std::string signalName(int signal) {
        for (const auto& [watchedSignal, name] : watched) {
            if (watchedSignal == signal) {
                return name;
            }
        }
        // Reached only for a signal not in the table.
        return "signal " + std::to_string(signal);
    }

    std::atomic<bool> finished_{false};
    std::thread thread_;
};

// Qt ends the program with exit(1) when the connection to the display breaks. A capture under
// way then ends as a signal ends it: the pad's screen cleared and the pad released, nothing
// written, status 3.
class DisplayLossWatch {
public:
    DisplayLossWatch(CaptureControl& control, PadSession& session, std::thread& worker,
                     EventLog& events, std::string program)
        : control_(control), session_(session), worker_(worker), events_(events),
          program_(std::move(program)) {
        // The function-local static registers atExit once per process. If that registration fails,
        // watched_ stays null and nothing runs at exit.
        static const bool registered = std::atexit(atExit) == 0;
        if (registered) {
            // Only the latest watch is recorded.
            watched_ = this;
        }
    }
    DisplayLossWatch(const DisplayLossWatch&) = delete;
    DisplayLossWatch& operator=(const DisplayLossWatch&) = delete;
    // Cleared when the watch goes out of scope, so the normal return from main finds nothing to do
    // at exit.
    ~DisplayLossWatch() { watched_ = nullptr; }

private:
    static void atExit() {
        // The exchange lets the body run at most once per watch, even if exit is reached again.
        DisplayLossWatch* const watch = watched_.exchange(nullptr);
        if (watch == nullptr) {
            return;
        }
        watch->control_.end(Ending::interrupted);
        watch->session_.stop();
        if (watch->worker_.joinable()) {
            watch->worker_.join();
        }
        const std::string said = "the connection to the display was lost; nothing written";
        std::cerr << watch->program_ << ": " << said << std::endl;
        if (watch->session_.cleanupFailure()) {
            std::cerr << watch->program_ << ": " << *watch->session_.cleanupFailure() << std::endl;
        }
        watch->events_.ended("interrupted", ExitStatus::cancelled, said);
        // _Exit skips the remaining exit handlers and static destructors, so the process ends with
        // the cancel status rather than Qt's 1.
        std::_Exit(ExitStatus::cancelled);
    }

    static inline std::atomic<DisplayLossWatch*> watched_{nullptr};
    CaptureControl& control_;
    PadSession& session_;
    std::thread& worker_;
    EventLog& events_;
    std::string program_;
};

std::vector<std::string> argumentsOf(int argc, char** argv) {
    // Leaves out argv[0]; with argc 0 the list is empty.
    return {argv + std::min(argc, 1), argv + argc};
}

PromptText promptText(const Options& options) {
    return {widen(options.prompt), widen(options.okLabel), widen(options.clearLabel),
            widen(options.cancelLabel)};
}

// Headless: the capture ends by the pad, the deadline or a signal.
void waitHeadless(CaptureControl& control,
                  std::optional<std::chrono::steady_clock::time_point> deadline) {
    // A wait that returns with no ending is turned into a timeout.
    if (control.waitForEnding(deadline).ending == Ending::none) {
        control.end(Ending::timeout);
    }
}

void runWindow(CaptureControl& control,
               std::optional<std::chrono::steady_clock::time_point> deadline,
               const std::wstring& path, double penWidth) {
    SignWindow window(control, QStringLiteral("Sign on %1").arg(QString::fromStdWString(path)),
                      penWidth);
    QTimer timeout;
    if (deadline) {
        timeout.setSingleShot(true);
        // The timer fires on the Qt thread, and ending the capture then runs the quit callback
        // that main gave the control.
        QObject::connect(&timeout, &QTimer::timeout, [&control] { control.end(Ending::timeout); });
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        // A deadline already past starts the timer at 0, so it fires as soon as the event loop
        // runs.
        timeout.start(std::max(left, std::chrono::milliseconds(0)));
    }
    window.show();
    // The capture may already have ended (by a signal or the pad) before the window showed.
    // Entering the loop only when no ending exists avoids waiting for a quit that was already
    // posted.
    if (control.ending().ending == Ending::none) {
        QApplication::exec();
    }
    window.takeInk();
    // A non-empty KIV_SIGN_GRAB names a file that receives the window's picture as PNG; an empty
    // value is ignored.
    if (const char* grab = std::getenv("KIV_SIGN_GRAB"); grab != nullptr && *grab != '\0') {
        window.grab().save(QString::fromLocal8Bit(grab), "PNG");
    }
}

// The texts as the pad showed them: valid UTF-8 whatever bytes were given.
CaptureRecord captureRecord(const Options& options, const CaptureControl& control) {
    const PromptText shown = promptText(options);
    return {toUtf8(shown.prompt), toUtf8(shown.ok), toUtf8(shown.clear), toUtf8(shown.cancel),
            control.clears()};
}

int writeSignature(const Options& options, const PadSession& session, const CaptureControl& control,
                   const std::optional<DocumentBinding>& document, std::ostream& said) {
    Signature signature;
    signature.pad = session.description();
    signature.startTime = session.startTime();
    signature.strokes = control.strokes();
    // The samples and their stroke indices come from one call, so the two lists stay paired by
    // index.
    std::tie(signature.samples, signature.sampleStroke) = control.samples();
    assignSampleTimes(signature);
    signature.endTime = utcTimestamp(control.ending().at);
    signature.capture = captureRecord(options, control);
    signature.document = document;
    try {
        OutputFiles files;
        // The default margin applies only when cropping is asked for without a margin. Without
        // cropping, no margin is used even if one was given.
        const Drawing drawing{options.penWidth,
                              options.crop
                                  ? std::optional(options.cropMargin.value_or(defaultCropMargin))
                                  : std::nullopt};
        stageSignature(
            signature,
            {options.svg, options.png, options.pngWidth, options.json, options.inkml, drawing},
            files);
        // commit is reached only after every output has been staged, so a failure while staging
        // stops before it.
        files.commit(std::cout);
    } catch (const std::exception& error) {
        said << "writing the signature failed: " << error.what();
        return ExitStatus::failure;
    }
    return ExitStatus::ok;
}

const char* reasonName(Ending ending) {
    switch (ending) {
    case Ending::ok:
        return "ok";
    case Ending::cancelled:
        return "cancelled";
    case Ending::timeout:
        return "timeout";
    case Ending::removed:
        return "removed";
    case Ending::interrupted:
        return "interrupted";
    case Ending::refused:
        // Matches ExitStatus::usage, which finish gives a refused capture.
        return "usage";
    case Ending::failed:
    case Ending::none:
        break;
    }
    return "failed";
}

const char* reasonName(const NoPick& none) {
    switch (none.status) {
    case ExitStatus::noPad:
        return "nopad";
    case ExitStatus::everyPadBusy:
        return "busy";
    case ExitStatus::removed:
        return "removed";
    case ExitStatus::usage:
        return "usage";
    default:
        return "failed";
    }
}

int finish(const Options& options, const PadSession& session, const CaptureControl& control,
           const std::optional<DocumentBinding>& document, EventLog& events,
           const std::string& program) {
    const EndingReport report = control.ending();
    int status = ExitStatus::failure;
    std::ostringstream said;
    switch (report.ending) {
    case Ending::ok:
        status = writeSignature(options, session, control, document, said);
        break;
    case Ending::cancelled:
        said << "cancelled; nothing written";
        status = ExitStatus::cancelled;
        break;
    case Ending::interrupted:
        said << "interrupted by " << report.message << "; nothing written";
        status = ExitStatus::cancelled;
        break;
    case Ending::timeout:
        said << "no OK within " << *options.timeoutSeconds << " s; nothing written";
        status = ExitStatus::timeout;
        break;
    case Ending::removed:
        said << report.message << "; nothing written";
        status = ExitStatus::removed;
        break;
    case Ending::refused:
        // The refusal goes straight to standard error, so said stays empty and the event carries
        // no message.
        std::cerr << program << ": " << report.message << std::endl;
        status = ExitStatus::usage;
        break;
    case Ending::failed:
    case Ending::none:
        said << report.message;
        status = ExitStatus::failure;
        break;
    }
    if (!said.str().empty()) {
        std::cerr << program << ": " << said.str() << std::endl;
    }
    if (session.cleanupFailure()) {
        std::cerr << program << ": " << *session.cleanupFailure() << std::endl;
        // A cleanup failure downgrades only a success; any other status keeps its own meaning.
        if (status == ExitStatus::ok) {
            status = ExitStatus::failure;
            // Becomes the event's message, since a successful write leaves said empty.
            said << *session.cleanupFailure();
        }
    }
    // The event's reason is "failed" whenever the status is a failure, even after an OK ending
    // whose writing failed.
    events.ended(status == ExitStatus::failure ? "failed" : reasonName(report.ending), status,
                 said.str());
    // Checked after the final event, so a log that could not be written also turns a success into
    // a failure.
    if (const auto failure = events.failure()) {
        std::cerr << program << ": " << *failure << std::endl;
        if (status == ExitStatus::ok) {
            status = ExitStatus::failure;
        }
    }
    return status;
}

// Lists every pad on standard output; nothing is shown on a pad.
int listEveryPad(const Options& options, const std::string& program) {
    reportDiagnosticsOnStandardError();
    std::vector<ListedPad> pads;
    try {
        pads = listPads(usbPadSource());
    } catch (const std::exception&) {
        std::cerr << program
                  << ": listing the pads failed: " << failureDescription(std::current_exception())
                  << std::endl;
        return ExitStatus::failure;
    }
    std::cout << (options.listJson ? listJson(pads) : listText(pads)) << std::flush;
    // Checked after the flush, so a closed or full standard output is reported.
    if (!std::cout) {
        std::cerr << program << ": writing the list to standard output failed" << std::endl;
        return ExitStatus::failure;
    }
    return ExitStatus::ok;
}

// A descriptor given for the events must be open for writing before the pad is touched.
bool writableDescriptor(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    // F_GETFL gives -1 for a descriptor that is not open. Both write-only and read-write
    // descriptors pass.
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

} // namespace

int main(int argc, char** argv) {
    // The event log measures its times from this moment.
    const auto started = std::chrono::steady_clock::now();
    const std::string program =
        std::filesystem::path(argc > 0 && argv[0] ? argv[0] : "sign").filename().string();
    const ParsedCommandLine parsed = parseCommandLine(argumentsOf(argc, argv));
    if (std::holds_alternative<Help>(parsed)) {
        std::cout << usageText(program);
        return ExitStatus::ok;
    }
    if (std::holds_alternative<Version>(parsed)) {
        // The literals are joined at compile time into one string.
        std::cout << "kiv-sign " KIV_VERSION "\n";
        return ExitStatus::ok;
    }
    if (const auto* error = std::get_if<UsageError>(&parsed)) {
        std::cerr << program << ": " << error->message << "\n" << usageText(program);
        return ExitStatus::usage;
    }
    const Options& options = std::get<Options>(parsed);
    if (options.list) {
        return listEveryPad(options, program);
    }
    if (options.eventsFd && !writableDescriptor(*options.eventsFd)) {
        std::cerr << program << ": --events-fd " << *options.eventsFd
                  << ": not a descriptor open for writing\n"
                  << usageText(program);
        return ExitStatus::usage;
    }
    std::vector<std::string> outputs;
    // Only the outputs that were asked for are checked, first against each other and then one by
    // one.
    for (const auto& path : {options.svg, options.png, options.json, options.inkml}) {
        if (path) {
            outputs.push_back(*path);
        }
    }
    if (const auto problem = sameFileProblem(outputs)) {
        std::cerr << program << ": " << *problem << "\n" << usageText(program);
        return ExitStatus::usage;
    }
    // Before the pad is touched: nobody signs for a signature that cannot be kept.
    for (const std::string& path : outputs) {
        if (const auto problem = outputProblem(path)) {
            std::cerr << program << ": cannot write " << path << ": " << *problem << std::endl;
            return ExitStatus::failure;
        }
    }
    // The document is read before the prompt too: a signature for an unreadable one is none.
    std::optional<DocumentBinding> document;
    if (options.bindFile) {
        try {
            document = bindFile(*options.bindFile);
        } catch (const std::exception& error) {
            std::cerr << program << ": cannot read the document " << *options.bindFile << ": "
                      << error.what() << std::endl;
            return ExitStatus::failure;
        }
    } else if (options.bindSha256) {
        // Only the hash was given, so the binding has no file name.
        document = DocumentBinding{*options.bindSha256, std::nullopt};
    }
    const auto deadline =
        options.timeoutSeconds
            ? std::optional(std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(*options.timeoutSeconds)))
            : std::nullopt;

    // Must come before WindowSession and before any thread is created, so those threads inherit
    // the blocked mask.
    SignalWatch::blockInThisThread();
    if (options.headless) {
        // Set before Qt starts, so no display is needed.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    WindowSession windowSession(argv[0]);
    // Also headless when the window session reports a reason why there is no window system.
    const bool headless = options.headless || !windowSession.noWindowSystem().empty();

    EventLog events(options.eventsFd.value_or(-1), started);
    CaptureControl control(
        [headless] {
            if (!headless) {
                QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
            }
        },
        options.allowEmpty ? EmptySignature::allowed : EmptySignature::refused, &events);
    // Constructed after control and destroyed before it, so the watch thread stops before the
    // control it calls goes away.
    SignalWatch signalWatch(control);
    auto picked = pickPad(usbPadSource(), options.pad);
    if (const auto* none = std::get_if<NoPick>(&picked)) {
        std::cerr << program << ": " << none->message << std::endl;
        // The event log still receives an ending when no pad could be chosen.
        events.ended(reasonName(*none), none->status, none->message);
        return none->status;
    }
    auto& pad = std::get<PickedPad>(picked);
    const std::wstring path = pad.choice.path();
    events.padChosen(toUtf8(path));
    PadSession session(pad.choice.origin(), std::move(pad.transport), promptText(options), control);
    // The worker holds a reference to session, so it must be joined before session is destroyed;
    // main joins it below.
    std::thread worker([&session] { session.run(); });
    if (headless) {
        waitHeadless(control, deadline);
    } else {
        // Watches for a lost display only while the window runs, and stops watching once this
        // scope ends.
        const DisplayLossWatch displayLoss(control, session, worker, events, program);
        runWindow(control, deadline, path, options.penWidth);
    }
    // The session is stopped before the worker is joined, so that run can return and the join does
    // not wait forever.
    session.stop();
    worker.join();
    return finish(options, session, control, document, events, program);
}
