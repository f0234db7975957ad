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
        Printer printer;
        // Stops after `wanted` samples or 30 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        Kiv::Report report;
        while (printer.printed < wanted &&
               queue.wait_pop_until(report, deadline) == std::cv_status::no_timeout) {
            printer.handleReport(report.cbegin(), report.cend(), false);
        }
    } catch (const std::exception& failure) {
        std::cerr << "failed: " << failure.what() << "\n";
        return 1;
    }
}
