/*
 * fromEnvironment builds a report only when the variable names a file. The constructor registers
 * as the dialog's change observer, writes a first line, and applies the optional environment
 * settings in order. SIGTERM and SIGINT reach close through a pipe watched by a QSocketNotifier,
 * so the closing work runs in the event loop rather than in the handler.
 */
#include "utilities/inkview/TableReport.h"

#include "utilities/inkview/ViewerDialog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QTreeWidget>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace Tabrix::Kivutilities::Inkview {

namespace {

constexpr int pendingMs = 50;

// The writing end of the pipe that turns a signal into an event of the UI thread.
int signalPipeWrite = -1;

// The handler only writes one byte to the pipe; the reader needs the pipe to become readable, not
// the byte's value.
extern "C" void onCloseSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipeWrite, &byte, 1);
}

} // namespace

std::unique_ptr<TableReport> TableReport::fromEnvironment(ViewerDialog& dialog) {
    const char* path = std::getenv("KIV_INKVIEW_REPORT");
    if (!path || !*path) {
        return nullptr;
    }
    return std::make_unique<TableReport>(dialog, QString::fromLocal8Bit(path));
}

TableReport::TableReport(ViewerDialog& dialog, const QString& path) : dialog_(dialog), file_(path) {
    // Unbuffered bypasses QFile's own buffer, so each line is passed to the operating system as
    // soon as it is written.
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        throw std::runtime_error("KIV_INKVIEW_REPORT: cannot write " + path.toStdString());
    }
    clock_.start();
    pending_.setSingleShot(true);
    pending_.setInterval(pendingMs);
    // The dialog is the connection's context, so the timer's call ends with the dialog.
    QObject::connect(&pending_, &QTimer::timeout, &dialog_, [this] { write(); });
    dialog_.setChangeObserver([this](int column) { changed(column); });
    write();

    if (const char* ms = std::getenv("KIV_INKVIEW_CLOSE_MS"); ms && *ms) {
        closing_.setSingleShot(true);
        QObject::connect(&closing_, &QTimer::timeout, &dialog_, [this] { close(); });
        closing_.start(std::atoi(ms));
    }
    if (const char* row = std::getenv("KIV_INKVIEW_INK"); row && *row) {
        const int index = std::atoi(row);
        // The index is checked against the rows present now; a bad value throws out of the
        // constructor.
        if (index < 0 || index >= dialog_.list().topLevelItemCount()) {
            throw std::runtime_error(std::string("KIV_INKVIEW_INK: no row ") + row);
        }
        dialog_.openInk(index);
    }
    if (const char* grab = std::getenv("KIV_INKVIEW_GRAB"); grab && *grab) {
        grabPath_ = QString::fromLocal8Bit(grab);
    }
    closeOnSignals();
}

void TableReport::close() {
    if (!grabPath_.isEmpty()) {
        dialog_.grab().save(grabPath_);
        // Cleared so that a second close, such as a signal after the timer, does not save the
        // picture again.
        grabPath_.clear();
    }
    dialog_.close();
}

TableReport::~TableReport() {
    // The observer is detached first, so a change during teardown no longer reaches this object,
    // and then the final line is written.
    dialog_.setChangeObserver({});
    write();
    if (signals_) {
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
    }
}

void TableReport::closeOnSignals() {
    int ends[2];
    if (::pipe(ends) != 0) {
        throw std::runtime_error("KIV_INKVIEW_REPORT: pipe failed");
    }
    signalPipeWrite = ends[1];
    signals_ = std::make_unique<QSocketNotifier>(ends[0], QSocketNotifier::Read);
    // The array is captured by copy. Each activation reads one byte and closes once.
    QObject::connect(signals_.get(), &QSocketNotifier::activated, &dialog_, [this, ends] {
        char byte;
        [[maybe_unused]] const auto got = ::read(ends[0], &byte, 1);
        close();
    });
    std::signal(SIGTERM, onCloseSignal);
    std::signal(SIGINT, onCloseSignal);
}

void TableReport::changed(int column) {
    // A Device or Status change writes at once. That line carries every other cell too, so any
    // pending batched write is cancelled.
    if (column == Column::device || column == Column::status) {
        pending_.stop();
        write();
    } else if (!pending_.isActive()) {
        pending_.start();
    }
}

void TableReport::write() {
    QJsonArray rows;
    const QTreeWidget& list = dialog_.list();
    for (int row = 0; row < list.topLevelItemCount(); ++row) {
        const QTreeWidgetItem* item = list.topLevelItem(row);
        QJsonArray cells;
        for (int column = 0; column < Column::count; ++column) {
            cells.append(item->text(column));
        }
        rows.append(QJsonObject{{"cells", cells}, {"tip", item->toolTip(Column::device)}});
    }
    const QJsonObject line{{"ms", static_cast<qint64>(clock_.elapsed())},
                           {"rows", rows},
                           {"lagMs", static_cast<qint64>(dialog_.takeMaxLag().count())},
                           {"droppedSamples", static_cast<qint64>(dialog_.droppedSamples())}};
    file_.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
}

} // namespace Tabrix::Kivutilities::Inkview
