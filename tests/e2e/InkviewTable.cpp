/*
 * Reads the JSON-lines report the inkview test hook writes and formats a table for failure
 * messages. Each line that parses as a JSON object becomes one table, in file order. Any other
 * line, such as the empty piece after the last newline or a line still being written, is skipped.
 */
#include "e2e/InkviewTable.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace Tabrix::Kivutilities::Testing {

std::vector<InkviewTable> readInkviewTables(const std::filesystem::path& path) {
    std::vector<InkviewTable> tables;
    QFile file(QString::fromStdString(path.string()));
    // A missing or unreadable file yields no tables rather than a test failure.
    if (!file.open(QIODevice::ReadOnly)) {
        return tables;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (!document.isObject()) {
            continue;
        }
        InkviewTable table;
        for (const auto rowValue : document.object()["rows"].toArray()) {
            const QJsonObject object = rowValue.toObject();
            InkviewRow row;
            for (const auto cell : object["cells"].toArray()) {
                row.cells.push_back(cell.toString().toStdString());
            }
            // Pads short rows with "" and cuts long ones, so `InkviewCell` indexes stay in range.
            // For example, seven cells gain two empty ones.
            row.cells.resize(9);
            row.tip = object["tip"].toString().toStdString();
            table.push_back(std::move(row));
        }
        tables.push_back(std::move(table));
    }
    return tables;
}

std::string describe(const InkviewTable& table) {
    std::string text;
    for (const auto& row : table) {
        for (const auto& cell : row.cells) {
            text += "[" + cell + "]";
        }
        text += " tip " + row.tip + "\n";
    }
    return text;
}

} // namespace Tabrix::Kivutilities::Testing
