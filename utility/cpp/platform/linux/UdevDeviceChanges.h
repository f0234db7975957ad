#pragma once

#include "utility/cpp/platform/Platform.h"

#include <memory>

namespace Tabrix::Platform::Linux {

// Device changes from udev: every uevent of the hidraw and usb subsystems (a pad's HID node or
// its USB device arriving or leaving). std::system_error (win32api) naming the libudev call
// that failed.
std::unique_ptr<DeviceChangeNotifier> makeUdevDeviceChangeNotifier();

} // namespace Tabrix::Platform::Linux
