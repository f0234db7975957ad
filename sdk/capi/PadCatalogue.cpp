/*
 * Lists the pads the platform's device tree shows, connects to one over USB or TLS, and reads a
 * connected pad's facts into a kiv_pad_info. presentPads gives USB entries first, then TLS paths.
 * Each PadEntry then drives PadConnection, which picks its transport by whether the entry carries
 * a USB device. It also drives readFacts, which starts from describeEntry and adds what the pad
 * answers. Text reaches the fixed char fields only through copyText, which refuses what does not
 * fit.
 */
#include "sdk/capi/PadCatalogue.h"

#include "sdk/capi/CallGuard.h"
#include "sdk/protocol/ImageEncoding.h"
#include "sdk/protocol/Protocol.h"
#include "sdk/tls/TlsInterface.h"
#include "sdk/tls/TlsPadConnect.h"
#include "sdk/usb/UsbInterface.h"
#include "utilities/runner/PadText.h"
#include "utilities/runner/WideText.h"
#include "utility/cpp/OpenSSL.h"

#include <cstring>
#include <sstream>
#include <system_error>

namespace Tabrix::Capi {
namespace {

using Kiv::ProtocolHelper::statusRetryDelay;

// An empty error_code means the connect succeeded; any other becomes a std::system_error naming
// the path, which leaves the PadConnection constructor.
void throwOnConnectFailure(const std::error_code& failed, const std::string& path) {
    if (failed) {
        throw std::system_error(failed, "connect " + path);
    }
}

std::string firmwareText(const Kiv::Protocol::Information& information, std::uint16_t productId) {
    std::wostringstream text;
    Kivutilities::writeFirmwareVersion(text, Kivutilities::firmwareVersion(information, productId));
    return Kivutilities::toUtf8(text.str());
}

} // namespace

std::vector<PadEntry> presentPads(Platform::Platform& platform) {
    std::vector<PadEntry> pads;
    for (const Kiv::UsbPadDevice& device : Kiv::getUsbPadDevices(platform.deviceTree())) {
        PadEntry entry;
        entry.path = Kivutilities::toUtf8(device.fileName);
        // A USB pad with a bulk file name is composite; one without is plain HID.
        entry.kind = device.bulkFileName.empty() ? KIV_PAD_HID : KIV_PAD_COMPOSITE;
        entry.vendorId = device.idVendor;
        entry.productId = device.idProduct;
        entry.release = device.bcdDevice;
        // Keeping the USB device is what later makes PadConnection connect over USB rather than
        // TLS.
        entry.usb = device;
        pads.push_back(std::move(entry));
    }
    for (const std::wstring& path : Kiv::getTlsDevicePaths(platform.deviceTree())) {
        PadEntry entry;
        entry.path = Kivutilities::toUtf8(path);
        entry.kind = KIV_PAD_TLS;
        // Discovery gives a TLS path no ids: the vendor id is a constant and the product id stays
        // 0 until readFacts asks the pad.
        entry.vendorId = Kiv::KivVendorId;
        pads.push_back(std::move(entry));
    }
    return pads;
}

void copyText(char* field, std::size_t size, const std::string& text, const char* what) {
    // One byte must stay for the terminating NUL: with size 32, text of 31 bytes fits and 32 bytes
    // throws.
    if (text.size() >= size) {
        throw ApiError(KIV_ERROR_PROTOCOL, std::string(what) + " is longer than " +
                                               std::to_string(size - 1) + " bytes: " + text);
    }
    // Clearing the whole field first leaves every byte after the text zero, so the copy is
    // NUL-terminated.
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), text.size());
}

void describeEntry(const PadEntry& entry, kiv_pad_info& info) {
    // The caller's size survives the memset, which would zero it too.
    const std::size_t size = info.size;
    std::memset(&info, 0, sizeof info);
    info.size = size;
    copyText(info.path, sizeof info.path, entry.path, "the pad's path");
    info.kind = entry.kind;
    info.vendor_id = entry.vendorId;
    info.product_id = entry.productId;
    info.release = entry.release;
}

