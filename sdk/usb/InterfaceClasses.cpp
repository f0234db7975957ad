#include "sdk/usb/Discovery.h"

// The one definition of the interface classes by which pads are found. The udev rules
// (packaging/) write the same values as strings (Guid::toString), so change both together.
namespace Tabrix::Kiv {

// The system's HID device interface class.
const Platform::Guid HidInterfaceGuid{
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// {C7C6284A-E7F4-4804-9864-93DD42BCFB09}: a composite pad's bulk (image) interface.
const Platform::Guid BulkInterfaceGuid{
    0xC7C6284A, 0xE7F4, 0x4804, {0x98, 0x64, 0x93, 0xDD, 0x42, 0xBC, 0xFB, 0x09}};

// {7CB0FF99-E3C1-4201-AA6C-91076E81FFCB}: pads reached over TLS.
const Platform::Guid TlsInterfaceGuid{
    0x7CB0FF99, 0xE3C1, 0x4201, {0xAA, 0x6C, 0x91, 0x07, 0x6E, 0x81, 0xFF, 0xCB}};

} // namespace Tabrix::Kiv
