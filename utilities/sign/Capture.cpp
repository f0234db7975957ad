/*
 * Runs the pen state machine that turns samples into strokes, kept samples and button presses. add
 * sorts each sample by whether it touches and by the pen state: up, inking or pressing. penDown
 * decides at the touch-down point whether a touch is a press or a new stroke. penUp fires a
 * pending press through take when the last touching point is still inside the same button. take
 * serves both pad taps and press, and applies Clear, Cancel and OK. keep and addInk each append to
 * samples_ and sampleStrokes_ together, so the two vectors stay the same length.
 */
#include "utilities/sign/Capture.h"

namespace Tabrix::Kivutilities::Sign {

void Capture::add(const Sample& sample) {
    if (outcome_ != Outcome::running) {
        return;
    }
    // The limit is checked before appending. With maxSamples 3, the fourth sample finds size 3 and
    // ends the capture unkept, and every later call stops at the running check.
    if (samples_.size() == maxSamples_) {
        outcome_ = Outcome::tooLong;
        return;
    }
    // The lifting sample is kept before penUp, so strokeEnded counts only the stroke's touching
    // samples.
    if (!sample.touching()) {
        keep(sample);
        penUp();
        return;
    }
    if (pen_ == Pen::up) {
        penDown(sample);
        return;
    }
    if (pen_ == Pen::inking) {
        addInk(sample);
    } else {
        keep(sample);
        lastTouch_ = mapping_.toScreen(sample.x, sample.y);
    }
}

void Capture::keep(const Sample& sample) {
    samples_.push_back(sample);
    sampleStrokes_.push_back(noStroke);
    if (events_ != nullptr) {
        events_->sampleKept(sample, noStroke);
    }
}

// addInk relies on strokes_.back(), so a new empty stroke must exist before it is called.
void Capture::penDown(const Sample& sample) {
    lastTouch_ = mapping_.toScreen(sample.x, sample.y);
    pressing_ = layout_.buttonAt(lastTouch_);
    if (pressing_) {
        pen_ = Pen::pressing;
        keep(sample);
        return;
    }
    pen_ = Pen::inking;
    strokes_.emplace_back();
    if (events_ != nullptr) {
        events_->strokeStarted();
    }
    addInk(sample);
}

void Capture::addInk(const Sample& sample) {
    strokes_.back().push_back(sample);
    samples_.push_back(sample);
    // The stroke's index is the position of the last stroke, so the first stroke is 0.
    sampleStrokes_.push_back(static_cast<std::int32_t>(strokes_.size() - 1));
    if (events_ != nullptr) {
        events_->sampleKept(sample, sampleStrokes_.back());
    }
}

// Only the collected data goes: pen_, pressing_, clears_ and outcome_ stay as they are.
void Capture::forgetAll() {
    strokes_.clear();
    samples_.clear();
    sampleStrokes_.clear();
}

void Capture::penUp() {
    if (pen_ == Pen::inking && events_ != nullptr) {
        events_->strokeEnded(strokes_.back().size());
    }
    // Both the pen state and the button are read before they are reset. take runs after pen_ is
    // up, so its Clear branch no longer treats the pen as inking.
    const bool wasPressing = pen_ == Pen::pressing;
    pen_ = Pen::up;
    const std::optional<Button> started = pressing_;
    pressing_.reset();
    if (wasPressing && started) {
        if (layout_.buttonAt(lastTouch_) == started) {
            take(*started, true);
        } else if (events_ != nullptr) {
            // A press whose pen lifted outside its button is reported as not taken and changes
            // nothing.
            events_->buttonPressed(*started, true, false);
        }
    }
}

void Capture::press(Button button) {
    take(button, false);
}

void Capture::take(Button button, bool onPad) {
    // A disabled OK is no press: the capture goes on as if it was not tapped.
    const bool taken = outcome_ == Outcome::running && (button != Button::ok || okEnabled());
    if (events_ != nullptr) {
        // penUp will never report this stroke's end, because Clear turns the pen to pressing, so
        // the end is reported here.
        if (taken && button == Button::clear && pen_ == Pen::inking) {
            events_->strokeEnded(strokes_.back().size());
        }
        events_->buttonPressed(button, onPad, taken);
    }
    if (!taken) {
        if (outcome_ == Outcome::running && button == Button::ok) {
            ++disabledOkPresses_;
        }
        return;
    }
    switch (button) {
    case Button::clear:
        forgetAll();
        ++clears_;
        // A stroke under way is forgotten too; its next samples are not ink either, so the
        // pen must lift before it writes again.
        if (pen_ == Pen::inking) {
            // With pressing_ empty, penUp sees wasPressing but no button, so the lift fires no
            // press.
            pen_ = Pen::pressing;
            pressing_.reset();
        }
        break;
    case Button::cancel:
        outcome_ = Outcome::cancelled;
        forgetAll(); // nothing is written: the samples go at once, wiped
        break;
    case Button::ok:
        outcome_ = Outcome::ok;
        break;
    }
}

} // namespace Tabrix::Kivutilities::Sign
