#pragma once

// The viewer's window: one row per pad, one worker per row.

#include "utilities/inkview/Device.h"
#include "utilities/inkview/InkView.h"
#include "utilities/inkview/RowUpdates.h"
#include "utility/cpp/platform/Platform.h"

#include <QDialog>
#include <QSize>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QFont;
class QSocketNotifier;
class QTreeWidget;

namespace Tabrix::Kivutilities::Inkview {

inline constexpr const wchar_t* caption = L"Orvane Kiv Series - Pen Data";

// Dialog units (a quarter of the average character width, an eighth of the character height
// of `font`) in pixels.
QSize dialogUnitsToPixels(const QFont& font, int width, int height);

// The column widths in pixels for a screen of these logical dots per inch, grown by
// `fontRatio`.
std::vector<int> columnWidths(double dpiX, double dpiY, double fontRatio = 1.0);

// How much the columns may grow beyond their base widths to fill `available` pixels: the
// dialog is sized from its font, which on this system is wider than the one the base widths
// were made for, and the columns grow alike. Never below 1.
double fillRatio(int available, double dpiX, double dpiY);

class ViewerDialog : public QDialog, private RowCells {
public:
    // Shows an error that ended the dialog: "std::exception: " and what it said.
    using FailureBox = std::function<void(const std::wstring& text)>;

    // Lists the pads present and starts their workers; throws when the device changes cannot
    // be watched.
    ViewerDialog(Platform::Platform& platform, FailureBox failureBox);
    ViewerDialog(const ViewerDialog&) = delete;
    ViewerDialog& operator=(const ViewerDialog&) = delete;
    ~ViewerDialog() override;

    QTreeWidget& list() noexcept { return *list_; }
    // The pads' paths, by row.
    std::wstring identifier(int row) const;

    // Called on the UI thread after every cell change, with the column changed.
    void setChangeObserver(std::function<void(int column)> observer) {
        observer_ = std::move(observer);
    }

    // The ink window of a row (made on first use), shown; a double click on the row opens it.
    InkView& openInk(int row);

    // Looks for pads again: new ones get a row, finished workers of pads present start again.
    void rescan();

    // The oldest any written cell text or sample has been when the rows were brought up to
    // date, since the last call.
    std::chrono::milliseconds takeMaxLag() noexcept { return std::exchange(maxLag_, {}); }
    // Ink samples dropped because this thread did not take them in time.
    std::size_t droppedSamples() const { return updates_.droppedSamples(); }

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void setCells(int row, std::span<const CellText> cells) override;
    void showSample(int row, std::span<const CellText> cells,
                    const Kiv::ProtocolHelper::PenSample& sample) override;
    void setExtent(int row, const TabletExtent& extent) override;
    void showCells(int row, std::span<const CellText> cells);
    // Brings the rows up to date with what the workers wrote: on a tick of the clock, at once
    // after a state change.
    void applyUpdates();
    // After a state change: written on the UI thread it shows at once, from a worker it wakes
    // the UI thread.
    void stateWritten(bool wake);
    void addUsbPad(const Kiv::UsbPadDevice& record, int row);
    void addTlsPad(const std::wstring& path, int row);
    // Inserts the row's list item, whose tool tip is the pad's path, and starts its worker.
    void showNewRow(int row, const std::wstring& path, const std::wstring& firstText);
    void startDevice(Device& device);
    static void releaseFreedMemory();
    // Runs one piece of the dialog's handling; an exception ends the dialog with a box.
    void guarded(const std::function<void()>& work);

    // The pads by row; none is removed while the dialog lives. Destroying the list stops
    // and joins every worker, also when the dialog's construction fails half-way.
    class DeviceList {
    public:
        DeviceList() = default;
        DeviceList(const DeviceList&) = delete;
        DeviceList& operator=(const DeviceList&) = delete;
        ~DeviceList();
        // Stops every worker still running; false when none was.
        bool stopRunning();
        std::vector<std::unique_ptr<Device>> devices;
    };

    Platform::Platform& platform_;
    FailureBox failureBox_;
    QTreeWidget* list_;
    std::unique_ptr<Platform::DeviceChangeNotifier> changes_;
    std::unique_ptr<QSocketNotifier> changeNotifier_;
    std::function<void(int)> observer_;
    std::map<int, TabletExtent> extents_;
    std::map<int, InkView*> inks_; // children of the dialog, so that its modality spares them
    RowUpdates updates_;
    QTimer tick_;
    std::chrono::milliseconds maxLag_{0};
    bool ended_ = false;
    DeviceList deviceList_; // last, so that the workers stop before anything they use goes
};

} // namespace Tabrix::Kivutilities::Inkview
