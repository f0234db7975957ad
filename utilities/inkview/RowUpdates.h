#pragma once

// What the workers have written to the rows and the UI thread has not shown yet.
//
// Pen values change thousands of times a second, but a person reads a few a second: the cells
// a sample changes are merged into the row's pending pen update, so the UI shows the latest of
// each when it next takes them. A state change (the device name, a status, the cells emptied
// at the end) is never merged: it keeps its place in order, and pen cells written after it go
// into a new update behind it. The samples an ink window draws are all kept, up to a bound.

#include "utilities/inkview/Device.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace Tabrix::Kivutilities::Inkview {

class RowUpdates {
public:
    using Clock = std::chrono::steady_clock;

    // Ten seconds of a fast pad: more waits only while the UI thread stalls, and is dropped.
    static constexpr std::size_t maxPendingSamples = 10000;

    struct Update {
        int row = 0;
        bool state = false;
        std::vector<CellText> cells; // in the order written; a pen update holds one per column
        std::vector<Kiv::ProtocolHelper::PenSample> samples;
        std::optional<TabletExtent> extent;
        Clock::time_point since; // when its oldest text was written
    };

    // Each returns true when the UI thread should be woken for it: the first state change
    // since the UI last took the updates.
    bool addState(int row, std::span<const CellText> cells);
    bool addExtent(int row, const TabletExtent& extent);
    void addPen(int row, std::span<const CellText> cells,
                const Kiv::ProtocolHelper::PenSample& sample);

    // From now on the row's samples are kept for its ink window, or no longer.
    void keepSamples(int row, bool keep);

    // Everything pending, in order.
    std::vector<Update> take();
    // Samples dropped because the UI thread did not take them in time.
    std::size_t droppedSamples() const;

private:
    Update& stateUpdate(int row);

    mutable std::mutex mutex_;
    std::vector<Update> updates_;
    std::map<int, std::size_t> openPen_; // a row's pen update that later pen cells merge into
    std::set<int> keepSamples_;
    std::size_t dropped_ = 0;
    bool wakeAsked_ = false;
};

} // namespace Tabrix::Kivutilities::Inkview
