/*
 * Turns the C caller's capture options into CaptureSettings and runs one signature capture on a
 * pad as a kiv_capture handle. The capture holds a share of the pad from construction. start
 * spawns a thread whose run starts the session's pen thread and delivers queued sample and button
 * events to the caller's callbacks until the control ends, then builds the result in finish. The
 * result is published under stateMutex_ for wait, samples and signature. Whichever of the capture
 * thread and free drops users_ to zero deletes the handle.
 */
#include "sdk/capi/SignatureCapture.h"

#include "sdk/capi/CallGuard.h"
#include "utilities/runner/WideText.h"
#include "utilities/sign/DocumentBinding.h"
#include "utility/cpp/Wipe.h"

#include <cstring>
#include <limits>

using namespace Tabrix;
using namespace Tabrix::Kivutilities::Sign;

namespace Tabrix::Capi {
namespace {

// A null text takes the fallback; either is widened.
std::wstring textOr(const char* given, const char* fallback) {
    return Kivutilities::widen(given != nullptr ? given : fallback);
}

PadOrigin originOf(const kiv_pad_info& info) {
    // Any kind other than TLS or composite counts as HID.
    const PadOrigin::Kind kind = info.kind == KIV_PAD_TLS         ? PadOrigin::Kind::tls
                                 : info.kind == KIV_PAD_COMPOSITE ? PadOrigin::Kind::composite
                                                                  : PadOrigin::Kind::hid;
    return {info.path, kind, info.vendor_id, info.product_id};
}

} // namespace

CaptureSettings readCaptureOptions(const kiv_capture_options* options) {
    kiv_capture_options read{};
    if (options != nullptr) {
        // A size down to the offset of prompt is accepted; only that many bytes are copied, and
        // later fields stay zero as if not given.
        require(options->size >= offsetof(kiv_capture_options, prompt) &&
                    options->size <= sizeof(kiv_capture_options),
                "kiv_capture_options.size is not sizeof(kiv_capture_options)");
        std::memcpy(&read, options, options->size);
    }
    require(read.timeout_ms >= -1, "timeout_ms is below -1");
    require(read.allow_empty == 0 || read.allow_empty == 1, "allow_empty is neither 0 nor 1");
    // A document is bound by its path or by its hash, never both.
    require(read.document_path == nullptr || read.document_sha256 == nullptr,
            "both document_path and document_sha256 are given");

    CaptureSettings settings;
    settings.text = {textOr(read.prompt, defaultPromptText), textOr(read.ok_label, defaultOkLabel),
                     textOr(read.clear_label, defaultClearLabel),
                     textOr(read.cancel_label, defaultCancelLabel)};
    // The texts as the pad shows them: valid UTF-8 whatever bytes were given.
    settings.record = {
        Kivutilities::toUtf8(settings.text.prompt), Kivutilities::toUtf8(settings.text.ok),
        Kivutilities::toUtf8(settings.text.clear), Kivutilities::toUtf8(settings.text.cancel), 0};
    // 0 and -1 both leave no deadline; 5000 sets one five seconds after these options are read,
    // not after the prompt appears.
    if (read.timeout_ms > 0) {
        settings.deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(read.timeout_ms);
    }
    settings.empty = read.allow_empty != 0 ? EmptySignature::allowed : EmptySignature::refused;
    if (read.document_sha256 != nullptr) {
        const auto sha256 = parseSha256(read.document_sha256);
        require(sha256.has_value(), "document_sha256 is not 64 hexadecimal digits");
        settings.document = DocumentBinding{*sha256, std::nullopt};
    } else if (read.document_path != nullptr) {
        // Read before the prompt: a signature for a document that cannot be read is none.
        try {
            settings.document = bindFile(read.document_path);
        } catch (const std::exception& error) {
            // Any failure reading the file becomes an I/O status naming the path and the cause.
            throw ApiError(KIV_ERROR_IO, std::string("cannot read the document ") +
                                             read.document_path + ": " + error.what());
        }
    }
    settings.onSample = read.on_sample;
    settings.onButton = read.on_button;
    settings.onEnd = read.on_end;
    settings.user = read.user;
    return settings;
}

} // namespace Tabrix::Capi

