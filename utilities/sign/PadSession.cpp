/*
 * Runs one capture on a pad that is already open and reports how it ended through control_. run
 * takes the transport, owned or borrowed, and publishes it under mutex_ so that stop can wake the
 * queue from another thread. capture reads the identity and serial, fits and sends the prompt,
 * turns pen data on and has collect feed each report through a SampleReader into control_;
 * meanwhile a jthread redraws the prompt when OK's state changes. Every failure becomes an Ending
 * with a message, with removal told apart by isRemoval, and cleanUp then erases the screen and
 * releases an owned pad.
 */
#include "utilities/sign/PadSession.h"

#include "sdk/protocol/ImageEncoding.h"
#include "sdk/protocol/Protocol.h"
#include "sdk/protocol/ReportBytes.h"
#include "utilities/identify/PadScreen.h"
#include "utilities/runner/WideText.h"
#include "utility/cpp/OpenSSL.h"
#include "utility/cpp/Win32Error.h"
#include "utility/cpp/Wipe.h"

#include <QPainter>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <variant>

namespace Tabrix::Kivutilities::Sign {

using namespace Kiv::ProtocolHelper;

namespace {

// Thrown for a failure that already has its whole description.
class SessionFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The reports that came before pen data was turned on: the pad may have sent them in its
// former pen mode. A stored failure (a removed pad) comes through.
std::deque<Kiv::Report> takeQueued(Kiv::InterfaceQueue& queue) {
    // A deadline of now means no wait: only reports already queued are taken, and a stored failure
    // is rethrown.
    std::deque<Kiv::Report> reports;
    Kiv::Report report;
    while (queue.wait_pop_until(report, std::chrono::steady_clock::now()) ==
           std::cv_status::no_timeout) {
        reports.push_back(report);
    }
    // The last report popped is wiped, since only copies of it are kept in the deque.
    Tabrix::wipe(report);
    return reports;
}

} // namespace

// Rethrows to classify the failure; a removal is either the transport's device_removed_error or a
// system_error equal to ERROR_DEVICE_NOT_CONNECTED.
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

// The catch order puts the OpenSSL loader failure first; a system_error adds its category and
// value, e.g. "... (win32:20)".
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
    // The host time is microseconds from start_ to the report's arrival, or to now when no arrival
    // was set: an arrival 2.5 ms after start_ gives 2500.
    sample.hostUs = std::chrono::duration_cast<std::chrono::microseconds>(
                        arrival_.value_or(std::chrono::steady_clock::now()) - start_)
                        .count();
    sample.timeUs = sample.hostUs; // until the capture's times are assigned
    sample.x = record.x;
    sample.y = record.y;
    sample.pressure = record.pressure;
    sample.sw = record.sw;
    sample.rdy = record.rdy;
    sample.timeCount = timeCount;
    sample.sequence = sequence;
    take_(sample);
}

// The three plain sample records differ only in which counters they carry; a missing counter stays
// none.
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
          // The report id is printed as two uppercase hex digits, e.g. 0x10 gives "0x10".
          char id[8];
          std::snprintf(id, sizeof id, "0x%02X", reportId);
          return std::string("the pad sends its pen data sealed (report ") + id +
                 ") and it cannot be decrypted here";
      }()) {}

// Sealed reports are dropped while skipping is on, and refused with SealedPenData otherwise.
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
    // An owned transport is moved into a local here, so that it lives until run returns after
    // cleanUp; otherwise the borrowed one is used.
    const std::unique_ptr<Kiv::Interface> owned = std::move(opened_);
    Kiv::Interface* const transport = owned ? owned.get() : borrowed_;
    if (transport == nullptr) {
        control_.end(Ending::failed, "the pad " + pad_.path + " was not opened");
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        // Published under the mutex so that stop can interrupt the queue while the capture waits
        // on it.
        transport_ = transport;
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
            // removed_ is set so that cleanUp does not try to erase the screen of a pad that is
            // gone.
            removed_ = true;
            control_.end(Ending::removed, "the pad " + pad_.path + " was removed");
        } else {
            control_.end(Ending::failed, "reading pen data failed: " +
                                             failureDescription(std::current_exception()));
        }
    }
    // Releases the pad only when this session owned the transport; a borrowed one stays connected.
    cleanUp(*transport, owned != nullptr);
    {
        const std::lock_guard lock(mutex_);
        // Cleared under the mutex before the owned transport is destroyed, so that a late stop
        // never touches it.
        transport_ = nullptr;
    }
}

