/*
 * Supplies the device runner with a pad source whose discovery answers come from scripted lists
 * and whose connects lend forwarding transports onto each scripted FakePad. source() builds a
 * PadSource of lambdas that capture this, so the ScriptedPadSource must outlive every run that
 * uses it. connect and connectTls record each request under mutex_ before looking the pad up, so
 * tests can read the exclusive flags and TLS openings afterwards. runScripted ties it together by
 * running a job through runDeviceActions and keeping what the front end was handed in a Presented.
 */
#include "runner/ScriptedPads.h"

#include <algorithm>

namespace Tabrix::Kivutilities::Testing {
namespace {

// Lends a FakePad to one action; its lifetime shows when the runner drops the transport.
class ForwardingPad : public Kiv::Interface {
public:
    // Holding a second shared_ptr raises the FakePad's use count while the transport lives. Tests
    // check that count after a run to see that the runner destroyed the transport.
    explicit ForwardingPad(std::shared_ptr<FakePad> pad) : pad_(std::move(pad)) {}

    // Every override forwards unchanged, so the FakePad's records and scripted failures apply as
    // if the action held the FakePad itself.
    void disconnect() override { pad_->disconnect(); }
    bool isConnected() const override { return pad_->isConnected(); }
    void get(std::uint8_t* buffer, std::uint32_t length) override { pad_->get(buffer, length); }
    void set(const std::uint8_t* buffer, std::uint32_t length) override {
        pad_->set(buffer, length);
    }
    bool supportsWrite() const override { return pad_->supportsWrite(); }
    void write(const std::uint8_t* data, std::uint32_t length) override {
        pad_->write(data, length);
    }
    bool getReportCountLengths(Kiv::ReportLengths& lengths) override {
        return pad_->getReportCountLengths(lengths);
    }
    std::uint16_t getProductId() override { return pad_->getProductId(); }

private:
    std::shared_ptr<FakePad> pad_;
};

} // namespace

// Fixes the vendor to KivVendorId and the trailing constructor arguments to an empty brace and 1,
// so tests vary only product, release and path. For example, padDevice(0xA1) is shown by the
// runner as 2b7a:00a1:0100.
Kiv::UsbPadDevice padDevice(std::uint16_t product, std::uint16_t release, std::wstring hidPath) {
    return Kiv::UsbPadDevice(Kiv::KivVendorId, product, release, std::move(hidPath), {}, 1);
}

PadSource ScriptedPadSource::source() {
    // Discovery copies the devices in pads_ order, and the runner lists pad lines in that order.
    PadSource source{[this] {
                         std::vector<Kiv::UsbPadDevice> devices;
                         for (const ScriptedPad& pad : pads_) {
                             devices.push_back(pad.device);
                         }
                         return devices;
                     },
                     [this](const Kiv::UsbPadDevice& device, bool exclusive,
                            std::unique_ptr<Kiv::Interface>& transport) {
                         return connect(device, exclusive, transport);
                     }};
    // TLS discovery reports only paths, and the path is what connectTls later matches on.
    source.listTlsPads = [this] {
        std::vector<std::wstring> paths;
        for (const ScriptedTlsPad& pad : tlsPads_) {
            paths.push_back(pad.path);
        }
        return paths;
    };
    // Reports the constructor flag unchanged. When it is false, the runner tests expect no TLS
    // connect to be recorded.
    source.tlsLibrariesPresent = [this] {
        return tlsPresent_;
    };
    source.connectTlsPad = [this](const std::wstring& path, TlsOpening opening,
                                  std::unique_ptr<Kiv::Interface>& transport) {
        return connectTls(path, opening, transport);
    };
    return source;
}

std::vector<TlsOpening> ScriptedPadSource::tlsOpenings() const {
    // Connects may record from the runner's threads while pads run at once, so the copy is taken
    // under the lock.
    const std::lock_guard lock(mutex_);
    return tlsOpenings_;
}

std::error_code ScriptedPadSource::connectTls(const std::wstring& path, TlsOpening opening,
                                              std::unique_ptr<Kiv::Interface>& transport) {
    {
        const std::lock_guard lock(mutex_);
        // The opening is recorded before the lookup, so it is logged even when the lookup throws.
        tlsOpenings_.push_back(opening);
    }
    // The first pad with an equal path wins, so duplicate paths would all connect the earlier pad.
    const auto found = std::find_if(tlsPads_.begin(), tlsPads_.end(),
                                    [&](const ScriptedTlsPad& pad) { return pad.path == path; });
    if (found == tlsPads_.end()) {
        throw std::logic_error("connect of a TLS pad that discovery did not report");
    }
    // The transport is set before a scripted failure is rethrown, so the runner still holds a
    // transport it must drop. The use_count checks in the tests rely on this.
    transport = std::make_unique<ForwardingPad>(found->pad);
    if (found->connectFailure) {
        std::rethrow_exception(found->connectFailure);
    }
    // A default-constructed error_code means the connect succeeded.
    return found->connectError;
}

std::vector<bool> ScriptedPadSource::exclusiveRequests() const {
    const std::lock_guard lock(mutex_);
    return exclusiveRequests_;
}

std::error_code ScriptedPadSource::connect(const Kiv::UsbPadDevice& device, bool exclusive,
                                           std::unique_ptr<Kiv::Interface>& transport) {
    {
        const std::lock_guard lock(mutex_);
        exclusiveRequests_.push_back(exclusive);
    }
    const auto found = std::find_if(pads_.begin(), pads_.end(), [&](const ScriptedPad& pad) {
        // Pads are matched by fileName alone, so two scripted devices with an equal fileName would
        // both connect the first one.
        return pad.device.fileName == device.fileName;
    });
    if (found == pads_.end()) {
        throw std::logic_error("connect of a pad that discovery did not report");
    }
    transport = std::make_unique<ForwardingPad>(found->pad);
    if (found->connectFailure) {
        std::rethrow_exception(found->connectFailure);
    }
    return found->connectError;
}

Present Presented::present() {
    // The callback captures this and counts its calls in calls; tests expect exactly one call per
    // run. Each call overwrites caption and text.
    return [this](const std::wstring& title, const std::wstring& shown) {
        ++calls;
        caption = title;
        text = shown;
    };
}

std::wstring heading() {
    // The label is 14 characters, and 35 spaces bring it to 49 before the two newlines. The
    // runner's text must match this exactly.
    return L"Tablets found:" + std::wstring(35, L' ') + L"\n\n";
}

Presented runScripted(ScriptedPadSource& pads, const DeviceJob& job, bool sharedAccess) {
    // outcome stays empty until runDeviceActions returns. The caption is fixed to "Caption", which
    // the tests compare against.
    Presented presented;
    presented.outcome =
        runDeviceActions(L"Caption", job, sharedAccess, presented.present(), pads.source());
    return presented;
}

} // namespace Tabrix::Kivutilities::Testing