kiv_capture::kiv_capture(kiv_pad* pad, Tabrix::Capi::CaptureSettings settings)
    : id(Capi::newHandleId()), pad_(pad), maxX_(pad->info.tablet_max_x),
      maxY_(pad->info.tablet_max_y), maxPressure_(pad->info.max_pressure),
      settings_(std::move(settings)), control_([this] { ended(); }, settings_.empty, this),
      session_(Capi::originOf(pad->info), pad->connection->transport(), settings_.text, control_) {
    // The capture keeps its own share of the pad; finish, or the destructor when it never
    // finished, gives it back.
    ++pad_->users;
}

kiv_capture::~kiv_capture() {
    // Only finish sets finished_, so an unfinished capture still holds the pad's share and its
    // capturing claim.
    if (!finished_) {
        // Never started: the pad was claimed for it all the same.
        pad_->capturing = false;
        Capi::release(pad_);
    }
}

void kiv_capture::start() {
    // Two shares: the caller's handle and the capture thread, given up by free and by run.
    users_ = 2;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        // When the thread cannot start, only the caller's share is left and the exception reaches
        // the caller.
        users_ = 1;
        throw;
    }
}

void kiv_capture::run() {
    // Set first, so onOwnThreads holds for callbacks run on this thread.
    ownThreadId_ = std::this_thread::get_id();
    // A closed pad ends the capture before its transport fails under it.
    padClosed_.emplace(pad_->stop.get_token(), [this] {
        closedByPad_ = true;
        control_.end(Ending::interrupted, "the pad was closed");
    });
    try {
        // If the session thread cannot start, the control ends as failed and the steps below still
        // run, so finish reports it.
        sessionThread_ = std::thread([this] { session_.run(); });
    } catch (const std::exception& error) {
        control_.end(Ending::failed,
                     std::string("starting the capture's pen thread failed: ") + error.what());
    }
    deliverUntilEnded();
    // The session stops and is joined before finish, so it no longer uses the transport when the
    // pad's share is given up.
    session_.stop();
    if (sessionThread_.joinable()) {
        sessionThread_.join();
    }
    finish();
    // The thread's share goes last; when free has already given up its own, this deletes the
    // capture.
    release(this);
}

void kiv_capture::ended() {
    {
        // Set under eventsMutex_ so the delivery loop cannot miss it between its check and its
        // wait.
        const std::lock_guard lock(eventsMutex_);
        controlEnded_ = true;
    }
    eventsChanged_.notify_all();
    session_.stop();
}

kiv_signature_sample kiv_capture::toSample(const Sample& sample, std::int32_t stroke,
                                           double timeMs) const {
    kiv_signature_sample made{};
    made.t_ms = timeMs;
    made.stroke = stroke;
    kiv_pen_sample& pen = made.pen;
    // Session samples keep host time as an offset from when pen data began; adding that start
    // gives microseconds since that clock's epoch.
    pen.host_time_us = std::chrono::duration_cast<std::chrono::microseconds>(
                           session_.penDataOn().time_since_epoch())
                           .count() +
                       sample.hostUs;
    pen.x = sample.x;
    pen.y = sample.y;
    pen.pressure = sample.pressure;
    pen.max_x = maxX_;
    pen.max_y = maxY_;
    pen.max_pressure = maxPressure_;
    pen.switches = sample.sw;
    pen.flags = static_cast<std::uint8_t>((sample.rdy != 0 ? KIV_SAMPLE_IN_RANGE : 0) |
                                          (sample.touching() ? KIV_SAMPLE_TOUCHING : 0));
    if (sample.timeCount) {
        pen.pad_time = *sample.timeCount;
        pen.flags |= KIV_SAMPLE_HAS_PAD_TIME;
    }
    if (sample.sequence) {
        pen.sequence = *sample.sequence;
        pen.flags |= KIV_SAMPLE_HAS_SEQUENCE;
    }
    return made;
}

void kiv_capture::sampleKept(const Sample& sample, std::int32_t stroke) {
    if (settings_.onSample == nullptr) {
        return;
    }
    Event event;
    event.kind = Event::Kind::sample;
    // Live events take time from the host offset: hostUs 12500 gives 12.5 ms.
    event.sample = toSample(sample, stroke, static_cast<double>(sample.hostUs) / 1000.0);
    queue(event);
    wipe(&event, sizeof event);
}

void kiv_capture::buttonPressed(Button button, bool onPad, bool taken) {
    // Without a button callback no event is queued.
    if (settings_.onButton == nullptr) {
        return;
    }
    Event event;
    event.kind = Event::Kind::button;
    event.button = button == Button::ok      ? KIV_BUTTON_OK
                   : button == Button::clear ? KIV_BUTTON_CLEAR
                                             : KIV_BUTTON_CANCEL;
    event.fromHost = !onPad;
    event.taken = taken;
    queue(event);
}

