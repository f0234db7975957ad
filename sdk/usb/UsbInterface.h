#pragma once

#include "sdk/usb/Interface.h"
#include "sdk/usb/discovery.h"
#include "utility/cpp/platform/Platform.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace Tabrix::Kiv {

// The transport to one pad over HID, with an optional bulk pipe for images.
class UsbInterface : public Interface {
public:
    UsbInterface(); // on the process's platform
    explicit UsbInterface(Platform::Platform& platform);
    ~UsbInterface() override;

    // Failures of the system while opening come back as the code; nothing is thrown
    // for them. Power-state failures do escape.
    std::error_code connect(const UsbPadDevice& device, bool exclusive);

    void disconnect() override;
    bool isConnected() const override;
    void get(std::uint8_t* buffer, std::uint32_t length) override;
    void set(const std::uint8_t* buffer, std::uint32_t length) override;
    bool supportsWrite() const override;
    void write(const std::uint8_t* data, std::uint32_t length) override;
    bool getReportCountLengths(ReportLengths& lengths) override;
    std::uint16_t getProductId() override;

    // How long a connect waits for a pad that was not in D0; tests shorten it.
    void setWakeDelay(std::chrono::milliseconds delay) { wakeDelay_ = delay; }

private:
    // Implementation members are the HID connection's own; see UsbInterface.cpp.
    struct State;
    std::unique_ptr<State> state_;
    std::chrono::milliseconds wakeDelay_{1000};
};

} // namespace Tabrix::Kiv
