#pragma once

// A hidraw node's two sides: the pseudo-terminal that stands for it, and one program's open of
// it, answered by the pad in kivsim.

#include "utility/cpp/platform/HidReportDescriptor.h"
#include "utility/cpp/platform/Platform.h"
#include "utility/cpp/platform/StopEvent.h"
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
using Platform::HidReportKind;
using Platform::HidValueCap;

// hidraw keeps this many input reports for a reader that does not read; later ones are lost.
constexpr std::size_t InputQueueLength = 64;
constexpr std::size_t MaxInputReport = 16384;

// The report descriptor the pad's reports make: one vendor collection, a report of 8-bit
// fields per input and feature report id, as kivsim's pads describe themselves.
inline std::vector<std::uint8_t> reportDescriptor(const std::vector<HidValueCap>& input,
                                                  const std::vector<HidValueCap>& feature) {
    std::vector<std::uint8_t> out{0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,
                                  0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08};
    const auto add = [&out](const HidValueCap& cap, std::uint8_t mainItem) {
        out.insert(out.end(), {0x85, cap.reportId, 0x09, cap.reportId, 0x96,
                               static_cast<std::uint8_t>(cap.reportCount & 0xFF),
                               static_cast<std::uint8_t>(cap.reportCount >> 8), mainItem, 0x02});
    };
    for (const auto& cap : input) {
        add(cap, 0x81);
    }
    for (const auto& cap : feature) {
        add(cap, 0xB1);
    }
    out.push_back(0xC0);
    return out;
}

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
    NodeClient(std::unique_ptr<Platform::HidDevice> device, std::shared_ptr<NodeTerminal> terminal)
        : device_(std::move(device)), terminal_(std::move(terminal)) {
        std::vector<HidValueCap> input;
        std::vector<HidValueCap> feature;
        device_->valueCaps(HidReportKind::input, input);
        device_->valueCaps(HidReportKind::feature, feature);
        descriptor_ = reportDescriptor(input, feature);
        numbered_ = Platform::HidReportDescriptor::parse(descriptor_).usesReportIds();
        reader_ = std::thread([this] { readInput(); });
    }
    NodeClient(const NodeClient&) = delete;
    NodeClient& operator=(const NodeClient&) = delete;
    ~NodeClient() {
        stop_.set();
        reader_.join();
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