void kiv_capture::queue(const Event& event) {
    {
        const std::lock_guard lock(eventsMutex_);
        events_.push_back(event);
    }
    eventsChanged_.notify_all();
}

void kiv_capture::deliverUntilEnded() {
    std::unique_lock lock(eventsMutex_);
    for (;;) {
        if (!events_.empty()) {
            // The queue is swapped out whole and delivered without the lock, so the session keeps
            // queueing during callbacks.
            std::deque<Event, WipingAllocator<Event>> taken;
            taken.swap(events_);
            lock.unlock();
            for (Event& event : taken) {
                // After free, events are still drained and wiped, but no callback runs.
                if (!freed_) {
                    if (event.kind == Event::Kind::sample) {
                        settings_.onSample(settings_.user, this, &event.sample);
                    } else {
                        settings_.onButton(settings_.user, this, event.button,
                                           event.fromHost ? 1 : 0, event.taken ? 1 : 0);
                    }
                }
                wipe(&event, sizeof event);
            }
            taken.clear();
            lock.lock();
            continue;
        }
        // The end is checked only once the queue is empty, so events queued before it are
        // delivered first.
        if (controlEnded_) {
            return;
        }
        if (!settings_.deadline) {
            eventsChanged_.wait(lock);
        } else if (eventsChanged_.wait_until(lock, *settings_.deadline) ==
                       std::cv_status::timeout &&
                   events_.empty() && !controlEnded_) {
            // The lock is dropped for end, which can call back into ended, which takes
            // eventsMutex_.
            lock.unlock();
            control_.end(Ending::timeout);
            lock.lock();
        }
    }
}

void kiv_capture::finish() {
    // Destroying the stop_callback waits for one running on another thread, so closedByPad_ is
    // final before it is read below.
    padClosed_.reset(); // waits for a close's callback under way
    const EndingReport report = control_.ending();
    // These defaults stand for failed and none, and for refused except its status.
    kiv_capture_end end = KIV_CAPTURE_FAILED;
    kiv_status status = KIV_ERROR_IO;
    std::string text = report.message;
    std::optional<Signature> signature;
    switch (report.ending) {
    case Ending::ok:
        end = KIV_CAPTURE_SIGNED;
        status = KIV_OK;
        // An exception while keeping the signature turns a signed capture into a failure without
        // one.
        try {
            signature.emplace();
            signature->program = libraryProgramName;
            signature->pad = session_.description();
            signature->startTime = session_.startTime();
            signature->strokes = control_.strokes();
            std::tie(signature->samples, signature->sampleStroke) = control_.samples();
            assignSampleTimes(*signature);
            signature->endTime = utcTimestamp(report.at);
            signature->capture = settings_.record;
            signature->capture.clears = control_.clears();
            signature->document = settings_.document;
        } catch (const std::exception& error) {
            signature.reset();
            end = KIV_CAPTURE_FAILED;
            status = KIV_ERROR_NO_MEMORY;
            text = std::string("keeping the signature failed: ") + error.what();
        }
        break;
    case Ending::cancelled:
        end = KIV_CAPTURE_CANCELLED;
        status = KIV_OK;
        break;
    case Ending::timeout:
        end = KIV_CAPTURE_TIMED_OUT;
        status = KIV_OK;
        break;
    case Ending::removed:
        end = KIV_CAPTURE_REMOVED;
        status = KIV_ERROR_REMOVED;
        break;
    case Ending::interrupted:
        end = KIV_CAPTURE_STOPPED;
        // An interruption is an error only when the pad's close caused it; free's interruption
        // reports OK.
        status = closedByPad_ ? KIV_ERROR_CLOSED : KIV_OK;
        break;
    case Ending::refused: // the prompt does not fit the screen
        status = KIV_ERROR_INVALID_ARGUMENT;
        break;
    case Ending::failed:
    case Ending::none:
        break;
    }
    // A cleanup failure turns OK into an I/O error and is appended: "the pad was closed" and
    // failure X give "the pad was closed; X".
    if (const auto& failure = session_.cleanupFailure()) {
        if (status == KIV_OK) {
            status = KIV_ERROR_IO;
        }
        text += (text.empty() ? "" : "; ") + *failure;
    }
    pad_->capturing = false;
    {
        const std::lock_guard lock(stateMutex_);
        end_ = end;
        status_ = status;
        text_ = text;
        signature_ = std::move(signature);
        // finished_ tells the destructor the pad's share is already given back.
        finished_ = true;
    }
    finishedChanged_.notify_all();
    // The pad may be destroyed here if the caller closed it already, so pad_ is not used after
    // this.
    Capi::release(pad_);
    if (!freed_ && settings_.onEnd != nullptr) {
        if (status != KIV_OK) {
            Capi::LastError::set(id, "the capture: " + text);
        }
        settings_.onEnd(settings_.user, this, end, status);
    }
}

