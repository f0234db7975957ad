#pragma once

#include "utilities/runner/DeviceActions.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <stop_token>
#include <thread>

// SIGINT and SIGTERM in the programs that send pictures without a stop of their own (rollcall,
// Identify, padcast): a signal would end them with a pad left half-way through a picture, in a
// state where it refuses every other program. Instead the signal asks programStop(), which
// ends every status wait and transfer within about a second (each ending its picture), and then
// ends the program as the signal would have: no text, no box, the same status.
namespace Tabrix::Kivutilities {

// Asked for once a SignalStop has taken SIGINT or SIGTERM; never asked for without one.
std::stop_token programStop();

class SignalStop {
public:
    // Blocks the two signals in the calling thread, which must be the main thread before it
    // starts any other (they inherit the mask), and watches them on a thread of its own.
    SignalStop();
    SignalStop(const SignalStop&) = delete;
    SignalStop& operator=(const SignalStop&) = delete;
    // A signal taken and not yet acted on is acted on here (see endIfSignalled).
    ~SignalStop();

    // Called where the program would say anything or end: after a signal, the program ends as
    // the signal ends it, here and now. Without one it returns at once.
    void endIfSignalled();

    // `job` for every pad of a run: once a signal came, the last pad's job to end (its picture
    // ended) ends the program, before the run's text is shown.
    DeviceJob endingOnSignal(DeviceJob job);

private:
    static sigset_t watchedSignals();
    [[noreturn]] static void endBy(int signal);
    void watch();

    std::mutex mutex_;
    std::condition_variable settled_;
    bool finished_ = false;
    bool atEnd_ = false; // the main thread has reached endIfSignalled
    std::atomic<int> signal_{0};
    std::atomic<int> runningJobs_{0};
    std::thread watcher_;
};

} // namespace Tabrix::Kivutilities
