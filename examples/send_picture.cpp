// Sends a picture to the first HID pad, scaled to its screen: send_picture PICTURE
#include <Kiv.h>

#include <QImage>

#include <iostream>

using namespace Tabrix;

// Exits 2 on wrong usage, 1 when the picture cannot be read, no pad is found, connecting fails or
// a std::exception is thrown, and 0 after the picture is sent.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: send_picture PICTURE\n";
        return 2;
    }
    const QImage picture(QString::fromLocal8Bit(argv[1]));
    // A null QImage means the file was missing or in a format Qt could not load.
    if (picture.isNull()) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }
    const auto devices = Kiv::getUsbPadDevices();
    if (devices.empty()) {
        std::cerr << "no pad\n";
        return 1;
    }
    try {
        Kiv::UsbInterface pad;
        if (const std::error_code failed = pad.connect(devices.front(), true)) {
            std::cerr << "cannot connect: " << failed.message() << "\n";
            return 1;
        }
        Kiv::Protocol protocol(pad);
        const auto delay = Kiv::ProtocolHelper::statusRetryDelay;
        // The pad must report ready before it is asked for its capability.
        Kiv::ProtocolHelper::waitForReady(protocol, delay);

        // The best encoding the pad takes, the picture scaled to its screen in it.
        const Kiv::Protocol::Capability capability = protocol.getCapability();
        const Kiv::ScreenSize screen = Kiv::checkedScreenSize(capability);
        const Kiv::EncodingMode mode = Kiv::chooseEncodingMode(
            capability.encodingFlag, pad.getProductId(), pad.supportsWrite(), true);
        const Kiv::ImageStream stream = Kiv::prepareForTransfer(
            mode, Kiv::encodePictureSource(picture, screen.width, screen.height, mode));

        Kiv::ReportLengths lengths{};
        // When the interface gives no report lengths, imageBlockSize gets nullptr instead of an
        // unfilled struct.
        const bool haveLengths = pad.getReportCountLengths(lengths);
        Kiv::transferImage(protocol, stream.mode,
                           Kiv::imageBlockSize(haveLengths ? &lengths : nullptr), stream.data,
                           delay);
        // Waits for the pad to report ready again, so "sent" is printed only after the pad has
        // finished with the transfer.
        Kiv::ProtocolHelper::waitForReady(protocol, delay);
        std::cout << "sent " << screen.width << "x" << screen.height << "\n";
    } catch (const std::exception& failure) {
        std::cerr << "failed: " << failure.what() << "\n";
        return 1;
    }
}
