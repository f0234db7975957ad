// The ink window of a row, in-process on Qt's offscreen platform against a kivsim pad that
// replays a trace: the ink lies where the trace went and nowhere else; a pen that rests on the
// surface, or whose pad is unplugged and back, goes on drawing; keys reach it while the dialog
// is modal.

#include "sim/model/PenTrace.h"
#include "support/simprocess/SimProcess.h"
#include "utilities/inkview/ViewerDialog.h"
#include "utility/cpp/platform/sim/SimPlatform.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QStyle>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

namespace Tabrix::Kivutilities::Inkview {
namespace {

struct TracePoint {
    int x;
    int y;
};

// Where the trace's pen samples lie, as kivsim reads the trace.
std::vector<TracePoint> tracePoints() {
    std::vector<TracePoint> points;
    for (const auto& timed : Tabrix::Kivsim::loadHidRecording(KIV_TRACE_FILE).samples) {
        if (timed.report.empty()) {
            points.push_back({timed.sample.x, timed.sample.y});
        }
    }
    return points;
}

bool dark(const QImage& image, QPointF at, int radius) {
    for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
            const QPoint p(static_cast<int>(std::lround(at.x())) + dx,
                           static_cast<int>(std::lround(at.y())) + dy);
            if (image.valid(p) && qGray(image.pixel(p)) < 128) {
                return true;
            }
        }
    }
    return false;
}

