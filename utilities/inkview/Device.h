#pragma once

// One pad's row in the viewer and the worker that fills it.

#include "sdk/protocol/Protocol.h"
#include "sdk/protocol/ReportHandler.h"
#include "sdk/tls/TlsInterface.h"
#include "sdk/usb/Discovery.h"
#include "sdk/usb/Interface.h"
#include "sdk/usb/UsbInterface.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>

namespace Tabrix::Kivutilities::Inkview {

// The list's columns, in order.
namespace Column {
inline constexpr int device = 0;
inline constexpr int status = 1;
inline constexpr int rdy = 2;
inline constexpr int sw = 3;
inline constexpr int x = 4;
inline constexpr int y = 5;
inline constexpr int pressure = 6;
inline constexpr int timeCount = 7;
inline constexpr int sequence = 8;
inline constexpr int count = 9;
} // namespace Column

struct CellText {
    int column = 0;
    std::wstring text;
};

// The tablet's coordinate and pressure ranges (from its Capability report).
struct TabletExtent {
    std::uint16_t maxX = 0;
    std::uint16_t maxY = 0;
    std::uint16_t maxPressure = 0;
    friend bool operator==(const TabletExtent&, const TabletExtent&) = default;
};

// Where a worker writes its row. A write returns once the cells show their texts; the cells
// of one report go together, in the order given.
class RowCells {
public:
    virtual ~RowCells() = default;
    virtual void setCells(int row, std::span<const CellText> cells) = 0;
    // The cells a pen sample changed, with the sample itself for whoever draws it.
    virtual void showSample(int row, std::span<const CellText> cells,
                            const Kiv::ProtocolHelper::PenSample&) {
        setCells(row, cells);
    }
    virtual void setExtent(int, const TabletExtent&) {}
    void setCell(int row, int column, std::wstring text) {
        const CellText cell{column, std::move(text)};
        setCells(row, std::span(&cell, 1));
    }
};

// The cells one report changes.
class CellBatch {
public:
    void add(int column, std::wstring text) { cells_.at(size_++) = {column, std::move(text)}; }
    std::span<const CellText> cells() const noexcept { return std::span(cells_.data(), size_); }

private:
    std::array<CellText, 9> cells_{};
    std::size_t size_ = 0;
};

struct ConnectResult {
    std::error_code error;
    std::wstring status;
    bool secure = false;
    Kiv::Interface* interface = nullptr;
};

// The last sample shown, to write only the cells that change.
struct ShownSample {
    std::uint8_t rdy = 0xFF;
    std::uint8_t sw = 0xFF;
    std::uint16_t pressure = 0xFFFF;
    std::uint16_t x = 0xFFFF;
    std::uint16_t y = 0xFFFF;
};

class Device : public Kiv::ProtocolHelper::ReportHandler {
public:
    Device(RowCells& cells, int row) noexcept : cells_(&cells), row_(row) {}
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    // The thread must have been joined.
    ~Device() override = default;

    void onPenSample(const Kiv::ProtocolHelper::PenSample& record) override;
    void onPenSampleTimeCount(const Kiv::ProtocolHelper::PenSampleTimeCount& record) override;
    void onPenSampleTimeCountSequence(
        const Kiv::ProtocolHelper::PenSampleTimeCountSequence& record) override;
    // Sealed pen reports need the pad's key, which no program here holds: their bytes are no
    // coordinates, so the row says "sealed" instead.
    void onPenSamplePair(const Kiv::ProtocolHelper::PenSamplePair& record) override;
    void onPenSamplePairCounts(const Kiv::ProtocolHelper::PenSamplePairCounts& record) override;
    void onPenSampleCounts(const Kiv::ProtocolHelper::PenSampleCounts& record) override;