PadConnection::PadConnection(Platform::Platform& platform, const PadEntry& entry) {
    if (entry.usb) {
        auto usb = std::make_unique<Kiv::UsbInterface>(platform);
        Kiv::UsbInterface& connection = *usb;
        // transport_ owns the transport before the connect, so a throwing connect still releases
        // it with the member.
        transport_ = std::move(usb);
        throwOnConnectFailure(connection.connect(*entry.usb, true), entry.path);
        return;
    }
    // An entry without a USB device is taken as TLS; the libraries are checked before any
    // transport is made, giving their absence its own status.
    if (!OpenSSL::tlsLibrariesPresent()) {
        throw ApiError(KIV_ERROR_TLS_UNAVAILABLE,
                       entry.path + " is a TLS pad, and OpenSSL 3 (libssl.so.3, libcrypto.so.3) "
                                    "could not be loaded");
    }
    auto tls = std::make_unique<Kiv::TlsInterface>(platform);
    Kiv::TlsInterface& connection = *tls;
    transport_ = std::move(tls);
    secure_ = true;
    throwOnConnectFailure(
        Kiv::connectTlsPad(connection, Kivutilities::widen(entry.path), Kiv::ConnectMode::Tls),
        entry.path);
}

PadConnection::~PadConnection() {
    // Disconnect can throw when the pad is gone, and nothing may escape a destructor.
    try {
        transport_->disconnect();
    } catch (...) {
        // Closing a pad that has gone fails; there is nobody to tell.
    }
}

void PadConnection::abort() noexcept {
    // Only the two concrete transports are aborted; any other transport type is left alone.
    if (auto* usb = dynamic_cast<Kiv::UsbInterface*>(transport_.get())) {
        usb->abort();
    } else if (auto* tls = dynamic_cast<Kiv::TlsInterface*>(transport_.get())) {
        tls->abort();
    }
}

kiv_pad_info readFacts(PadConnection& connection, const PadEntry& entry, std::stop_token stop) {
    kiv_pad_info info{};
    info.size = sizeof info;
    describeEntry(entry, info);
    Kiv::Interface& transport = connection.transport();
    Kiv::Protocol protocol(transport);
    // No request is sent until the pad's status allows an Information get, or the stop token ends
    // the wait.
    Kiv::ProtocolHelper::waitForStatusToSend(protocol, Kiv::ReportId::Information,
                                             Kiv::opDirection::Get, statusRetryDelay, {},
                                             std::move(stop));
    const Kiv::Protocol::Capability capability = protocol.getCapability();
    // The product id comes from the transport, so a TLS pad's 0 from discovery is replaced here.
    const std::uint16_t productId = transport.getProductId();
    const Kiv::Protocol::Information information = protocol.getInformation();
    info.product_id = productId;
    info.uid = protocol.getUid();
    copyText(info.model, sizeof info.model, Kivutilities::padText(information.modelName),
             "the model name");
    copyText(info.firmware, sizeof info.firmware, firmwareText(information, productId),
             "the firmware version");
    Kiv::ReportLengths lengths{};
    // Without report lengths, or when no serial is read, the serial stays empty from
    // describeEntry's clear.
    if (transport.getReportCountLengths(lengths)) {
        if (const auto serial = Kivutilities::readPadSerial(protocol, lengths)) {
            copyText(info.serial, sizeof info.serial, serial->text, "the serial");
        }
    }
    info.screen_width = capability.screenWidth;
    info.screen_height = capability.screenHeight;
    info.tablet_max_x = capability.tabletMaxX;
    info.tablet_max_y = capability.tabletMaxY;
    info.max_pressure = capability.tabletMaxPressure;
    info.resolution = capability.resolution;
    info.report_rate = capability.maxReportRate;
    // Colour is judged on the encoding flags as adjusted for this product id.
    info.colour =
        Kiv::isColourCapable(Kiv::effectiveEncodingFlags(capability.encodingFlag, productId)) ? 1
                                                                                              : 0;
    return info;
}

} // namespace Tabrix::Capi
