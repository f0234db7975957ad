/*
 * Workers call addState, addExtent and addPen under one mutex, and the UI thread empties the queue
 * with take. openPen_ holds, per row, the index of the pen update that later samples merge into; a
 * state change or a take closes that entry, so the next pen cells start a new update at the back
 * of the queue.
 */
#include "utilities/inkview/RowUpdates.h"

#include <algorithm>
#include <utility>

namespace Tabrix::Kivutilities::Inkview {

// Called with mutex_ held. The reference stays valid only until the next emplace_back into
// updates_, so callers fill it before unlocking.
RowUpdates::Update& RowUpdates::stateUpdate(int row) {
    // Pen cells written after a state change must not land before it.
    openPen_.erase(row);
    Update& update = updates_.emplace_back();
    update.row = row;
    update.state = true;
    update.since = Clock::now();
    return update;
}

bool RowUpdates::addState(int row, std::span<const CellText> cells) {
    const std::lock_guard lock(mutex_);
    Update& update = stateUpdate(row);
    update.cells.assign(cells.begin(), cells.end());
    // exchange returns the flag as it was. With two state changes before a take, the first returns
    // true and the second false. Pen updates never ask for a wake.
    return !std::exchange(wakeAsked_, true);
}

bool RowUpdates::addExtent(int row, const TabletExtent& extent) {
    const std::lock_guard lock(mutex_);
    stateUpdate(row).extent = extent;
    return !std::exchange(wakeAsked_, true);
}

void RowUpdates::addPen(int row, std::span<const CellText> cells,
                        const Kiv::ProtocolHelper::PenSample& sample) {
    const std::lock_guard lock(mutex_);
    auto open = openPen_.find(row);
    if (open == openPen_.end()) {
        Update& update = updates_.emplace_back();
        update.row = row;
        update.since = Clock::now();
        // An index rather than a reference, because a later emplace_back may reallocate updates_.
        open = openPen_.emplace(row, updates_.size() - 1).first;
    }
    Update& update = updates_[open->second];
    // A column already present gets its text replaced in place and keeps its first position, and
    // since keeps the time of the first write.
    for (const CellText& cell : cells) {
        const auto same =
            std::find_if(update.cells.begin(), update.cells.end(),
                         [&cell](const CellText& kept) { return kept.column == cell.column; });
        if (same == update.cells.end()) {
            update.cells.push_back(cell);
        } else {
            same->text = cell.text;
        }
    }
    // Samples are stored only for rows whose ink window asked. Beyond the bound they are counted,
    // never stored, and dropped_ is never reset.
    if (keepSamples_.count(row)) {
        if (update.samples.size() < maxPendingSamples) {
            update.samples.push_back(sample);
        } else {
            ++dropped_;
        }
    }
}

void RowUpdates::keepSamples(int row, bool keep) {
    const std::lock_guard lock(mutex_);
    if (keep) {
        keepSamples_.insert(row);
    } else {
        keepSamples_.erase(row);
    }
}

std::vector<RowUpdates::Update> RowUpdates::take() {
    std::vector<Update> taken;
    const std::lock_guard lock(mutex_);
    taken.swap(updates_);
    // The indices in openPen_ referred to the vector just handed out.
    openPen_.clear();
    wakeAsked_ = false;
    return taken;
}

std::size_t RowUpdates::droppedSamples() const {
    const std::lock_guard lock(mutex_);
    return dropped_;
}

} // namespace Tabrix::Kivutilities::Inkview
