#include "utility/cpp/platform/HostReportDescriptor.h"
#include "utility/cpp/platform/sim/SimBackend.h"

#include <atomic>
#include <mutex>

namespace Tabrix::Platform::SimBackend {
namespace {

class SimHidDevice final : public HidDevice {
public:
    SimHidDevice(Channel requests, Channel input, SimWire::HidFacts facts,
                 std::optional<HidReportDescriptor> parsed)
        : requests_(std::move(requests)), input_(std::move(input)), attributes_(facts.attributes),
          rawDescriptor_(std::move(facts.reportDescriptor)),
          descriptor_(
              [this](std::vector<std::uint8_t>& out) {
                  out = rawDescriptor_;
                  return std::error_code{};
              },
              std::move(parsed)) {}

    [[nodiscard]] const std::vector<std::uint8_t>& rawDescriptor() const noexcept {
        return rawDescriptor_;
    }

private:
    // The ids came with the open, as the kernel keeps them for a hidraw node; like the
    // kernel's, they are not given out for a device known to have gone.
    std::error_code platformAttributes(HidAttributes& attributes) override {
        if (gone_) {
            return win32(SimWire::Code::hidGone);
        }
        attributes = attributes_;
        return {};
    }

    std::error_code platformValueCaps(HidReportKind kind, std::vector<HidValueCap>& out) override {
        return descriptor_.valueCaps(kind, out);
    }

    std::error_code platformGetFeature(std::uint8_t* buffer, std::size_t length,
                                       std::size_t& received, const StopEvent* stop) override {
        if (length > SimWire::maxFrameBody / 2) {
            return win32(Win32::ERROR_INVALID_PARAMETER_CODE);
        }
        const std::lock_guard lock(mutex_);
        Writer request;
        request.u8(buffer[0]).u32(static_cast<std::uint32_t>(length));
        Frame reply;
        if (const auto error = call(Type::getFeature, request.take(), reply, stop)) {
            return error;
        }
        try {
            Reader in(reply.payload);
            if (const auto code = replyCode(in)) {
                return gone(code);
            }
            const auto report = in.bytes(length);
            in.end();
            std::copy(report.begin(), report.end(), buffer);
            received = report.size();
            return {};
        } catch (const SimWire::WireError&) {
            return win32(Win32::ERROR_GEN_FAILURE_CODE);
        }
    }

    std::error_code platformSetFeature(const std::uint8_t* buffer, std::size_t length,
                                       std::size_t& sent, const StopEvent* stop) override {
        if (length > SimWire::maxFrameBody / 2) {
            return win32(Win32::ERROR_INVALID_PARAMETER_CODE);
        }
        const std::lock_guard lock(mutex_);
        Writer request;
        request.bytes(std::span(buffer, length));
        Frame reply;
        if (const auto error = call(Type::setFeature, request.take(), reply, stop)) {
            return error;
        }
        try {
            Reader in(reply.payload);
            const auto code = replyCode(in);
            in.end();
            if (code != 0) {
                return gone(code);
            }
            sent = length; // kivsim takes a report whole or refuses it
            return {};
        } catch (const SimWire::WireError&) {
            return win32(Win32::ERROR_GEN_FAILURE_CODE);
        }
    }

    HidReadResult platformRead(std::uint8_t* buffer, std::size_t capacity,
                               const StopEvent& stop) override {
        const std::lock_guard lock(readMutex_);
        HidReadResult result;
        // A descriptor that does not parse fails the read before it starts, as on every
        // backend. kivsim sends every report with its id byte first, numbered or not.
        bool numbered = true;
        result.error = descriptor_.usesReportIds(numbered);
        if (result.error) {
            result.stage = IoStage::submit;
            return result;
        }
        const int wake[] = {stop.fd()};
        // A report kept from the last read comes first; then one blocking wait; then what
        // that wait already received, as long as it fits (no further look at the socket:
        // at pen rates that look found nothing but cost a poll a report).
        bool blocking = carry_.empty();
        for (;;) {
            if (!carry_.empty()) {
                if (carry_.size() > capacity - result.count) {
                    if (result.count == 0) { // a report larger than the whole buffer
                        result.error = win32(Win32::ERROR_INSUFFICIENT_BUFFER_CODE);
                        carry_.clear();
                    }
                    return result;
                }
                std::copy(carry_.begin(), carry_.end(), buffer + result.count);
                result.count += carry_.size();
                carry_.clear();
            }
            if (stop.isSet() && result.count == 0) {
                result.stopped = true;
                return result;
            }
            Frame frame;
            const auto outcome =
                blocking ? input_.receive(frame, std::nullopt, wake) : input_.takeBuffered(frame);
            blocking = false;
            if (outcome == Outcome::timeout) {
                return result;
            }
            if (outcome == Outcome::woken) {
                result.stopped = result.count == 0;
                return result;
            }
            if (outcome == Outcome::closed || frame.type == Type::gone) {
                gone_ = true;
                if (result.count == 0) {
                    result.error = win32(SimWire::Code::hidGone);
                }
                return result;
            }
            if (frame.type != Type::inputReport) {
                continue;
            }
            try {
                Reader in(frame.payload);
                carry_ = in.bytes(SimWire::maxFrameBody);
                in.end();
            } catch (const SimWire::WireError&) {
                carry_.clear();
            }
        }
    }

    // Sends under the lock; the error code when no answer comes. A request left because of
    // `stop` fails with 995; its answer, should it come later, is skipped by the next call.
    std::error_code call(Type type, const std::vector<std::uint8_t>& payload, Frame& reply,
                         const StopEvent* stop) {
        if (gone_) {
            return win32(SimWire::Code::hidGone);
        }
        std::vector<int> wake;
        if (stop != nullptr) {
            wake.push_back(stop->fd());
        }
        switch (requests_.call(type, payload, reply, Clock::now() + answerTimeout, wake)) {
        case Outcome::frame:
            return {};
        case Outcome::timeout:
            return win32(SimWire::Code::timeout);
        case Outcome::woken:
            return win32(Win32::ERROR_OPERATION_ABORTED_CODE);
        case Outcome::closed:
            break;
        }
        gone_ = true;
        return win32(SimWire::Code::hidGone);
    }

    std::error_code gone(std::uint32_t code) {
        if (code == SimWire::Code::hidGone) {
            gone_ = true;
        }
        return win32(code);
    }

    std::mutex mutex_;     // the request connection
    std::mutex readMutex_; // the input connection
    Channel requests_;
    Channel input_;
    std::vector<std::uint8_t> carry_;
    std::atomic<bool> gone_{false};
    const HidAttributes attributes_;
    const std::vector<std::uint8_t> rawDescriptor_;
    HostReportDescriptor descriptor_;
};

} // namespace

std::unique_ptr<HidDevice> makeHidDevice(Channel requests, Channel input, SimWire::HidFacts facts,
                                         std::optional<HidReportDescriptor> parsed) {
    return std::make_unique<SimHidDevice>(std::move(requests), std::move(input), std::move(facts),
                                          std::move(parsed));
}

} // namespace Tabrix::Platform::SimBackend

namespace Tabrix::Platform {

std::optional<std::vector<std::uint8_t>> simReportDescriptor(const HidDevice& device) {
    const auto* const simulated = dynamic_cast<const SimBackend::SimHidDevice*>(&device);
    if (simulated == nullptr) {
        return std::nullopt;
    }
    return simulated->rawDescriptor();
}

} // namespace Tabrix::Platform
