/*
 * Holds at most one armed unplug and counts the pad's events toward it. Arm stores the moment, id
 * and count with a zero seen counter. Each event method returns false unless the armed moment
 * matches, then advances seen. fire clears the arming, so each arming yields a single true.
 */
#include "sim/model/UnplugTrigger.h"

#include <cstdio>

namespace Tabrix::Kivsim {

void UnplugTrigger::arm(Moment moment, std::uint64_t count, std::uint8_t id) {
    armed_ = Armed{moment, id, count};
}

std::string UnplugTrigger::describe() const {
    if (!armed_) {
        return {};
    }
    switch (armed_->moment) {
    case Moment::report: {
        char id[8];
        std::snprintf(id, sizeof id, "0x%02X", armed_->id);
        return "after " + std::string(id) + " " + std::to_string(armed_->count) + " (" +
               std::to_string(armed_->seen) + " seen)";
    }
    case Moment::bulk:
        return "after bulk " + std::to_string(armed_->count) + " (" + std::to_string(armed_->seen) +
               " taken)";
    case Moment::handshake:
        return "after handshake";
    }
    return {};
}

bool UnplugTrigger::fire() {
    armed_.reset(); // once: a pad plugged back in stays
    return true;
}

bool UnplugTrigger::report(std::uint8_t id) {
    if (!armed_ || armed_->moment != Moment::report || armed_->id != id) {
        return false;
    }
    // Only reports of the armed id count. With count 3, the third matching report makes seen 3 and
    // fires. A count of 0 fires on the first match.
    return ++armed_->seen >= armed_->count && fire();
}

bool UnplugTrigger::bulk(std::size_t bytes) {
    if (!armed_ || armed_->moment != Moment::bulk) {
        return false;
    }
    armed_->seen += bytes;
    // Bytes add up across calls. With count 4096 and 1000-byte chunks, the fifth chunk brings seen
    // to 5000 and fires; a count of 0 fires on the first call.
    return armed_->seen >= armed_->count && fire();
}

bool UnplugTrigger::handshake() {
    return armed_ && armed_->moment == Moment::handshake && fire();
}

} // namespace Tabrix::Kivsim
