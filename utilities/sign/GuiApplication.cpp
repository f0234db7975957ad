#include "utilities/sign/GuiApplication.h"

#include "utility/cpp/Diagnostics.h"

#include <QGuiApplication>

#include <condition_variable>
#include <csignal>
#include <future>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <thread>

namespace Tabrix::Kivutilities::Sign {
namespace {

// Qt keeps these for the application's life. "-platform" rather than QT_QPA_PLATFORM: the
// host's environment stays as it is.
int argumentCount = 3;
char programName[] = "libkiv";
char platformOption[] = "-platform";
char platformName[] = "offscreen";
char* arguments[] = {programName, platformOption, platformName, nullptr};

// Qt's remarks while it starts (no XDG_RUNTIME_DIR, say) are the library's, and the library
// never writes to the host's standard error: they go to its diagnostics.
void toDiagnostics(QtMsgType /*type*/, const QMessageLogContext& /*context*/,
                   const QString& message) {
    Diagnostics::debug("Qt: " + message.toStdString());
}

} // namespace

void ensureGuiApplication() {
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    if (const QCoreApplication* const application = QCoreApplication::instance()) {
        if (qobject_cast<const QGuiApplication*>(application) == nullptr) {
            throw std::runtime_error("the program's Qt application is no QGuiApplication, which "
                                     "drawing the prompt's text needs");
        }
        return;
    }
    std::promise<void> made;
    std::future<void> done = made.get_future();
    // The thread that makes the application is Qt's main thread: it stays, idle, so that Qt
    // never finds it gone. The host's signals are not delivered to it.
    std::thread([&made] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        const QtMessageHandler previous = qInstallMessageHandler(toDiagnostics);
        // Kept for the process's life on purpose: destroying it at exit would run after Qt's
        // own globals are gone.
        static_cast<void>(std::make_unique<QGuiApplication>(argumentCount, arguments).release());
        qInstallMessageHandler(previous);
        made.set_value();
        std::mutex idle;
        std::condition_variable never;
        std::unique_lock idling(idle);
        never.wait(idling, [] { return false; });
    }).detach();
    done.get();
}

} // namespace Tabrix::Kivutilities::Sign