void PadSession::stop() {
    // stopping_ is set before the queue is woken, so a loop that wakes sees it; request_stop
    // cancels the token-aware protocol calls.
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
    // SessionFailure and removals pass through unchanged; anything else is wrapped with the step's
    // name, e.g. "sending the prompt screen failed: ...".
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
    describePad(identity);
    step("reading the pad's serial (Eserial or Uid2)", [&] {
        Kiv::ReportLengths lengths{};
        if (transport.getReportCountLengths(lengths)) {
            if (const auto serial = readPadSerial(protocol, lengths)) {
                description_.serial = serial->text;
                description_.serialSource =
                    serial->source == PadSerial::Source::eserial ? "eserial" : "uid2";
            }
        }
    });
    // A stop during the reads returns before anything is shown, and promptStarted_ stays false, so
    // nothing is erased.
    if (stopping_) {
        return;
    }

    const PromptLayout layout =
        PromptLayout::forScreen(capability.screenWidth, capability.screenHeight);
    // Refused before anything is shown: a prompt cut short is not what the signer agrees to.
    auto fitted = fitPrompt(layout, text_, identity.colourCapable());
    // A refused prompt ends the capture with its own message, and nothing is sent to the pad.
    if (const auto* refused = std::get_if<PromptRefused>(&fitted)) {
        control_.end(Ending::refused, refused->message);
        return;
    }
    // Shared with control_ through begin; the redraw thread uses it too.
    const auto prompt = std::make_shared<const FittedPrompt>(std::get<FittedPrompt>(fitted));
    const std::uint32_t blockSize = [&transport] {
        Kiv::ReportLengths lengths{};
        // The block size comes from the report lengths when the transport knows them, and from a
        // null pointer otherwise.
        return Kiv::imageBlockSize(transport.getReportCountLengths(lengths) ? &lengths : nullptr);
    }();
    // Read once; the redraw thread waits for a change from this state.
    const bool okShown = control_.okEnabled();
    // Set before sending, so that a failure partway through still erases the screen in cleanUp.
    promptStarted_ = true;
    step("sending the prompt screen", [&] {
        sendPrompt(protocol, identity, blockSize, *prompt, okShown, stopSource_.get_token());
    });
    step("turning pen data on (PenReportMode)", [&] { requestRichestPenReports(protocol); });
    // Stamped after PenReportMode, so the reader measures sample host times from the moment pen
    // data was turned on.
    const auto penDataOn = std::chrono::steady_clock::now();
    penDataOn_ = penDataOn;
    // The record's start and the samples' host times count from the same moment.
    startTime_ = utcTimestampNow();
    // Drained only after pen data is on: whatever came before may be in the pad's former pen mode,
    // sealed reports included.
    std::deque<Kiv::Report> before = takeQueued(queue);
    control_.begin({{capability.tabletMaxX, capability.tabletMaxY, capability.screenWidth,
                     capability.screenHeight},
                    layout,
                    capability.tabletMaxPressure},
                   prompt);
    // The jthread is declared after prompt and identity, so it is stopped and joined when capture
    // leaves, returning or throwing, while they still exist.
    const std::jthread redraw([&](std::stop_token stop) {
        redrawOnOkChange(transport, identity, blockSize, *prompt, okShown, std::move(stop));
    });
    // Reports from a TLS pad are handled as secure.
    collect(queue, before, pad_.kind == PadOrigin::Kind::tls, penDataOn);
}

void PadSession::describePad(const PadIdentity& identity) {
    description_.path = pad_.path;
    description_.model = padText(identity.information.modelName);
    std::wostringstream firmware;
    writeFirmwareVersion(firmware, firmwareVersion(identity.information, identity.productId));
    description_.firmware = toUtf8(firmware.str());
    description_.uid = identity.uid;
    description_.capability = identity.capability;
    // A TLS pad's product id comes from its identity and it gets no vendor id; a USB pad's ids
    // come from its origin.
    if (pad_.kind == PadOrigin::Kind::tls) {
        description_.kind = "tls";
        description_.productId = identity.productId;
    } else {
        description_.kind = pad_.kind == PadOrigin::Kind::hid ? "hid" : "composite";
        description_.vendorId = pad_.vendorId;
        description_.productId = pad_.productId;
    }
}

void PadSession::sendPrompt(Kiv::Protocol& protocol, const PadIdentity& identity,
                            std::uint32_t blockSize, const FittedPrompt& prompt, bool okEnabled,
                            std::stop_token stop) {
    const ScreenSent sent = sendScreen(
        protocol, identity, blockSize,
        [&](QImage& picture) {
            QPainter painter(&picture);
            paintPrompt(painter, prompt, identity.colourCapable(), okEnabled);
        },
        std::move(stop));
    // Only a picture that could not be allocated is turned into a failure here.
    if (sent == ScreenSent::pictureNotAllocated) {
        throw std::runtime_error("the picture of the screen could not be allocated");
    }
}

