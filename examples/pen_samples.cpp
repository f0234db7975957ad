// Prints the first HID pad's pen samples as they come: pen_samples [COUNT] (default 20)
#include <Kiv.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

using namespace Tabrix;
using namespace Tabrix::Kiv::ProtocolHelper;

namespace {

// The handler's slots are called for each decoded report; this one prints plain samples.
class Printer : public ReportHandler {
public:
    int printed = 0;

    void onPenSample(const PenSample& sample) override {
        std::cout << "x " << sample.x << " y " << sample.y << " pressure " << sample.pressure
                  << " sw " << int(sample.sw) << "\n";
        ++printed;
    }
};

} // namespace

int main(int argc, char** argv) {
    const int wanted = argc > 1 ? std::atoi(argv[1]) : 20;
    const auto devices = Kiv::getUsbPadDevices();
    if (devices.empty()) {
        std::cerr << "no pad\n";
        return 1;
    }
    try {
        Kiv::UsbInterface pad;
        if (const std::error_code failed = pad.connect(devices.front(), false)) {
            std::cerr << "cannot connect: " << failed.message() << "\n";
            return 1;
        }
        // Subscribed before anything is drawn, so that no report is missed.
        Kiv::InterfaceQueue queue = pad.interfaceQueue();
        // A pad keeps the pen mode the last program chose: ask for the plain reports (mode 0,
        // report 0x01) that onPenSample decodes, once the pad takes the request.
        Kiv::Protocol protocol(pad);
        waitForStatusToSend(protocol, Kiv::ReportId::PenReportMode, Kiv::opDirection::Set,
                            statusRetryDelay);
        protocol.setPenReportMode(0);
        Printer printer;
        // Stops after `wanted` samples or 30 seconds; a pad that leaves throws
        // device_removed_error.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        Kiv::Report report;
        while (printer.printed < wanted &&
               queue.wait_pop_until(report, deadline) == Kiv::pop_status::no_timeout) {
            printer.handleReport(report.cbegin(), report.cend(), false);
        }
    } catch (const std::exception& failure) {
        std::cerr << "failed: " << failure.what() << "\n";
        return 1;
    }
}
