#pragma once

#include "sdk/usb/Interface.h"
#include "utilities/runner/PadText.h"

#include <cstdint>
#include <memory>
#include <ostream>

// The jobs of the clear, soft-reset and hardware-reset tools. Each writes into the pad's
// text after the runner's " - " and ends with "done"; failures leave as exceptions, which
// the runner turns into the pad's failure line.
namespace Tabrix::Kivutilities {

// Erases the pad's screen, after writing its model name and firmware version.
void clearAction(std::wostream& text, std::unique_ptr<Kiv::Interface>& transport);
// Restarts the pad's firmware state and waits until the pad is ready again.
void softResetAction(std::wostream& text, std::unique_ptr<Kiv::Interface>& transport);
// Restarts the pad; nothing is waited for, since the pad leaves the bus.
void hardwareResetAction(std::wostream& text, std::unique_ptr<Kiv::Interface>& transport);

} // namespace Tabrix::Kivutilities
