/*
 * Recognises the force switch: a leading '/' or '-' followed by "force", with each argument
 * character lowered before it is compared.
 */
#include "utilities/clear-reset/ClearResetTools.h"

#include <algorithm>
#include <cctype>

namespace Tabrix::Kivutilities {

bool isForceSwitch(std::string_view argument) noexcept {
    constexpr std::string_view force = "force";
    if (argument.empty() || (argument.front() != '/' && argument.front() != '-')) {
        return false;
    }
    const std::string_view name = argument.substr(1);
    // The lengths must match too, so "/forced" and a lone "/" are refused.
    return std::equal(name.begin(), name.end(), force.begin(), force.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
}

} // namespace Tabrix::Kivutilities
