#include "utilities/inkview/Device.h"

#include "sdk/protocol/Protocol.h"
#include "sdk/tls/TlsPadConnect.h"
#include "utilities/runner/PadText.h"
#include "utilities/runner/WideText.h"
#include "utility/cpp/OpenSSL.h"
#include "utility/cpp/Win32Error.h"
#include "utility/cpp/Wipe.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <stdexcept>
#include <thread>

namespace Tabrix::Kivutilities::Inkview {

using namespace Kiv;
using namespace Kiv::ProtocolHelper;

namespace {

constexpr std::chrono::milliseconds statusDelay{50};
constexpr int connectAttempts = 5;
// At most this long between a report's arrival and its decoding, beside the time decoding takes.
constexpr std::chrono::milliseconds burstPause{10};

std::wstring codeText(const std::error_code& code) {
    return widen(code.category().name()) + L":" + std::to_wstring(code.value());
}

std::wstring whatText(const std::exception& error) {
    const std::string what = error.what() ? error.what() : "";
    return widen(what.empty() ? "Unknown exception" : what);
}

} // namespace

std::wstring idText(const UsbPadDevice& record) {
    wchar_t text[16];
    std::swprintf(text, std::size(text), L"%04x:%04x:%04x", record.idVendor, record.idProduct,
                  record.bcdDevice);
    return text;
}

std::wstring connectFailedText(const std::error_code& error) {
    const std::string message = error.message();
    return L"connect failed: " + (message.empty() ? codeText(error) : widen(message));
}

std::wstring failureText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const OpenSSL::LoaderError&) {
        return L"No OpenSSL libraries";
    } catch (const Interface::device_removed_error&) {
        return L"removed";
    } catch (const std::system_error& error) {
        return L"system error: " + whatText(error) + L" " + codeText(error.code()) + L" " +
               widen(error.code().message());
    } catch (const std::runtime_error& error) {
        return L"runtime error: " + whatText(error);
    } catch (...) {
        return L"err";
    }
}

void Device::start() {
    setStatus(L"connecting");
    done_ = false;
    stopping_ = false;
    thread_ = std::thread(std::ref(*this));
}

void Device::stop() {
    stopping_ = true;
    interrupt();
    abortRequests();
}

bool Device::abandoned(const std::error_code& error) const {
    return stopping_ && error == Win32::make_win32api_error(Win32::ERROR_OPERATION_ABORTED_CODE);
}

bool Device::abandoned(const std::exception_ptr& failure) const {
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& error) {
        return abandoned(error.code());
    } catch (...) {
        return false;
    }
}

void Device::releaseQuietly() noexcept {
    try {
        release();
    } catch (...) {
        // The row tells the failure that ended the run; the transport is closed all the same.
    }
}

void Device::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Device::operator()() {
    done_ = false;
    // A sample kept from the last run would hide the same sample now: a pen resting where it
    // rested before the pad was replugged would leave its cells empty.
    last_ = {};
    sealedShown_ = false;
    extentRead_ = false;
    // A run that fails lets the pad go before its row says why: whoever reads the row may
    // use the pad at once. It is connected again only when the pads are looked for again
    // (an arrival, a replug, a wake-up), never on a timer: a retry would take the pad from
    // the program the user has turned to.
    try {
        const ConnectResult result = connect();
        if (result.error) {
            releaseQuietly();
            setStatus(abandoned(result.error) ? L"disconnected" : connectFailedText(result.error));
        } else {
            setStatus(result.status);
            penPhase(*result.interface, result.secure);
            result.interface->disconnect();
            setStatus(L"disconnected");
        }
    } catch (...) {
        const auto failure = std::current_exception();
        releaseQuietly();
        // A failure that cannot even be shown has nowhere left to go: the row keeps its text.
        try {
            setStatus(abandoned(failure) ? L"disconnected" : failureText(failure));
        } catch (...) {
        }
    }
    try {
        CellBatch empty;
        for (int column = Column::rdy; column <= Column::sequence; ++column) {
            empty.add(column, {});
        }
        write(empty);
    } catch (...) {
    }
    done_ = true;
}

void Device::penPhase(Interface& interface, bool secure) {
    Protocol protocol(interface);
    waitForStatusToSend(protocol, ReportId::Information, opDirection::Get, statusDelay);
    const auto information = protocol.getInformation();
    setCell(Column::device, modelName(information));
    requestRichestPenReports(protocol);
    auto queue = interface.interfaceQueue();
    // One wake-up takes every report waiting: a fast pad costs a wake-up per burst, not per
    // report.
    std::deque<Report> reports;
    // Decrypted pen data is a signature: what is left in hand at the end is wiped too.
    const auto wipeLeft = std::unique_ptr<std::deque<Report>, void (*)(std::deque<Report>*)>(
        &reports, [](std::deque<Report>* left) {
            for (Report& report : *left) {
                Tabrix::wipe(report);
            }
        });
    while (!stopping_ && queue.wait_pop_all(reports)) {
        for (const Report& report : reports) {
            // Once stopping, what is still queued is left: a backlog must not hold up the close.
            if (stopping_) {
                return;
            }
            if (inkOpen_ && !extentRead_) {
                readExtent(protocol);
            }
            handleReport(report.cbegin(), report.cend(), secure);
        }
        // The row is read a few times a second: taking the reports in bursts spares a wake-up
        // per report, here and in the reader that would wake this thread.
        std::this_thread::sleep_for(burstPause);
    }
}

