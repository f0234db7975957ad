#pragma once

// A hidraw node's two sides: the pseudo-terminal that stands for it, and one program's open of
// it, answered by the pad in kivsim.

#include "utility/cpp/platform/HidReportDescriptor.h"
#include "utility/cpp/platform/Platform.h"
#include "utility/cpp/platform/StopEvent.h"
#include "utility/cpp/platform/sim/SimPlatform.h"
#include "utility/cpp/unique_handle.h"

#include <cerrno>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tabrix::Testing::Umockdev {

namespace fs = std::filesystem;
// hidraw keeps this many input reports for a reader that does not read; later ones are lost.
constexpr std::size_t InputQueueLength = 64;
constexpr std::size_t MaxInputReport = 16384;

// The pseudo-terminal that stands for one hidraw node.
class NodeTerminal {
public:
    NodeTerminal() {
        int master = -1;
        int slave = -1;
        char name[64] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
            throw std::system_error(errno, std::generic_category(), "openpty");
        }
        master_.reset(master);
        slave_.reset(slave);
        name_ = name;
        termios settings{};
        ::tcgetattr(slave, &settings);
        ::cfmakeraw(&settings);
        ::tcsetattr(slave, TCSANOW, &settings);
        ::fcntl(slave, F_SETFL, ::fcntl(slave, F_GETFL) | O_NONBLOCK);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        struct stat status {};
        ::fstat(slave, &status);
        device_ = status.st_rdev;
    }

    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    [[nodiscard]] std::string majorMinor() const {
        return std::to_string(major(device_)) + ":" + std::to_string(minor(device_));
    }
    // One input report is waiting: the program's poll sees the node readable.
    void signalInput() {
        const std::lock_guard lock(mutex_);
        if (master_) {
            const char token = 1;
            [[maybe_unused]] const auto written = ::write(master_.get(), &token, 1);
        }
    }
    // A report was taken.
    void consumeInput() {
        char token = 0;
        [[maybe_unused]] const auto taken = ::read(slave_.get(), &token, 1);
    }
    // The device has gone: every opener's poll sees the hang-up.
    void hangUp() {
        const std::lock_guard lock(mutex_);
        master_.reset();
    }

private:
    std::mutex mutex_;
    unique_fd master_;
    unique_fd slave_;
    std::string name_;
    dev_t device_ = 0;
};

// One open of a hidraw node by a program: the pad opened in kivsim for it, and the input
// reports kivsim sent since, until the program reads them.
class NodeClient {
public:
    // The pad's report descriptor goes to the program as kivsim sent it, as the kernel hands
    // on the device's. Input reports are read only under a descriptor that parses: the
    // kernel needs it to know whether they are numbered.
    NodeClient(std::unique_ptr<Platform::HidDevice> device, std::shared_ptr<NodeTerminal> terminal)
        : device_(std::move(device)), terminal_(std::move(terminal)),
          descriptor_(
              Platform::simReportDescriptor(*device_).value_or(std::vector<std::uint8_t>{})) {
        try {
            numbered_ = Platform::HidReportDescriptor::parse(descriptor_).usesReportIds();
        } catch (const Platform::HidReportDescriptor::malformed&) {
            return;
        }
        reader_ = std::thread([this] { readInput(); });
    }
    NodeClient(const NodeClient&) = delete;
    NodeClient& operator=(const NodeClient&) = delete;
    ~NodeClient() {
        stop_.set();
        if (reader_.joinable()) {
            reader_.join();
        }
    }

    [[nodiscard]] const std::vector<std::uint8_t>& descriptor() const { return descriptor_; }
    Platform::HidDevice& device() { return *device_; }

    // The next report, or nothing; `gone` when the pad has left and nothing is kept.
    std::optional<std::vector<std::uint8_t>> takeInput(bool& gone) {
        const std::lock_guard lock(mutex_);
        gone = gone_;
        if (queue_.empty()) {
            return std::nullopt;
        }
        auto report = std::move(queue_.front());
        queue_.pop_front();
        terminal_->consumeInput();
        return report;
    }

private:
    void readInput() {
        std::vector<std::uint8_t> buffer(MaxInputReport);
        for (;;) {
            const auto result = device_->read(buffer.data(), buffer.size(), stop_);
            if (result.stopped) {
                return;
            }
            if (result.error) {
                const std::lock_guard lock(mutex_);
                gone_ = true;
                return;
            }
            // hidraw gives a report without ids as its bare payload.
            const std::size_t skip = numbered_ ? 0 : 1;
            if (result.count <= skip) {
                continue;
            }
            const std::lock_guard lock(mutex_);
            if (queue_.size() < InputQueueLength) {
                queue_.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(skip),
                                    buffer.begin() + static_cast<std::ptrdiff_t>(result.count));
                terminal_->signalInput();
            }
        }
    }

    std::unique_ptr<Platform::HidDevice> device_;
    std::shared_ptr<NodeTerminal> terminal_;
    std::vector<std::uint8_t> descriptor_;
    bool numbered_ = true;
    Platform::StopEvent stop_;
    std::mutex mutex_;
    std::deque<std::vector<std::uint8_t>> queue_;
    bool gone_ = false;
    std::thread reader_;
};

} // namespace Tabrix::Testing::Umockdev
