#include "utilities/runner/ProgramStop.h"

#include <chrono>
#include <pthread.h>

namespace Tabrix::Kivutilities {
namespace {

// How long the pads' threads have, after a signal, to end their pictures before the program
// ends regardless: a bulk write under way is bounded only by its own time.
constexpr std::chrono::seconds cleanUpGrace{2};

std::stop_source& programStopSource() {
    static std::stop_source source;
    return source;
}

} // namespace

std::stop_token programStop() {
    return programStopSource().get_token();
}

SignalStop::SignalStop() {
    const sigset_t set = watchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    watcher_ = std::thread([this] { watch(); });
}

SignalStop::~SignalStop() {
    endIfSignalled();
    {
        const std::lock_guard lock(mutex_);
        finished_ = true;
    }
    // sigwait takes the watched signals only: this one wakes it to see that it is finished.
    pthread_kill(watcher_.native_handle(), SIGTERM);
    watcher_.join();
}

void SignalStop::endIfSignalled() {
    const int signal = signal_.load();
    if (signal == 0) {
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        atEnd_ = true;
    }
    settled_.notify_all();
    endBy(signal);
}

DeviceJob SignalStop::endingOnSignal(DeviceJob job) {
    return [this, job = std::move(job)](std::wostream& text,
                                        std::unique_ptr<Kiv::Interface>& transport) {
        // Counted up and down around the job, whatever it throws.
        struct Running {
            SignalStop& stop;
            explicit Running(SignalStop& s) : stop(s) { ++stop.runningJobs_; }
            Running(const Running&) = delete;
            Running& operator=(const Running&) = delete;
            ~Running() {
                if (--stop.runningJobs_ == 0) {
                    stop.endIfSignalled();
                }
            }
        };
        const Running running(*this);
        job(text, transport);
    };
}

sigset_t SignalStop::watchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void SignalStop::endBy(int signal) {
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(signal);
    std::_Exit(128 + signal); // not reached: the default action ends the process
}

void SignalStop::watch() {
    const sigset_t set = watchedSignals();
    int signal = 0;
    if (sigwait(&set, &signal) != 0) {
        return;
    }
    std::unique_lock lock(mutex_);
    if (finished_) {
        return;
    }
    signal_ = signal;
    programStopSource().request_stop();
    // The main thread ends the program once its pads are done; should a pad hold it longer,
    // the program ends from here.
    if (!settled_.wait_for(lock, cleanUpGrace, [this] { return atEnd_; })) {
        endBy(signal);
    }
}

} // namespace Tabrix::Kivutilities