// Only the ink window scales by the extent, so a pad whose Capability is slow or silent delays
// nothing until one is opened.
void Device::readExtent(Protocol& protocol) {
    extentRead_ = true;
    try {
        const auto capability = protocol.getCapability();
        cells_->setExtent(
            row_, {capability.tabletMaxX, capability.tabletMaxY, capability.tabletMaxPressure});
    } catch (const std::exception&) {
        // The ink window then scales to what it has.
    }
}

void Device::write(const CellBatch& batch) {
    if (!batch.cells().empty()) {
        cells_->setCells(row_, batch.cells());
    }
}

void Device::write(const CellBatch& batch, const PenSample& sample) {
    if (!batch.cells().empty() || inkOpen_) {
        cells_->showSample(row_, batch.cells(), sample);
    }
}

void Device::show(const PenSample& sample, CellBatch& batch) {
    if (sample.rdy != last_.rdy) {
        batch.add(Column::rdy, std::to_wstring(sample.rdy));
    }
    if (sample.sw != last_.sw) {
        batch.add(Column::sw, std::to_wstring(sample.sw));
    }
    if (sample.x != last_.x) {
        batch.add(Column::x, std::to_wstring(sample.x));
    }
    if (sample.y != last_.y) {
        batch.add(Column::y, std::to_wstring(sample.y));
    }
    if (sample.pressure != last_.pressure) {
        batch.add(Column::pressure, std::to_wstring(sample.pressure));
    }
    last_ = {sample.rdy, sample.sw, sample.pressure, sample.x, sample.y};
    sealedShown_ = false;
}

void Device::showSealed() {
    if (sealedShown_) {
        return;
    }
    CellBatch batch;
    for (const int column : {Column::rdy, Column::sw, Column::x, Column::y, Column::pressure}) {
        batch.add(column, L"sealed");
    }
    batch.add(Column::timeCount, L"");
    batch.add(Column::sequence, L"");
    write(batch);
    sealedShown_ = true;
    last_ = {}; // the next plain sample fills every cell again
}

void Device::onPenSamplePair(const PenSamplePair& /*record*/) {
    showSealed();
}

void Device::onPenSamplePairCounts(const PenSamplePairCounts& /*record*/) {
    showSealed();
}

void Device::onPenSampleCounts(const PenSampleCounts& /*record*/) {
    showSealed();
}

void Device::onPenSample(const PenSample& record) {
    CellBatch batch;
    show(record, batch);
    write(batch, record);
}

void Device::onPenSampleTimeCount(const PenSampleTimeCount& record) {
    CellBatch batch;
    show(record, batch);
    batch.add(Column::timeCount, std::to_wstring(record.timeCount));
    write(batch, record);
}

void Device::onPenSampleTimeCountSequence(const PenSampleTimeCountSequence& record) {
    CellBatch batch;
    show(record, batch);
    batch.add(Column::timeCount, std::to_wstring(record.timeCount));
    batch.add(Column::sequence, std::to_wstring(record.sequence));
    write(batch, record);
}

ConnectResult Device_USB::connect() {
    ConnectResult result;
    bool exclusive = true;
    result.error = usb_.connect(record_, exclusive);
    if (result.error) {
        exclusive = false;
        result.error = usb_.connect(record_, exclusive);
    }
    if (!result.error) {
        Protocol protocol(usb_);
        for (int attempt = 1; attempt <= connectAttempts; ++attempt) {
            try {
                waitForStatusToSend(protocol, ReportId::Information, opDirection::Get, statusDelay);
                result.error.clear();
                break;
            } catch (const std::system_error& error) {
                result.error = error.code();
                if (stopping()) {
                    break; // given up on: no retry to show
                }
                setStatus(L"connecting - retry " + std::to_wstring(attempt));
            }
        }
    }
    result.status = exclusive ? L"connected" : L"connected (shared)";
    result.secure = false;
    result.interface = &usb_;
    return result;
}

void Device_USB::interrupt() {
    usb_.queueInterrupt();
    usb_.queueNotifyAll();
}

Device_TLS::~Device_TLS() {
    const std::lock_guard lock(mutex_);
    tls_.reset();
}

ConnectResult Device_TLS::connect() {
    {
        // The old transport closes the pad before the new one opens it, exclusively.
        const std::lock_guard lock(mutex_);
        tls_.reset();
    }
    // Without the libraries this throws LoaderError, which the row shows.
    auto tls = std::make_unique<Kiv::TlsInterface>(platform_);
    Kiv::TlsInterface* const connection = tls.get();
    {
        const std::lock_guard lock(mutex_);
        tls_ = std::move(tls);
    }
    ConnectResult result;
    result.error = Kiv::connectTlsPad(*connection, path_, Kiv::ConnectMode::Tls);
    result.status = L"connected (secure)";
    result.secure = true;
    result.interface = connection;
    return result;
}

void Device_TLS::release() {
    std::unique_ptr<Kiv::TlsInterface> closing;
    {
        const std::lock_guard lock(mutex_);
        closing = std::move(tls_);
    }
    // Closed here, without the lock, which the UI thread takes to interrupt.
}

void Device_TLS::abortRequests() {
    const std::lock_guard lock(mutex_);
    if (tls_) {
        tls_->abort();
    }
}

void Device_TLS::interrupt() {
    const std::lock_guard lock(mutex_);
    if (tls_) {
        tls_->queueInterrupt();
        tls_->queueNotifyAll();
    }
}

} // namespace Tabrix::Kivutilities::Inkview
