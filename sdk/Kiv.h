#pragma once

/// @file
/// The whole pad library in one include: finding pads, connecting to HID and TLS pads, their
/// feature reports and status waits, pictures, pen samples, diagnostics and the error
/// categories. Installed as <Kiv.h> in the include root that `pkg-config --cflags kiv` and the
/// CMake target Kiv::kiv name.

#include "sdk/protocol/ImageEncoding.h"
#include "sdk/protocol/InputReports.h"
#include "sdk/protocol/Protocol.h"
#include "sdk/protocol/ReportHandler.h"
#include "sdk/tls/TlsInterface.h"
#include "sdk/tls/TlsPadConnect.h"
#include "sdk/usb/Discovery.h"
#include "sdk/usb/Interface.h"
#include "sdk/usb/UsbInterface.h"
#include "utility/cpp/Diagnostics.h"
#include "utility/cpp/Win32Error.h"