void runEventsFor(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// Runs the UI until `holds`; false after `ms`.
bool runEventsUntil(const std::function<bool()>& holds, int ms = 10000) {
    QElapsedTimer clock;
    clock.start();
    while (!holds()) {
        if (clock.elapsed() > ms) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// One QApplication for every test, gone before the process exits (a QApplication left to the
// static destructors outlives what it needs).
class QtEnvironment : public testing::Environment {
public:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app_ = std::make_unique<QApplication>(argc_, argv_.data());
    }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[15] = "ink_view_tests";
    std::array<char*, 2> argv_{name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

// gtest owns its environments.
[[maybe_unused]] testing::Environment* const qtEnvironment =
    testing::AddGlobalTestEnvironment(new QtEnvironment);

bool blank(const QImage& image) {
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qGray(image.pixel(x, y)) < 128) {
                return false;
            }
        }
    }
    return true;
}

// Ink at every tablet point of the list.
bool inkedAt(InkView& ink, const std::vector<TracePoint>& points) {
    const QImage picture = ink.grab().toImage();
    return std::all_of(points.begin(), points.end(), [&](const TracePoint& point) {
        return dark(picture, ink.toWidget(point.x, point.y), 2);
    });
}

// The resting pen's trace (its stroke along y 1000, a rest at 4000,1000, its stroke on to
// 8000,4000) on a pad that sends only plain pen reports, which never repeat an unchanged
// sample in the row.
const std::string restingPad =
    std::string("mono,name=p0,penmodes=0,tablet=10000x5000,trace=") + KIV_REST_TRACE_FILE;
const std::vector<TracePoint> firstStroke{{1500, 1000}, {2500, 1000}, {3500, 1000}};
const std::vector<TracePoint> secondStroke{{5000, 1750}, {6000, 2500}, {7000, 3250}};

std::wstring cell(ViewerDialog& dialog, int column) {
    return dialog.list().topLevelItem(0)->text(column).toStdWString();
}

// The viewer on one pad with the resting pen, closed when done.
struct RestingViewer {
    Tabrix::Testing::SimProcess sim{{restingPad}};
    std::unique_ptr<Tabrix::Platform::Platform> platform =
        Platform::makeSimPlatform(sim.directory());
    ViewerDialog dialog{*platform, [](const std::wstring&) {
                            ADD_FAILURE() << "error box";
                        }};

    RestingViewer() = default;
    RestingViewer(const RestingViewer&) = delete;
    RestingViewer& operator=(const RestingViewer&) = delete;
    ~RestingViewer() {
        dialog.close();
        runEventsFor(50);
    }
    InkView& openInk() {
        InkView& ink = dialog.openInk(0);
        ink.resize(400, 300);
        return ink;
    }
};

TEST(InkWindow, InkLiesWhereTheTraceWent) {
    Tabrix::Testing::SimProcess sim({"mono,name=p0,tablet=10000x5000"}, KIV_TRACE_FILE);
    const auto platform = Platform::makeSimPlatform(sim.directory());
    ViewerDialog dialog(*platform, [](const std::wstring&) { ADD_FAILURE() << "error box"; });
    InkView& ink = dialog.openInk(0);
    ink.resize(400, 300);

    // The first round may have begun before the worker listened: wait for the next one (a round
    // is 0.3 s of pen and 0.7 s away, less than the second that clears the ink).
    QElapsedTimer waited;
    waited.start();
    while (ink.grab().toImage() == QPixmap(ink.size()).toImage() || waited.elapsed() < 50) {
        runEventsFor(20);
        ASSERT_LT(waited.elapsed(), 10000) << "no ink";
    }
    runEventsFor(1200);
    const QImage picture = ink.grab().toImage();

    // The tablet's 10000 x 5000 in the window's 384 x 284 inside its margin of 8, aspect kept
    // and centred: 0.0384 pixels a unit, 46 pixels above and below.
    const auto toWindow = [](const TracePoint& point) {
        return QPointF(8 + point.x * 0.0384, 8 + 46 + point.y * 0.0384);
    };
    const auto points = tracePoints();
    ASSERT_GT(points.size(), 50U);
    for (const auto& point : points) {
        EXPECT_TRUE(dark(picture, toWindow(point), 2))
            << "no ink at trace point " << point.x << "," << point.y;
    }
    // Nothing dark far from the trace.
    int stray = 0;
    for (int y = 0; y < picture.height(); y += 3) {
        for (int x = 0; x < picture.width(); x += 3) {
            if (qGray(picture.pixel(x, y)) >= 128) {
                continue;
            }
            bool near = false;
            for (const auto& point : points) {
                const QPointF at = toWindow(point);
                near = near || std::hypot(at.x() - x, at.y() - y) < 10;
            }
            stray += near ? 0 : 1;
        }
    }
    EXPECT_EQ(stray, 0);
    dialog.close();
    runEventsFor(50);
}

// The pen rests longer than the second after which the window clears; once it moves on, its
// new stroke is drawn.
TEST(InkWindow, APenThatRestedDrawsOn) {
    RestingViewer viewer;
    InkView& ink = viewer.openInk();
    EXPECT_TRUE(runEventsUntil([&] { return inkedAt(ink, secondStroke); }))
        << "the stroke after the rest is missing";
}

// The pad leaves the bus with the pen down and comes back after the window cleared: the
// pen's first stroke of the new round is drawn.
TEST(InkWindow, APadUnpluggedWithThePenDownDrawsWhenBack) {
    RestingViewer viewer;
    ViewerDialog& dialog = viewer.dialog;
    InkView& ink = viewer.openInk();
    ASSERT_TRUE(runEventsUntil([&] {
        return cell(dialog, Column::x) == L"4000" && cell(dialog, Column::pressure) == L"1500";
    })) << "the pen never rested";
    viewer.sim.control("replug p0 1500");
    ASSERT_TRUE(runEventsUntil([&] { return blank(ink.grab().toImage()); }))
        << "the window did not clear while the pad was away";
    EXPECT_TRUE(runEventsUntil([&] { return inkedAt(ink, firstStroke); }))
        << "nothing drawn after the pad came back";
    EXPECT_EQ(cell(dialog, Column::status), L"connected");
}

// A closed ink window takes no more samples; opened again it starts empty and draws on.
TEST(InkWindow, ReopenedItStartsEmptyAndDrawsAgain) {
    RestingViewer viewer;
    ViewerDialog& dialog = viewer.dialog;
    InkView& ink = viewer.openInk();
    // Closed while the pen rests away from its first stroke, which only the old window holds.
    ASSERT_TRUE(runEventsUntil([&] {
        return inkedAt(ink, firstStroke) && cell(dialog, Column::x) == L"4000" &&
               cell(dialog, Column::pressure) == L"1500";
    })) << "no first stroke, or the pen never rested";
    ink.close();
    runEventsFor(100);
    InkView& again = viewer.openInk();
    EXPECT_EQ(&again, &ink) << "one window per row";
    const QImage reopened = again.grab().toImage();
    EXPECT_TRUE(std::none_of(firstStroke.begin(), firstStroke.end(), [&](const TracePoint& point) {
        return dark(reopened, again.toWidget(point.x, point.y), 2);
    })) << "the old strokes came back";
    viewer.sim.control("replug p0 50");
    EXPECT_TRUE(runEventsUntil([&] { return inkedAt(again, firstStroke); }))
        << "nothing drawn after opening it again";
}

// The viewer's dialog is modal; its ink windows still take keys, which clear them.
TEST(InkWindow, AKeyClearsItBesideTheModalDialog) {
    RestingViewer viewer;
    viewer.dialog.setWindowModality(Qt::ApplicationModal);
    viewer.dialog.show();
    InkView& ink = viewer.openInk();
    ViewerDialog& dialog = viewer.dialog;
    // The first stroke drawn and the pen resting away from it: samples that arrive around the
    // key draw only at the resting point, so the stroke's ink can only go by the key.
    ASSERT_TRUE(runEventsUntil([&] {
        return inkedAt(ink, firstStroke) && cell(dialog, Column::x) == L"4000" &&
               cell(dialog, Column::pressure) == L"1500";
    })) << "no first stroke, or the pen never rested";
    QTest::keyClick(ink.windowHandle(), Qt::Key_Space);
    const QImage after = ink.grab().toImage();
    EXPECT_TRUE(std::none_of(firstStroke.begin(), firstStroke.end(), [&](const TracePoint& point) {
        return dark(after, ink.toWidget(point.x, point.y), 2);
    })) << "the key did not reach the window";
}

// The columns grow with the dialog's font as the dialog does, so they fill it and a secure
// row's status shows whole; the Status cell's tip holds its text, however long.
TEST(InkviewLayout, ColumnsFillTheDialogAndTheStatusTipHoldsItsText) {
    Tabrix::Testing::SimProcess sim({"mono,name=p0", "tls,name=t0"});
    sim.control("silent p0 0x08");
    const auto platform = Platform::makeSimPlatform(sim.directory());
    ViewerDialog dialog(*platform, [](const std::wstring&) { ADD_FAILURE() << "error box"; });
    dialog.show();
    ASSERT_TRUE(runEventsUntil([&] {
        return dialog.list().topLevelItem(1)->text(Column::status) == "connected (secure)";
    }));
    int columnsWidth = 0;
    for (int column = 0; column < Column::count; ++column) {
        columnsWidth += dialog.list().columnWidth(column);
    }
    EXPECT_LE(columnsWidth, dialog.list().viewport()->width());
    EXPECT_GE(columnsWidth, dialog.list().viewport()->width() * 9 / 10);
    const QTreeWidgetItem& secure = *dialog.list().topLevelItem(1);
    const int margins = 2 * dialog.list().style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 8;
    EXPECT_LE(dialog.list().fontMetrics().horizontalAdvance(secure.text(Column::status)) + margins,
              dialog.list().columnWidth(Column::status));
    EXPECT_EQ(secure.toolTip(Column::status), secure.text(Column::status));

    // The pad that does not answer its Information: a status too long for any column.
    const QTreeWidgetItem& silent = *dialog.list().topLevelItem(0);
    ASSERT_TRUE(runEventsUntil(
        [&] { return silent.text(Column::status).startsWith("system error"); }, 20000));
    EXPECT_EQ(silent.toolTip(Column::status), silent.text(Column::status));
    EXPECT_EQ(silent.toolTip(Column::device), "kivsim/p0/hid");
    dialog.close();
    runEventsFor(50);
}

} // namespace
} // namespace Tabrix::Kivutilities::Inkview
