#include "utilities/inkview/ViewerDialog.h"

#include "utilities/inkview/SleepWatch.h"
#include "utilities/runner/WideText.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QScreen>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <malloc.h>
#include <thread>

namespace Tabrix::Kivutilities::Inkview {

using namespace Kiv;

namespace {

struct ColumnSpec {
    const char* title;
    int baseWidth; // pixels at 96 dots per inch
    Qt::Alignment alignment;
};

const std::array<ColumnSpec, Column::count> columns{{
    {"Device", 120, Qt::AlignLeft},
    {"Status", 120, Qt::AlignLeft},
    {"Rdy", 50, Qt::AlignRight},
    {"Sw", 50, Qt::AlignRight},
    {"X", 50, Qt::AlignRight},
    {"Y", 50, Qt::AlignRight},
    {"P", 50, Qt::AlignRight},
    {"T", 50, Qt::AlignRight},
    {"Sequ", 50, Qt::AlignRight},
}};

// How often the rows take what the workers wrote: the list's values are then at most this old
// (plus the time to show them), and the list repaints no more often.
constexpr std::chrono::milliseconds listTick{60};
constexpr std::chrono::milliseconds inkTick{30};

constexpr int dialogWidthUnits = 396;
constexpr int dialogHeightUnits = 66;

QString toQString(const std::wstring& text) {
    return QString::fromStdWString(text);
}

} // namespace

QSize dialogUnitsToPixels(const QFont& font, int width, int height) {
    const QFontMetrics metrics(font);
    // The average width of the 52 letters, rounded, as dialog templates measure it.
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    const int baseX = (letters / 26 + 1) / 2;
    const int baseY = metrics.height();
    return {width * baseX / 4, height * baseY / 8};
}

std::vector<int> columnWidths(double dpiX, double dpiY, double fontRatio) {
    const float scale = static_cast<float>((dpiX + dpiY) * 0.5 / 96.0 * fontRatio);
    std::vector<int> widths;
    for (const auto& column : columns) {
        widths.push_back(static_cast<int>(std::ceil(static_cast<float>(column.baseWidth) * scale)));
    }
    return widths;
}

double fillRatio(int available, double dpiX, double dpiY) {
    int baseTotal = 0;
    for (const auto& column : columns) {
        baseTotal += column.baseWidth;
    }
    // Each width is rounded up, by less than a pixel.
    const double room = available - static_cast<int>(columns.size());
    return std::max(1.0, room / (baseTotal * (dpiX + dpiY) * 0.5 / 96.0));
}

ViewerDialog::ViewerDialog(Platform::Platform& platform, FailureBox failureBox)
    : platform_(platform), failureBox_(std::move(failureBox)), list_(new QTreeWidget(this)) {
    setWindowTitle(toQString(caption));
    setSizeGripEnabled(false);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(list_);

    tick_.setInterval(listTick);
    QObject::connect(&tick_, &QTimer::timeout, this, [this] { applyUpdates(); });
    tick_.start();

    changes_ = platform_.watchDeviceChanges();
    changeNotifier_ =
        std::make_unique<QSocketNotifier>(changes_->descriptor(), QSocketNotifier::Read);
    QObject::connect(changeNotifier_.get(), &QSocketNotifier::activated, this, [this] {
        guarded([this] {
            if (changes_->takeNotices()) {
                rescan();
            }
        });
    });

    // Pads may have come or gone while the machine slept.
    new SleepWatch([this] { guarded([this] { rescan(); }); }, this);

    QObject::connect(list_, &QTreeWidget::itemDoubleClicked, this,
                     [this](QTreeWidgetItem* item) { openInk(list_->indexOfTopLevelItem(item)); });

    list_->setRootIsDecorated(false);
    list_->setUniformRowHeights(true);
    list_->setSortingEnabled(false);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setAllColumnsShowFocus(true);
    list_->header()->setSectionsClickable(false);
    list_->header()->setStretchLastSection(false);
    list_->setColumnCount(Column::count);
    resize(dialogUnitsToPixels(font(), dialogWidthUnits, dialogHeightUnits));
    const QScreen* screen = this->screen();
    const double dpiX = screen ? screen->logicalDotsPerInchX() : 96;
    const double dpiY = screen ? screen->logicalDotsPerInchY() : 96;
    const auto widths =
        columnWidths(dpiX, dpiY, fillRatio(width() - 2 * list_->frameWidth(), dpiX, dpiY));
    auto* header = new QTreeWidgetItem;
    for (int index = 0; index < Column::count; ++index) {
        header->setText(index, QString::fromLatin1(columns[index].title));
        header->setTextAlignment(index, columns[index].alignment | Qt::AlignVCenter);
    }
    list_->setHeaderItem(header);
    for (int index = 0; index < Column::count; ++index) {
        list_->setColumnWidth(index, widths[index]);
    }

    int row = 0;
    for (const auto& record : getUsbPadDevices(platform_.deviceTree())) {
        addUsbPad(record, row++);
    }
    for (const auto& path : getTlsDevicePaths(platform_.deviceTree())) {
        addTlsPad(path, row++);
    }
}

// A worker and its reader end with each unplug, and glibc keeps the pages their threads' own
// arenas freed: with a pad replugged every 10 s the viewer grew by about 150 kB a minute while
// its heap stayed flat. Handing them back once per restart keeps it flat.
void ViewerDialog::releaseFreedMemory() {
    malloc_trim(0);
}

ViewerDialog::~ViewerDialog() {
    // The ink windows go with the dialog's base, after the rows and workers they report to.
    for (const auto& [row, ink] : inks_) {
        ink->setOnShown({});
    }
}

ViewerDialog::DeviceList::~DeviceList() {
    // Workers still running (the dialog ended on a failure) are stopped here; their row
    // writes keep being served meanwhile, so none of them waits for this thread forever.
    while (stopRunning()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& device : devices) {
        device->join();
    }
}

std::wstring ViewerDialog::identifier(int row) const {
    return deviceList_.devices.at(static_cast<std::size_t>(row))->identifier();
}

void ViewerDialog::addUsbPad(const UsbPadDevice& record, int row) {
    deviceList_.devices.push_back(
        std::make_unique<Device_USB>(static_cast<RowCells&>(*this), row, record, platform_));
    showNewRow(row, record.fileName, idText(record));
}

void ViewerDialog::addTlsPad(const std::wstring& path, int row) {
    deviceList_.devices.push_back(
        std::make_unique<Device_TLS>(static_cast<RowCells&>(*this), row, path, platform_));
    showNewRow(row, path, path);
}

void ViewerDialog::showNewRow(int row, const std::wstring& path, const std::wstring& firstText) {
    auto* item = new QTreeWidgetItem;
    for (int index = 0; index < Column::count; ++index) {
        item->setTextAlignment(index, columns[index].alignment | Qt::AlignVCenter);
        item->setToolTip(index, toQString(path));
    }
    list_->insertTopLevelItem(row, item);
    setCell(row, Column::device, firstText);
    startDevice(*deviceList_.devices.back());
}

void ViewerDialog::startDevice(Device& device) {
    if (const auto ink = inks_.find(device.row()); ink != inks_.end()) {
        ink->second->liftPen();
    }
    device.start();
}

void ViewerDialog::rescan() {
    int next = static_cast<int>(deviceList_.devices.size());
    // A pad seen before keeps its row: restarted if its worker has finished, else left alone.
    const auto restartKnown = [this](const std::wstring& identifier,
                                     const std::function<void(Device&)>& refresh) {
        for (auto& device : deviceList_.devices) {
            if (device->identifier() == identifier) {
                if (device->done()) {
                    device->join();
                    releaseFreedMemory();
                    refresh(*device);
                    startDevice(*device);
                }
                return true;
            }
        }
        return false;
    };
    for (const auto& record : getUsbPadDevices(platform_.deviceTree())) {
        const auto refresh = [&record](Device& device) {
            if (auto* usb = dynamic_cast<Device_USB*>(&device)) {
                usb->rediscovered(record);
            }
        };
        if (!restartKnown(record.fileName, refresh)) {
            addUsbPad(record, next++);
        }
    }
    for (const auto& path : getTlsDevicePaths(platform_.deviceTree())) {
        if (!restartKnown(path, [](Device&) {})) {
            addTlsPad(path, next++);
        }
    }
}

void ViewerDialog::stateWritten(bool wake) {
    if (QThread::currentThread() == thread()) {
        applyUpdates();
    } else if (wake) {
        QMetaObject::invokeMethod(
            this, [this] { applyUpdates(); }, Qt::QueuedConnection);
    }
}

void ViewerDialog::setCells(int row, std::span<const CellText> cells) {
    stateWritten(updates_.addState(row, cells));
}

void ViewerDialog::showSample(int row, std::span<const CellText> cells,
                              const ProtocolHelper::PenSample& sample) {
    updates_.addPen(row, cells, sample);
}

void ViewerDialog::setExtent(int row, const TabletExtent& extent) {
    stateWritten(updates_.addExtent(row, extent));
}

void ViewerDialog::applyUpdates() {
    const auto now = RowUpdates::Clock::now();
    bool inkShown = false;
    for (const auto& update : updates_.take()) {
        maxLag_ = std::max(
            maxLag_, std::chrono::duration_cast<std::chrono::milliseconds>(now - update.since));
        const auto ink = inks_.find(update.row);
        if (update.extent) {
            extents_[update.row] = *update.extent;
            if (ink != inks_.end()) {
                ink->second->setExtent(*update.extent);
            }
        }
        showCells(update.row, update.cells);
        if (ink != inks_.end()) {
            for (const auto& sample : update.samples) {
                ink->second->addSample(sample);
            }
        }
    }
    for (const auto& [row, ink] : inks_) {
        inkShown = inkShown || ink->isVisible();
    }
    // The list is read, a few times a second is plenty; ink is watched as it is written.
    tick_.setInterval(inkShown ? inkTick : listTick);
}

InkView& ViewerDialog::openInk(int row) {
    auto& ink = inks_[row];
    if (!ink) {
        ink = new InkView(list_->topLevelItem(row)->text(Column::device) + " - " +
                              QString::fromStdWString(identifier(row)),
                          this);
        if (const auto extent = extents_.find(row); extent != extents_.end()) {
            ink->setExtent(extent->second);
        }
        Device& device = *deviceList_.devices.at(static_cast<std::size_t>(row));
        ink->setOnShown([this, row, &device](bool shown) {
            updates_.keepSamples(row, shown);
            device.setInkOpen(shown);
        });
    }
    ink->show();
    ink->raise();
    return *ink;
}

void ViewerDialog::showCells(int row, std::span<const CellText> cells) {
    auto* item = list_->topLevelItem(row);
    if (!item) {
        return;
    }
    for (const auto& cell : cells) {
        item->setText(cell.column, toQString(cell.text));
        if (cell.column == Column::status) {
            // A long failure text does not fit its column; its tip shows it whole.
            item->setToolTip(Column::status, item->text(Column::status));
        }
        if (observer_) {
            observer_(cell.column);
        }
    }
}

bool ViewerDialog::DeviceList::stopRunning() {
    bool running = false;
    for (auto& device : devices) {
        if (!device->done()) {
            device->stop();
            running = true;
        }
    }
    return running;
}

void ViewerDialog::closeEvent(QCloseEvent* event) {
    event->ignore();
    if (ended_) {
        return;
    }
    // Workers write their rows through this thread, so it waits for them without blocking:
    // it asks again, a moment later, until the last one has finished.
    if (deviceList_.stopRunning()) {
        QTimer::singleShot(std::chrono::milliseconds(5), this, [this] { close(); });
        return;
    }
    ended_ = true;
    applyUpdates(); // the workers' last words
    QDialog::done(0);
}

void ViewerDialog::reject() {
    close();
}

void ViewerDialog::guarded(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& error) {
        failureBox_(L"std::exception: " + widen(error.what()));
        ended_ = true;
        QDialog::done(0);
    }
}

} // namespace Tabrix::Kivutilities::Inkview