    virtual ConnectResult connect() = 0;
    // Ends the worker's wait for reports; a worker not yet waiting is reached by a later call.
    virtual void interrupt() = 0;
    // Lets the pad go: a failed run leaves nothing open, so other programs can use the pad.
    virtual void release() = 0;
    // Interrupts the worker and has it leave its reports unread: it ends after the report in
    // hand, however many wait behind it. A connect under way, or a request the pad does not
    // answer, is given up (see abortRequests). A worker not yet connecting is reached by a
    // later call.
    void stop();
    // An ink window shows the row: the worker then hands on every touching sample, changed or
    // not, and reads the tablet's extent once per connection.
    void setInkOpen(bool open) noexcept { inkOpen_ = open; }
    virtual std::wstring identifier() const = 0;

    // The worker body.
    void operator()();

    // Shows "connecting" and starts the worker; the previous one must have been joined.
    void start();
    void join();
    bool done() const noexcept { return done_.load(); }
    int row() const noexcept { return row_; }

protected:
    void setCell(int column, const std::wstring& text) { cells_->setCell(row_, column, text); }
    void setStatus(const std::wstring& text) { setCell(Column::status, text); }
    bool stopping() const noexcept { return stopping_.load(); }
    // Gives up on the pad's requests, a connect's included: they fail with win32api 995.
    // Only for a worker that is to end.
    virtual void abortRequests() {}

private:
    // Whether a run that ended so was ended by stop(), not by the pad.
    bool abandoned(const std::error_code& error) const;
    bool abandoned(const std::exception_ptr& failure) const;
    void releaseQuietly() noexcept;
    void penPhase(Kiv::Interface& interface, bool secure);
    void readExtent(Kiv::Protocol& protocol);
    void show(const Kiv::ProtocolHelper::PenSample& sample, CellBatch& batch);
    void write(const CellBatch& batch);
    void write(const CellBatch& batch, const Kiv::ProtocolHelper::PenSample& sample);
    void showSealed();

    std::atomic<bool> done_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> inkOpen_{false};
    bool extentRead_ = false; // worker only
    RowCells* cells_;
    std::thread thread_;
    int row_;
    ShownSample last_;
    bool sealedShown_ = false; // the sample cells say "sealed"
};

// A pad reached over HID.
class Device_USB : public Device {
public:
    Device_USB(RowCells& cells, int row, Kiv::UsbPadDevice record)
        : Device(cells, row), record_(std::move(record)) {}
    Device_USB(RowCells& cells, int row, Kiv::UsbPadDevice record, Platform::Platform& platform)
        : Device(cells, row), record_(std::move(record)), usb_(platform) {}

    ConnectResult connect() override;
    void interrupt() override;
    void release() override { usb_.disconnect(); }
    std::wstring identifier() const override { return record_.fileName; }

    // The pad found again under the same path. A replug gives it new device nodes, so the
    // next connect must use this record; only while the worker is not running.
    void rediscovered(Kiv::UsbPadDevice record) { record_ = std::move(record); }

protected:
    void abortRequests() override { usb_.abort(); }

private:
    Kiv::UsbPadDevice record_;
    Kiv::UsbInterface usb_;
};

// A pad reached over TLS. Each connect makes a fresh transport; the one it replaces is
// destroyed first, which closes it.
class Device_TLS : public Device {
public:
    Device_TLS(RowCells& cells, int row, std::wstring path, Platform::Platform& platform)
        : Device(cells, row), path_(std::move(path)), platform_(platform) {}
    ~Device_TLS() override;

    ConnectResult connect() override;
    void interrupt() override;
    // Destroys the transport, which closes it.
    void release() override;
    std::wstring identifier() const override { return path_; }

protected:
    void abortRequests() override;

private:
    const std::wstring path_;
    Platform::Platform& platform_;
    std::mutex mutex_; // the worker replaces the transport while the UI thread may interrupt it
    std::unique_ptr<Kiv::TlsInterface> tls_;
};

// The row's first text for a HID pad: vendor, product and release as vvvv:pppp:rrrr.
std::wstring idText(const Kiv::UsbPadDevice& record);

// The Status text for the exception being handled.
std::wstring failureText(const std::exception_ptr& failure);
// The Status text of a failed connect.
std::wstring connectFailedText(const std::error_code& error);

} // namespace Tabrix::Kivutilities::Inkview
