#pragma once

// sign's JSON records checked against docs/signature.schema.json by tests/sign/validate_record.py
// (Python's jsonschema).

#include <filesystem>
#include <string>
#include <vector>

namespace Tabrix::Kivutilities::Testing {

// What the schema finds wrong in the records, or what kept it from checking them; empty when
// every record is valid.
std::string recordSchemaProblems(const std::vector<std::filesystem::path>& records);

} // namespace Tabrix::Kivutilities::Testing
