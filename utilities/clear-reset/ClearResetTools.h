#pragma once

#include "utilities/clear-reset/ClearResetActions.h"
#include "utilities/runner/DeviceActions.h"

#include <string_view>

namespace Tabrix::Kivutilities {

// What a pair of programs (console and window) shares: caption, access mode and job.
struct Tool {
    const wchar_t* caption;
    bool sharedAccess;
    void (*job)(std::wostream&, std::unique_ptr<Kiv::Interface>&);
};

inline constexpr Tool clearTool{L"Orvane Kiv Series - Clear Tablet Screens", false, clearAction};
inline constexpr Tool softResetTool{L"Orvane Kiv Series - Soft Reset", false, softResetAction};
// Shared access: a pad that another program holds open is still reset.
inline constexpr Tool hardwareResetTool{L"Orvane Kiv Series - Hardware Reset", true,
                                        hardwareResetAction};

// "/force" or "-force" in any case. The reset programs accept the switch; it changes nothing.
bool isForceSwitch(std::string_view argument) noexcept;

} // namespace Tabrix::Kivutilities
