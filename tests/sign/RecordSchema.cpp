#include "sign/RecordSchema.h"

#include "e2e/ProgramRun.h"

namespace Tabrix::Kivutilities::Testing {

std::string recordSchemaProblems(const std::vector<std::filesystem::path>& records) {
    std::vector<std::string> arguments{KIV_SOURCE_DIR "/tests/sign/validate_record.py",
                                       KIV_SOURCE_DIR "/docs/signature.schema.json"};
    for (const auto& record : records) {
        arguments.push_back(record.string());
    }
    // Python is no program of ours: the sanitizers' runtime is not to be loaded into it.
    const ProgramResult result =
        ProgramRun("/usr/bin/python3", arguments, {{"LD_PRELOAD", std::nullopt}}).wait();
    if (result.exitCode == 0 && result.out.empty() && result.err.empty()) {
        return {};
    }
    return "validate_record.py exited with " + std::to_string(result.exitCode) + ":\n" +
           result.out + result.err;
}

} // namespace Tabrix::Kivutilities::Testing
