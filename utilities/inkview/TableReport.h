#pragma once

// Test hook: the viewer's table as JSON lines, and closing on request.
//
// KIV_INKVIEW_REPORT=FILE writes one line {"ms": since start, "rows": [{"cells": [nine texts],
// "tip": path}, ...]} at once after every change of a Device or Status cell, at most every
// 50 ms after other changes, and once more when the dialog has ended; "lagMs" is the oldest a
// worker's value has been when shown since the line before, "droppedSamples" the ink samples
// dropped so far. With the hook on,
// KIV_INKVIEW_INK=ROW opens that row's ink window at the start, SIGTERM
// and SIGINT close the dialog the way its close button does, and KIV_INKVIEW_CLOSE_MS=N closes
// it after N ms. KIV_INKVIEW_GRAB=FILE.png saves a picture of the window when it is asked to close
// (before its workers stop), for the README's screenshot.

#include <QElapsedTimer>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>

namespace Tabrix::Kivutilities::Inkview {

class ViewerDialog;

class TableReport {
public:
    // None when KIV_INKVIEW_REPORT is not set.
    static std::unique_ptr<TableReport> fromEnvironment(ViewerDialog& dialog);

    TableReport(ViewerDialog& dialog, const QString& path);
    TableReport(const TableReport&) = delete;
    TableReport& operator=(const TableReport&) = delete;
    ~TableReport(); // writes the last line

private:
    void changed(int column);
    void write();
    void closeOnSignals();
    void close();

    ViewerDialog& dialog_;
    QFile file_;
    QElapsedTimer clock_;
    QTimer pending_;
    QTimer closing_;
    QString grabPath_;
    std::unique_ptr<QSocketNotifier> signals_;
};

} // namespace Tabrix::Kivutilities::Inkview
