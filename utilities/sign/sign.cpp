// sign: captures one signature on a pad and writes it (see sign.1.md).

#include "utilities/runner/WideText.h"
#include "utilities/runner/WindowSession.h"
#include "utilities/sign/CommandLine.h"
#include "utilities/sign/OutputFiles.h"
#include "utilities/sign/PadSession.h"
#include "utilities/sign/SignWindow.h"

#include <QApplication>
#include <QTimer>
#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <pthread.h>
#include <thread>

namespace {

using namespace Tabrix::Kivutilities;
using namespace Tabrix::Kivutilities::Sign;

// SIGINT and SIGTERM end the capture as a Cancel does, on a thread of their own: blocked in
// every other thread (the mask is inherited), taken here by sigwait.
class SignalWatch {
public:
    static void blockInThisThread() {
        const sigset_t set = watchedSignals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }

    explicit SignalWatch(CaptureControl& control)
        : thread_([this, &control] {
              const sigset_t set = watchedSignals();
              int signal = 0;
              while (sigwait(&set, &signal) == 0 && !finished_) {
                  control.end(Ending::interrupted, signal == SIGINT ? "SIGINT" : "SIGTERM");
              }
          }) {}
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;
    ~SignalWatch() {
        finished_ = true;
        pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }

private:
    static sigset_t watchedSignals() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        return set;
    }

    std::atomic<bool> finished_{false};
    std::thread thread_;
};

std::vector<std::string> argumentsOf(int argc, char** argv) {
    return {argv + std::min(argc, 1), argv + argc};
}

PromptText promptText(const Options& options) {
    return {widen(options.prompt), widen(options.okLabel), widen(options.clearLabel),
            widen(options.cancelLabel)};
}

// Headless: the capture ends by the pad, the deadline or a signal.
void waitHeadless(CaptureControl& control,
                  std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (control.waitForEnding(deadline).ending == Ending::none) {
        control.end(Ending::timeout);
    }
}

void runWindow(CaptureControl& control, const Options& options,
               std::optional<std::chrono::steady_clock::time_point> deadline,
               const std::wstring& path) {
    SignWindow window(control, promptText(options),
                      QStringLiteral("Sign on %1").arg(QString::fromStdWString(path)));
    QTimer timeout;
    if (deadline) {
        timeout.setSingleShot(true);
        QObject::connect(&timeout, &QTimer::timeout, [&control] { control.end(Ending::timeout); });
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        timeout.start(std::max(left, std::chrono::milliseconds(0)));
    }
    window.show();
    if (control.ending().ending == Ending::none) {
        QApplication::exec();
    }
    window.takeInk();
    if (const char* grab = std::getenv("KIV_SIGN_GRAB"); grab != nullptr && *grab != '\0') {
        window.grab().save(QString::fromLocal8Bit(grab), "PNG");
    }
}

int writeSignature(const Options& options, const PadSession& session, const CaptureControl& control,
                   const std::string& program) {
    Signature signature{session.description(), session.startTime(), control.strokes()};
    try {
        OutputFiles files;
        stageSignature(signature,
                       {options.svg, options.png,
                        options.pngWidth.value_or(signature.pad.capability.screenWidth),
                        options.json},
                       files);
        files.commit(std::cout);
    } catch (const std::exception& error) {
        std::cerr << program << ": writing the signature failed: " << error.what() << std::endl;
        return ExitStatus::failure;
    }
    return ExitStatus::ok;
}

int finish(const Options& options, const PadSession& session, const CaptureControl& control,
           const std::string& program) {
    const EndingReport report = control.ending();
    int status = ExitStatus::failure;
    switch (report.ending) {
    case Ending::ok:
        status = writeSignature(options, session, control, program);
        break;
    case Ending::cancelled:
        std::cerr << program << ": cancelled; nothing written" << std::endl;
        status = ExitStatus::cancelled;
        break;
    case Ending::interrupted:
        std::cerr << program << ": interrupted by " << report.message << "; nothing written"
                  << std::endl;
        status = ExitStatus::cancelled;
        break;
    case Ending::timeout:
        std::cerr << program << ": no OK within " << *options.timeoutSeconds
                  << " s; nothing written" << std::endl;
        status = ExitStatus::timeout;
        break;
    case Ending::removed:
        std::cerr << program << ": " << report.message << "; nothing written" << std::endl;
        status = ExitStatus::removed;
        break;
    case Ending::failed:
    case Ending::none:
        std::cerr << program << ": " << report.message << std::endl;
        status = ExitStatus::failure;
        break;
    }
    if (session.cleanupFailure()) {
        std::cerr << program << ": " << *session.cleanupFailure() << std::endl;
        if (status == ExitStatus::ok) {
            status = ExitStatus::failure;
        }
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    const std::string program =
        std::filesystem::path(argc > 0 && argv[0] ? argv[0] : "sign").filename().string();
    const ParsedCommandLine parsed = parseCommandLine(argumentsOf(argc, argv));
    if (std::holds_alternative<Help>(parsed)) {
        std::cout << usageText(program);
        return ExitStatus::ok;
    }
    if (const auto* error = std::get_if<UsageError>(&parsed)) {
        std::cerr << program << ": " << error->message << "\n" << usageText(program);
        return ExitStatus::usage;
    }
    const Options& options = std::get<Options>(parsed);
    const auto deadline =
        options.timeoutSeconds
            ? std::optional(std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(*options.timeoutSeconds)))
            : std::nullopt;

    SignalWatch::blockInThisThread();
    if (options.headless) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    WindowSession windowSession(argv[0]);
    const bool headless = options.headless || !windowSession.noWindowSystem().empty();

    const PadSource source = usbPadSource();
    std::optional<PadChoice> pad;
    try {
        pad = findPad(source, widen(options.pad));
    } catch (const std::exception&) {
        std::cerr << program
                  << ": listing the pads failed: " << failureDescription(std::current_exception())
                  << std::endl;
        return ExitStatus::failure;
    }
    if (!pad) {
        std::cerr << program << ": "
                  << (options.pad.empty() ? std::string("no pad found")
                                          : "no pad at " + options.pad)
                  << std::endl;
        return ExitStatus::failure;
    }

    CaptureControl control([headless] {
        if (!headless) {
            QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        }
    });
    SignalWatch signalWatch(control);
    PadSession session(source, *pad, promptText(options), control);
    std::thread worker([&session] { session.run(); });
    if (headless) {
        waitHeadless(control, deadline);
    } else {
        runWindow(control, options, deadline, pad->path());
    }
    session.stop();
    worker.join();
    return finish(options, session, control, program);
}
