/*
 * Shares one Capture among threads behind mutex_. begin builds a fresh Capture, replacing any
 * earlier one. add and press reach it only while it has begun and not ended, then followCapture
 * turns its outcome into an Ending and signals flips of OK's state. endLocked keeps the first
 * ending, wakes the waiters on changed_ and calls onEnded_ outside the lock. takeInk hands the
 * window only the ink it has not yet handed out, using clearsTaken_, strokeTaken_ and sampleTaken_
 * as cursors.
 */
#include "utilities/sign/CaptureControl.h"

namespace Tabrix::Kivutilities::Sign {

void CaptureControl::begin(const CaptureGeometry& geometry,
                           std::shared_ptr<const FittedPrompt> prompt) {
    const std::lock_guard lock(mutex_);
    geometry_ = geometry;
    prompt_ = std::move(prompt);
    // The Capture's limit is defaultMaxSamples, the same number followCapture quotes when the
    // capture is too long.
    capture_.emplace(geometry.mapping, geometry.layout, Capture::defaultMaxSamples, empty_);
    // This is the baseline for change detection. With empty signatures allowed it starts true, so
    // no change is signalled until Clear could turn it false.
    okWasEnabled_ = capture_->okEnabled();
    if (events_ != nullptr) {
        capture_->follow(events_);
        events_->promptShown();
    }
    // This wakes waitForOkChange, whose predicate waits for capture_ to exist.
    changed_.notify_all();
}

std::optional<CaptureGeometry> CaptureControl::geometry() const {
    const std::lock_guard lock(mutex_);
    if (!capture_) {
        return std::nullopt;
    }
    return geometry_;
}

std::shared_ptr<const FittedPrompt> CaptureControl::prompt() const {
    const std::lock_guard lock(mutex_);
    return prompt_;
}

void CaptureControl::add(const Sample& sample) {
    std::unique_lock lock(mutex_);
    // Once any ending is recorded, for example a timeout, samples and presses are ignored even
    // though the Capture itself still runs.
    if (!capture_ || ending_.ending != Ending::none) {
        return;
    }
    capture_->add(sample);
    followCapture(lock);
}

void CaptureControl::press(Button button) {
    std::unique_lock lock(mutex_);
    if (!capture_ || ending_.ending != Ending::none) {
        return;
    }
    capture_->press(button);
    followCapture(lock);
}

void CaptureControl::followCapture(std::unique_lock<std::mutex>& lock) {
    // Only a flip is signalled. Under refused empty signatures, the first stroke turns OK on and
    // Clear turns it off.
    if (capture_->okEnabled() != okWasEnabled_) {
        okWasEnabled_ = capture_->okEnabled();
        changed_.notify_all();
    }
    switch (capture_->outcome()) {
    case Outcome::running:
        return;
    case Outcome::ok:
        endLocked(lock, Ending::ok, {});
        return;
    case Outcome::cancelled:
        endLocked(lock, Ending::cancelled, {});
        return;
    case Outcome::tooLong:
        // The capture was built with defaultMaxSamples, so this count is its actual limit.
        endLocked(lock, Ending::failed,
                  "the signature is longer than " + std::to_string(Capture::defaultMaxSamples) +
                      " pen samples");
        return;
    }
}

void CaptureControl::end(Ending ending, std::string message) {
    std::unique_lock lock(mutex_);
    endLocked(lock, ending, std::move(message));
}

void CaptureControl::endLocked(std::unique_lock<std::mutex>& lock, Ending ending,
                               std::string message) {
    // The first ending wins, and Ending::none never counts as one.
    if (ending_.ending != Ending::none || ending == Ending::none) {
        return;
    }
    ending_ = {ending, std::move(message), std::chrono::system_clock::now()};
    changed_.notify_all();
    // Unlocking first lets onEnded_ call this object's locking methods without deadlocking on the
    // non-recursive std::mutex.
    lock.unlock();
    if (onEnded_) {
        onEnded_();
    }
}

EndingReport CaptureControl::ending() const {
    const std::lock_guard lock(mutex_);
    return ending_;
}

EndingReport
CaptureControl::waitForEnding(std::optional<std::chrono::steady_clock::time_point> deadline) const {
    std::unique_lock lock(mutex_);
    // The predicate also catches an ending recorded before the wait began.
    const auto over = [this] {
        return ending_.ending != Ending::none;
    };
    if (deadline) {
        // When the deadline passes, ending_ is returned as it stands, possibly Ending::none.
        changed_.wait_until(lock, *deadline, over);
    } else {
        changed_.wait(lock, over);
    }
    return ending_;
}

std::uint64_t CaptureControl::clears() const {
    const std::lock_guard lock(mutex_);
    return capture_ ? capture_->clears() : 0;
}

bool CaptureControl::okEnabledLocked() const {
    // A new Capture has no strokes, so before begin only the empty-signature setting decides.
    return capture_ ? capture_->okEnabled() : empty_ == EmptySignature::allowed;
}

bool CaptureControl::okEnabled() const {
    const std::lock_guard lock(mutex_);
    return okEnabledLocked();
}

std::optional<bool> CaptureControl::waitForOkChange(bool shown, std::stop_token stop) const {
    std::unique_lock lock(mutex_);
    // The stop_token overload returns the predicate's value, which is false only when stop was
    // requested first.
    const bool changed = changed_.wait(lock, stop, [&] {
        return ending_.ending != Ending::none || (capture_ && okEnabledLocked() != shown);
    });
    if (!changed || ending_.ending != Ending::none) {
        return std::nullopt;
    }
    return okEnabledLocked();
}

std::vector<Stroke> CaptureControl::strokes() const {
    const std::lock_guard lock(mutex_);
    return capture_ ? capture_->strokes() : std::vector<Stroke>{};
}

std::pair<Samples, SampleStrokes> CaptureControl::samples() const {
    const std::lock_guard lock(mutex_);
    if (!capture_) {
        return {};
    }
    return {capture_->samples(), capture_->sampleStrokes()};
}

InkUpdate CaptureControl::takeInk() {
    const std::lock_guard lock(mutex_);
    InkUpdate update;
    if (!capture_) {
        return update;
    }
    // Clears are detected by a changed count: any number of Clears between two calls give a single
    // cleared flag, and both cursors restart at zero.
    if (capture_->clears() != clearsTaken_) {
        clearsTaken_ = capture_->clears();
        update.cleared = true;
        strokeTaken_ = 0;
        sampleTaken_ = 0;
    }
    const auto& strokes = capture_->strokes();
    for (; strokeTaken_ < strokes.size(); ++strokeTaken_, sampleTaken_ = 0) {
        const Stroke& stroke = strokes[strokeTaken_];
        for (; sampleTaken_ < stroke.size(); ++sampleTaken_) {
            update.samples.push_back(stroke[sampleTaken_]);
            update.startsStroke.push_back(sampleTaken_ == 0);
        }
        // The cursors stay on the last stroke at its size. With strokes of 5 and 3 samples, one
        // call hands out 8 samples. If the second stroke grows to 4, the next call hands out 1
        // sample, not marked as a stroke's first.
        if (strokeTaken_ + 1 == strokes.size()) {
            break; // the last stroke may still grow
        }
    }
    update.okEnabled = capture_->okEnabled();
    return update;
}

} // namespace Tabrix::Kivutilities::Sign
