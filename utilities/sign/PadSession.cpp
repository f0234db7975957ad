#include "utilities/sign/PadSession.h"

#include "sdk/protocol/ImageEncoding.h"
#include "sdk/protocol/Protocol.h"
#include "utilities/identify/IdentificationScreen.h"
#include "utilities/identify/IdentifyAction.h"
#include "utilities/runner/WideText.h"
#include "utility/cpp/OpenSSL.h"
#include "utility/cpp/Win32Error.h"
#include "utility/cpp/Wipe.h"

#include <QPainter>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <thread>

namespace Tabrix::Kivutilities::Sign {

using namespace Kiv::ProtocolHelper;

namespace {

// At most this long between a report's arrival and its decoding: one wake-up takes a burst.
constexpr std::chrono::milliseconds burstPause{10};

// Thrown for a failure that already has its whole description.
class SessionFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The reports that came before pen data was turned on: the pad may have sent them in its
// former pen mode. A stored failure (a removed pad) comes through.
std::deque<Kiv::Report> takeQueued(Kiv::InterfaceQueue& queue) {
    std::deque<Kiv::Report> reports;
    Kiv::Report report;
    while (queue.wait_pop_until(report, std::chrono::steady_clock::now()) ==
           std::cv_status::no_timeout) {
        reports.push_back(report);
    }
    Tabrix::wipe(report);
    return reports;
}

} // namespace

bool isRemoval(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Kiv::Interface::device_removed_error&) {
        return true;
    } catch (const std::system_error& error) {
        return error.code() == Win32::make_win32api_error(Win32::ERROR_DEVICE_NOT_CONNECTED_CODE);
    } catch (...) {
        return false;
    }
}

std::string failureDescription(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const OpenSSL::LoaderError& error) {
        return std::string("the OpenSSL libraries could not be loaded: ") + error.what();
    } catch (const std::system_error& error) {
        return std::string(error.what()) + " (" + error.code().category().name() + ":" +
               std::to_string(error.code().value()) + ")";
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an unknown exception";
    }
}

void SampleReader::take(const PenSample& record, std::optional<std::uint16_t> timeCount,
                        std::optional<std::uint16_t> sequence) {
    Sample sample;
    sample.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start_)
                        .count();
    sample.x = record.x;
    sample.y = record.y;
    sample.pressure = record.pressure;
    sample.sw = record.sw;
    sample.rdy = record.rdy;
    sample.timeCount = timeCount;
    sample.sequence = sequence;
    take_(sample);
}

void SampleReader::onPenSample(const PenSample& record) {
    take(record, std::nullopt, std::nullopt);
}

void SampleReader::onPenSampleTimeCount(const PenSampleTimeCount& record) {
    take(record, record.timeCount, std::nullopt);
}

void SampleReader::onPenSampleTimeCountSequence(const PenSampleTimeCountSequence& record) {
    take(record, record.timeCount, record.sequence);
}

SealedPenData::SealedPenData(std::uint8_t reportId)
    : std::runtime_error([reportId] {
          char id[8];
          std::snprintf(id, sizeof id, "0x%02X", reportId);
          return std::string("the pad sends its pen data sealed (report ") + id +
                 ") and it cannot be decrypted here";
      }()) {}

void SampleReader::refuseSealed(std::uint8_t reportId) const {
    if (!skipSealed_) {
        throw SealedPenData(reportId);
    }
}

void SampleReader::onPenSamplePair(const PenSamplePair& /*record*/) {
    refuseSealed(0x10);
}

void SampleReader::onPenSamplePairCounts(const PenSamplePairCounts& /*record*/) {
    refuseSealed(0x31);
}

void SampleReader::onPenSampleCounts(const PenSampleCounts& /*record*/) {
    refuseSealed(0x33);
}

void PadSession::run() {
    const std::unique_ptr<Kiv::Interface> transport = std::move(opened_);
    if (!transport) {
        control_.end(Ending::failed, toUtf8(L"the pad " + pad_.path() + L" was not opened"));
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        transport_ = transport.get();
    }
    try {
        auto queue = transport->interfaceQueue();
        capture(*transport, queue);
        // Pen data ends only when asked to; anything else must not leave the capture waiting.
        control_.end(Ending::failed, "reading pen data ended without a reason");
    } catch (const SessionFailure& failure) {
        control_.end(Ending::failed, failure.what());
    } catch (...) {
        if (isRemoval(std::current_exception())) {
            removed_ = true;
            control_.end(Ending::removed, toUtf8(L"the pad " + pad_.path() + L" was removed"));
        } else {
            control_.end(Ending::failed, "reading pen data failed: " +
                                             failureDescription(std::current_exception()));
        }
    }
    cleanUp(*transport);
    {
        const std::lock_guard lock(mutex_);
        transport_ = nullptr;
    }
}

