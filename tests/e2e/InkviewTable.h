#pragma once

// inkview's table as its test hook (KIV_INKVIEW_REPORT) writes it: one JSON line per change,
// each with every row's nine cells and its tool tip.

#include <filesystem>
#include <string>
#include <vector>

namespace Tabrix::Kivutilities::Testing {

enum InkviewCell { device, status, rdy, sw, x, y, pressure, timeCount, sequence };

struct InkviewRow {
    std::vector<std::string> cells; // always nine, "" for a cell the line lacks
    std::string tip;
    [[nodiscard]] const std::string& status() const { return cells[InkviewCell::status]; }
};
using InkviewTable = std::vector<InkviewRow>;

// Every complete line of the file, oldest first; a line still being written is skipped.
std::vector<InkviewTable> readInkviewTables(const std::filesystem::path& path);

// "[cell][cell]... tip TIP", a line a row, for failure messages.
std::string describe(const InkviewTable& table);

} // namespace Tabrix::Kivutilities::Testing