bool kiv_capture::onOwnThreads() const noexcept {
    return ownThreadId_.load() == std::this_thread::get_id();
}

void kiv_capture::press(kiv_button button) {
    // The capture begins once, never to unbegin: a press after this check is taken.
    if (!control_.geometry() && control_.ending().ending == Ending::none) {
        throw Capi::ApiError(KIV_ERROR_NOT_STARTED,
                             "the prompt is not on the pad yet: the press is not taken");
    }
    control_.press(button == KIV_BUTTON_OK      ? Button::ok
                   : button == KIV_BUTTON_CLEAR ? Button::clear
                                                : Button::cancel);
}

std::optional<kiv_capture_end> kiv_capture::wait(int timeoutMs) {
    std::unique_lock lock(stateMutex_);
    // The capture's own thread cannot wait for itself.
    if (onOwnThreads() || timeoutMs == 0) {
        // With a zero timeout this only polls: the end once finish has run, otherwise nullopt.
        return finished_ ? std::optional(end_) : std::nullopt;
    }
    if (timeoutMs < 0) {
        finishedChanged_.wait(lock, [this] { return finished_; });
    } else if (!finishedChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                          [this] { return finished_; })) {
        // nullopt means still running when the time ran out.
        return std::nullopt;
    }
    return end_;
}

kiv_status kiv_capture::endStatus() const {
    const std::lock_guard lock(stateMutex_);
    return status_;
}

std::string kiv_capture::endText() const {
    const std::lock_guard lock(stateMutex_);
    return text_;
}

void kiv_capture::samples(kiv_signature_sample* into, std::size_t capacity,
                          std::size_t& count) const {
    const auto hand = [&](const Samples& samples, const SampleStrokes& strokes, bool assigned) {
        // count is the full number of samples, even beyond capacity; only the first capacity are
        // written.
        count = samples.size();
        for (std::size_t i = 0; i < samples.size() && i < capacity; ++i) {
            const Sample& sample = samples[i];
            // Kept signatures use the assigned sample times; live samples use the host offset.
            const double timeMs =
                static_cast<double>(assigned ? sample.timeUs : sample.hostUs) / 1000.0;
            into[i] = toSample(sample, strokes[i], timeMs);
        }
    };
    std::unique_lock lock(stateMutex_);
    if (signature_) {
        hand(signature_->samples, signature_->sampleStroke, true);
        return;
    }
    count = 0;
    // A capture that finished without a signature hands out no samples.
    if (finished_) {
        return;
    }
    lock.unlock();
    // Before the end, the samples so far come from the control.
    const auto [samples, strokes] = control_.samples();
    hand(samples, strokes, false);
}

const Signature& kiv_capture::signature() const {
    const std::lock_guard lock(stateMutex_);
    if (!signature_) {
        throw Capi::ApiError(KIV_ERROR_INVALID_ARGUMENT,
                             finished_ ? "the capture ended without a signature"
                                       : "the capture is still running");
    }
    // The reference lives as long as the capture, since signature_ is set once, in finish.
    return *signature_;
}

void kiv_capture::free() noexcept {
    // Set first, so no callback runs for events or for the end after this point.
    freed_ = true;
    control_.end(Ending::interrupted, "the capture was freed");
    // From a callback on the capture's thread the join is skipped; run gives up its share when it
    // returns.
    if (!onOwnThreads() && thread_.joinable()) {
        thread_.join();
    }
    release(this);
}

void kiv_capture::release(kiv_capture* capture) noexcept {
    // Only the share that brings users_ to zero deletes the capture.
    if (--capture->users_ != 0) {
        return;
    }
    if (capture->thread_.joinable()) {
        capture->thread_.detach(); // the last share was the thread's own, ending now
    }
    delete capture;
}