void PadSession::stop() {
    stopping_ = true;
    stopSource_.request_stop();
    const std::lock_guard lock(mutex_);
    if (transport_ != nullptr) {
        transport_->queueInterrupt();
        transport_->queueNotifyAll();
    }
}

// Each step names itself in what it throws, so that the message says which call failed.
template <typename Step> auto step(const char* what, Step&& work) {
    try {
        return work();
    } catch (const SessionFailure&) {
        throw;
    } catch (...) {
        if (isRemoval(std::current_exception())) {
            throw;
        }
        throw SessionFailure(std::string(what) +
                             " failed: " + failureDescription(std::current_exception()));
    }
}

void PadSession::capture(Kiv::Interface& transport, Kiv::InterfaceQueue& queue) {
    Kiv::Protocol protocol(transport);
    const PadIdentity identity = step("reading the pad's Capability, Information and Uid", [&] {
        return readPadIdentity(protocol, stopSource_.get_token());
    });
    const auto& capability = identity.capability;
    description_.path = toUtf8(pad_.path());
    description_.model = padText(identity.information.modelName);
    description_.firmware = std::to_string(identity.information.firmwareMajor) + "." +
                            std::to_string(identity.information.firmwareMinor);
    description_.uid = identity.uid;
    description_.capability = capability;
    if (stopping_) {
        return;
    }

    const PromptLayout layout =
        PromptLayout::forScreen(capability.screenWidth, capability.screenHeight);
    promptStarted_ = true;
    step("sending the prompt screen", [&] {
        Kiv::ReportLengths lengths{};
        const std::uint32_t blockSize =
            Kiv::imageBlockSize(transport.getReportCountLengths(lengths) ? &lengths : nullptr);
        const ScreenSent sent = sendScreen(
            protocol, identity, blockSize,
            [&](QImage& picture) {
                QPainter painter(&picture);
                paintPrompt(painter, layout, text_, identity.colourCapable());
            },
            stopSource_.get_token());
        if (sent == ScreenSent::pictureNotAllocated) {
            throw std::runtime_error("the picture of the screen could not be allocated");
        }
    });
    step("turning pen data on (PenReportMode)", [&] { requestRichestPenReports(protocol); });
    std::deque<Kiv::Report> before = takeQueued(queue);
    startTime_ = utcTimestampNow();
    control_.begin({{capability.tabletMaxX, capability.tabletMaxY, capability.screenWidth,
                     capability.screenHeight},
                    layout,
                    capability.tabletMaxPressure});
    collect(queue, before, pad_.kind == DeviceKind::tls);
}

void PadSession::collect(Kiv::InterfaceQueue& queue, std::deque<Kiv::Report>& reports,
                         bool secure) {
    SampleReader reader([this](const Sample& sample) { control_.add(sample); });
    // Decrypted pen data is a signature: what is left in hand at the end is wiped too.
    const auto wipeLeft =
        std::unique_ptr<std::deque<Kiv::Report>, void (*)(std::deque<Kiv::Report>*)>(
            &reports, [](std::deque<Kiv::Report>* left) {
                for (Kiv::Report& report : *left) {
                    Tabrix::wipe(report);
                }
            });
    const auto handleAll = [&] {
        for (const Kiv::Report& report : reports) {
            if (stopping_) {
                return false;
            }
            reader.handleReport(report.cbegin(), report.cend(), secure);
        }
        return true;
    };
    // A pad that seals its pen until it is asked for plain pen data may have sent sealed
    // reports before it was asked: those are skipped, the plain ones among them taken.
    reader.skipSealed(true);
    if (!handleAll()) {
        return;
    }
    reader.skipSealed(false);
    while (!stopping_ && queue.wait_pop_all(reports)) {
        if (!handleAll()) {
            return;
        }
        std::this_thread::sleep_for(burstPause);
    }
}

void PadSession::cleanUp(Kiv::Interface& transport) {
    if (promptStarted_ && !removed_) {
        try {
            Kiv::Protocol protocol(transport);
            eraseScreen(protocol, statusRetryDelay);
        } catch (...) {
            if (isRemoval(std::current_exception())) {
                removed_ = true;
            } else {
                cleanupFailure_ = "clearing the pad's screen (EraseScreen) failed: " +
                                  failureDescription(std::current_exception());
            }
        }
    }
    try {
        transport.disconnect();
    } catch (...) {
        if (!cleanupFailure_ && !removed_) {
            cleanupFailure_ =
                "releasing the pad failed: " + failureDescription(std::current_exception());
        }
    }
}

} // namespace Tabrix::Kivutilities::Sign
