#pragma once

// The transfer engine of the libusb binding: the pipes of one claimed interface.

#include "utility/cpp/WinusbDll.h"
#include "utility/cpp/platform/Platform.h"
#include "utility/cpp/unique_handle.h"

#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace Tabrix::Win32 {

// One alternate setting of the claimed interface, copied out of the configuration.
struct AlternateSetting {
    Platform::UsbInterfaceDescriptor descriptor;
    std::vector<Platform::PipeInformation> pipes;
};

std::vector<AlternateSetting> settingsOf(const libusb_config_descriptor& config,
                                         std::uint8_t interfaceNumber);

// Takes over the opened handle (with its claimed interface) and the device file under it.
std::unique_ptr<Platform::UsbPipeInterface>
makeLibusbPipeInterface(std::shared_ptr<const WinusbDll> binding, unique_device_handle handle,
                        unique_fd deviceFile, std::uint8_t interfaceNumber,
                        std::vector<AlternateSetting> settings);

} // namespace Tabrix::Win32
