#pragma once

// A JSON file a program wrote, parsed for a test: a parse error fails the test, with the
// file's start, and so does a record that breaks docs/signature.schema.json.

#include "sign/RecordSchema.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace Tabrix::Kivutilities::Testing {

inline QJsonObject readJson(const std::filesystem::path& path) {
    std::ifstream in(path);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    QJsonParseError error{};
    const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << path << ": " << text.substr(0, 200);
    EXPECT_EQ(recordSchemaProblems({path}), "");
    return document.object();
}

} // namespace Tabrix::Kivutilities::Testing
