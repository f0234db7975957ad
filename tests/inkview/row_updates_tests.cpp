// What the workers write and the UI shows later: pen cells merge to the latest, state changes
// keep their place, ink samples are all kept up to their bound, also with a worker writing
// while the UI takes.

#include "utilities/inkview/RowUpdates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace Tabrix::Kivutilities::Inkview {
namespace {

using Kiv::ProtocolHelper::PenSample;

// Only x is set and the rest stays zero, so the tests tell samples apart, and check their order,
// by x alone.
PenSample sample(std::uint16_t x) {
    PenSample taken{};
    taken.x = x;
    return taken;
}

// One update as text: "row:state|column=text,...|samples".
std::string describe(const RowUpdates::Update& update) {
    // A state update starts "row:state|" and a pen update "row:pen|"; each cell follows as
    // column=text with a trailing comma, each wide character narrowed to one char, which the plain
    // ASCII texts of these tests survive.
    std::string text = std::to_string(update.row) + (update.state ? ":state|" : ":pen|");
    for (const auto& cell : update.cells) {
        text += std::to_string(cell.column) + "=" +
                std::string(cell.text.begin(), cell.text.end()) + ",";
    }
    // The sample count always follows, and an extent adds its maxX: row 1's extent with no cells
    // and 9000 as maxX gives "1:state||0|extent 9000".
    text += "|" + std::to_string(update.samples.size());
    if (update.extent) {
        text += "|extent " + std::to_string(update.extent->maxX);
    }
    return text;
}

std::vector<std::string> describe(const std::vector<RowUpdates::Update>& updates) {
    std::vector<std::string> texts;
    for (const auto& update : updates) {
        texts.push_back(describe(update));
    }
    return texts;
}

TEST(RowUpdates, PenCellsMergeAndStateChangesKeepTheirPlace) {
    RowUpdates updates;
    // Only row 1 keeps ink samples, so row 0's pen updates below carry a sample count of 0.
    updates.keepSamples(1, true);
    const std::vector<CellText> connected{{Column::status, L"connected"}};
    EXPECT_TRUE(updates.addState(0, connected)) << "the first state change wakes the UI";
    updates.addPen(0, std::vector<CellText>{{Column::x, L"1"}, {Column::y, L"2"}}, sample(1));
    updates.addPen(1, std::vector<CellText>{{Column::x, L"7"}}, sample(7));
    updates.addPen(0, std::vector<CellText>{{Column::x, L"3"}}, sample(3));
    // Empty cells still add the sample, so row 1's first pen entry ends up with two.
    updates.addPen(1, {}, sample(7));
    // The state change on row 1 closes row 1's pen entry, while row 0's pen entry stays open to
    // later cells.
    EXPECT_FALSE(updates.addState(1, std::vector<CellText>{{Column::status, L"removed"}}))
        << "one wake-up is asked until the UI takes";
    // Written after row 1's state change, this starts a new pen entry instead of merging into the
    // one holding x 7.
    updates.addPen(1, std::vector<CellText>{{Column::x, L"8"}}, sample(8));
    updates.addPen(0, std::vector<CellText>{{Column::y, L"4"}}, sample(4));
    // An extent goes out as a state entry of its own, after everything written before it, and asks
    // no new wake-up.
    EXPECT_FALSE(updates.addExtent(1, {9000, 5000, 1023}));

    // Row 0's three pen calls merge into one entry with the latest x 3 and y 4, kept where its
    // first call stood; the state changes and row 1's second pen entry keep the order they were
    // written in.
    EXPECT_EQ(describe(updates.take()), (std::vector<std::string>{
                                            "0:state|1=connected,|0",
                                            "0:pen|4=3,5=4,|0",
                                            "1:pen|4=7,|2",
                                            "1:state|1=removed,|0",
                                            "1:pen|4=8,|1",
                                            "1:state||0|extent 9000",
                                        }));
    // A take empties the queue and re-arms the wake-up.
    EXPECT_TRUE(updates.take().empty());
    EXPECT_TRUE(updates.addState(0, connected)) << "taken, so the next state change wakes again";
}

TEST(RowUpdates, InkSamplesWaitUpToTheirBound) {
    RowUpdates updates;
    // Row 0 keeps samples and every call below writes that row with no cells, so all pending
    // samples pile into one entry.
    updates.keepSamples(0, true);
    for (std::size_t count = 0; count < RowUpdates::maxPendingSamples + 5; ++count) {
        updates.addPen(0, {}, sample(static_cast<std::uint16_t>(count)));
    }
    const auto taken = updates.take();
    ASSERT_EQ(taken.size(), 1U);
    ASSERT_EQ(taken[0].samples.size(), RowUpdates::maxPendingSamples);
    // Samples 0 up to maxPendingSamples + 4 are written and the last one kept is maxPendingSamples
    // - 1: samples past the bound are refused, not the old ones.
    EXPECT_EQ(taken[0].samples.back().x, RowUpdates::maxPendingSamples - 1) << "the oldest stay";
    // The five refused samples are counted.
    EXPECT_EQ(updates.droppedSamples(), 5U);

    // Once a row no longer keeps samples its pen cells still come through, with a sample count of
    // 0.
    updates.keepSamples(0, false); // its ink window closed
    updates.addPen(0, std::vector<CellText>{{Column::x, L"1"}}, sample(1));
    EXPECT_EQ(describe(updates.take()), std::vector<std::string>{"0:pen|4=1,|0"});
}

// A worker writes state changes between bursts of pen cells while the UI takes at its own pace:
// every state change arrives, in order, and no pen value from before a state change shows after
// it.
TEST(RowUpdates, NoStateChangeIsLostOrOvertakenUnderLoad) {
    RowUpdates updates;
    updates.keepSamples(0, true);
    constexpr int cycles = 500;
    constexpr int samplesPerCycle = 40;
    std::atomic<bool> written{false};
    std::thread worker([&] {
        for (int cycle = 0; cycle < cycles; ++cycle) {
            const std::wstring status = L"state " + std::to_wstring(cycle);
            // The state change leads each cycle, so every pen value of cycle c follows the status
            // "state c".
            updates.addState(0, std::vector<CellText>{{Column::status, status}});
            for (int count = 0; count < samplesPerCycle; ++count) {
                // Cycle c writes x from c*40 to c*40+39, so x / 40 gives the cycle back; the
                // largest is 19999, within 16 bits.
                const auto x = static_cast<std::uint16_t>(cycle * samplesPerCycle + count);
                updates.addPen(0, std::vector<CellText>{{Column::x, std::to_wstring(x)}},
                               sample(x));
            }
        }
        written = true;
    });
    std::vector<std::wstring> statuses;
    int shownCycle = -1;
    std::size_t samples = 0;
    bool done = false;
    while (!done) {
        // Read before the take: once the worker is seen as finished, the take that follows sees
        // every write, and the loop ends after it.
        done = written.load();
        for (const auto& update : updates.take()) {
            for (const auto& cell : update.cells) {
                if (cell.column == Column::status) {
                    statuses.push_back(cell.text);
                    // Counts the status cells seen, so it names the cycle whose pen values may
                    // show now.
                    ++shownCycle;
                } else {
                    // A pen value carried past a state change would divide to an older cycle than
                    // shownCycle and fail here.
                    ASSERT_EQ(std::stoi(cell.text) / samplesPerCycle, shownCycle)
                        << "a pen value shown under another cycle's state";
                }
            }
            for (const auto& taken : update.samples) {
                // Samples are checked against a running count, so x must rise by one from 0 with
                // no gap; none may be dropped or reordered.
                ASSERT_EQ(taken.x, samples) << "ink samples in order, none lost";
                ++samples;
            }
        }
    }
    worker.join();
    // Each of the 500 status texts must arrive, in the order written.
    ASSERT_EQ(statuses.size(), static_cast<std::size_t>(cycles));
    for (int cycle = 0; cycle < cycles; ++cycle) {
        EXPECT_EQ(statuses[cycle], L"state " + std::to_wstring(cycle));
    }
    // All 500 x 40 = 20000 samples must arrive.
    EXPECT_EQ(samples, static_cast<std::size_t>(cycles * samplesPerCycle));
}

} // namespace
} // namespace Tabrix::Kivutilities::Inkview
