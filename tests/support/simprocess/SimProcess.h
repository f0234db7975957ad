#pragma once

// A kivsim process for tests: starts `kivsim` on a fresh temporary directory with the pads
// you name, waits until it serves, drives its control commands, and stops it again.
//
//   Tabrix::Testing::SimProcess sim({"mono", "colour,name=c2"});
//   setenv("KIV_SIM_DIR", sim.directory().c_str(), 1);   // or makeSimPlatform(sim.directory())
//   sim.control("unplug mono");
//   auto png = sim.screen("c2");
//
// Destruction stops kivsim (SIGTERM, SIGKILL after 10 s) and removes the directory. kivsim
// also receives SIGTERM when the test process dies, so nothing is left behind.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Tabrix::Testing {

class SimProcess {
public:
    // `pads`: kivsim --pad descriptions, empty for kivsim's default set; `trace`: a --trace
    // file, empty for the built-in signature. Throws std::runtime_error, with kivsim's log,
    // when it is not serving within 30 s.
    explicit SimProcess(std::vector<std::string> pads = {}, std::string trace = {});
    // `prepare` is called with the directory before kivsim starts on it (it does not exist
    // yet), so that a test can lay out what kivsim finds there.
    using Prepare = std::function<void(const std::filesystem::path& directory)>;
    SimProcess(std::vector<std::string> pads, std::string trace, const Prepare& prepare);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The served directory: KIV_SIM_DIR for programs, the argument of makeSimPlatform.
    [[nodiscard]] const std::filesystem::path& directory() const noexcept { return directory_; }
    // A control command ("unplug mono", "busy colour 2", "list", ...); returns the answer's
    // body. std::runtime_error with kivsim's message when it refuses.
    std::string control(const std::string& command) const;
    // Waits until kivsim says that `condition` holds ("closed mono", "log mono: soft reset",
    // see "wait" in kivsim --help); false when it still does not after `timeout`.
    bool waitFor(const std::string& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Every pad closed by every host.
    bool waitEveryPadClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The names of the pads kivsim plays, present or not.
    [[nodiscard]] std::vector<std::string> padNames() const;
    // Where kivsim writes the pad's screen.
    [[nodiscard]] std::filesystem::path screen(const std::string& pad) const;
    // kivsim's stderr so far (its log lines).
    [[nodiscard]] std::string log() const;
    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    // Stops kivsim and waits for it; its exit status (0 for a clean stop). Idempotent.
    int stop();

    // Another process that holds a pad's HID path open, as another program would, until
    // this object is destroyed. `result()` is 0 when the open worked, else its win32 code.
    class Holder {
    public:
        Holder(pid_t pid, int input, int result) : pid_(pid), input_(input), result_(result) {}
        Holder(Holder&& other) noexcept;
        Holder& operator=(Holder&&) = delete;
        ~Holder();
        [[nodiscard]] int result() const noexcept { return result_; }

    private:
        pid_t pid_;
        int input_;
        int result_;
    };
    [[nodiscard]] Holder hold(const std::string& hidPath, bool exclusive) const;

    static std::filesystem::path kivsimPath();

private:
    std::filesystem::path root_;
    std::filesystem::path directory_;
    pid_t pid_ = -1;
    int status_ = 0;
};

} // namespace Tabrix::Testing
