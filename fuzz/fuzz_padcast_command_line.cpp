// padcast's command line comes from anyone: any arguments (split at zero bytes) must give a
// record within its ranges, a path that was one of the arguments, or the unrecognised option
// as typed, never a crash.
#include "utilities/padcast/CommandLine.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace Tabrix::Kivutilities;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> arguments(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            arguments.emplace_back();
        } else {
            arguments.back().push_back(static_cast<char>(data[i]));
        }
    }
    CommandLine line;
    int usages = 0;
    const auto unrecognised = parseCommandLine(arguments, line, [&usages] { ++usages; });

    const auto given = [&arguments](const std::string& text) {
        return std::find(arguments.begin(), arguments.end(), text) != arguments.end();
    };
    const auto anchor = line.options.clipAnchor;
    if ((anchor & 0x0F) > 2 || (anchor >> 4) > 2 || static_cast<int>(line.options.scale) < 0 ||
        static_cast<int>(line.options.scale) > 2 || usages > static_cast<int>(arguments.size())) {
        std::abort();
    }
    if (!line.imagePath.empty() && (!given(line.imagePath) || line.imagePath.front() == '-')) {
        std::abort();
    }
    if (unrecognised && (!given(*unrecognised) || unrecognised->front() != '-')) {
        std::abort();
    }
    return 0;
}