void PadSession::redrawOnOkChange(Kiv::Interface& transport, const PadIdentity& identity,
                                  std::uint32_t blockSize, const FittedPrompt& prompt, bool shown,
                                  std::stop_token stop) {
    // Holds the state being sent, so a failure message says whether OK was being enabled or
    // disabled.
    bool enabling = !shown;
    Kiv::Protocol protocol(transport);
    try {
        // A state that flips back while its picture goes is sent after it: the last one stays.
        while (const auto wanted = control_.waitForOkChange(shown, stop)) {
            enabling = *wanted;
            sendPrompt(protocol, identity, blockSize, prompt, *wanted, stop);
            shown = *wanted;
        }
    } catch (...) {
        // After a stop the failure is expected: the picture was cut on purpose, so no Ending is
        // reported.
        if (stop.stop_requested()) {
            // The capture is over and the picture was cut on purpose; a pad still busy with
            // it would refuse the erase that follows, so it is given its usual time.
            try {
                waitForReady(protocol, statusRetryDelay);
            } catch (...) {
                // The erase says what is wrong with the pad.
            }
            return;
        }
        // A removal or failure while redrawing ends the capture, as the same failures do in run.
        if (isRemoval(std::current_exception())) {
            removed_ = true;
            control_.end(Ending::removed, "the pad " + pad_.path + " was removed");
        } else {
            control_.end(Ending::failed, std::string("sending the prompt screen with OK ") +
                                             (enabling ? "enabled" : "disabled") + " failed: " +
                                             failureDescription(std::current_exception()));
        }
    }
}

void PadSession::collect(Kiv::InterfaceQueue& queue, std::deque<Kiv::Report>& reports, bool secure,
                         std::chrono::steady_clock::time_point penDataOn) {
    // Each sample goes straight to control_ with its host time counted from penDataOn.
    SampleReader reader([this](const Sample& sample) { control_.add(sample); }, penDataOn);
    // Decrypted pen data is a signature: what is left in hand at the end is wiped too.
    const auto wipeLeft =
        std::unique_ptr<std::deque<Kiv::Report>, void (*)(std::deque<Kiv::Report>*)>(
            &reports, [](std::deque<Kiv::Report>* left) {
                for (Kiv::Report& report : *left) {
                    Tabrix::wipe(report);
                }
            });
    // A pad that seals its pen until it is asked for plain pen data may have sent sealed
    // reports before it was asked: those are skipped, the plain ones among them taken.
    reader.skipSealed(true);
    for (const Kiv::Report& report : reports) {
        if (stopping_) {
            return;
        }
        // A queued report is stamped when it is handled, not when the pad sent it.
        reader.arrivedAt(std::chrono::steady_clock::now());
        reader.handleReport(ReportBytes(report.data()), ReportBytes(report.data() + report.size()),
                            secure);
    }
    reader.skipSealed(false);
    // One report at a time, stamped as it comes: the host time of a sample is its report's
    // arrival, not the end of a batch.
    Kiv::Report report;
    const auto wipeReport = std::unique_ptr<Kiv::Report, void (*)(Kiv::Report*)>(
        &report, [](Kiv::Report* last) { Tabrix::wipe(*last); });
    // The loop ends once stop sets stopping_ or wait_pop returns false.
    while (!stopping_ && queue.wait_pop(report)) {
        reader.arrivedAt(std::chrono::steady_clock::now());
        reader.handleReport(ReportBytes(report.data()), ReportBytes(report.data() + report.size()),
                            secure);
        // Each report is wiped once handled; wipeReport covers the one in hand when handleReport
        // throws.
        Tabrix::wipe(report);
    }
}

void PadSession::cleanUp(Kiv::Interface& transport, bool release) {
    // Erased only when a prompt may be on the screen and the pad is still there; a removal found
    // while erasing is recorded instead of a failure.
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
    if (!release) {
        return;
    }
    try {
        transport.disconnect();
    } catch (...) {
        // A failed release is kept only when no earlier failure was recorded and the pad was not
        // removed, so the first problem is the one reported.
        if (!cleanupFailure_ && !removed_) {
            cleanupFailure_ =
                "releasing the pad failed: " + failureDescription(std::current_exception());
        }
    }
}

} // namespace Tabrix::Kivutilities::Sign
