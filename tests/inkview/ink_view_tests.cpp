// The ink window of a row, in-process on Qt's offscreen platform against a kivsim pad that
// replays a trace: the ink lies where the trace went and nowhere else.

#include "support/simprocess/SimProcess.h"
#include "utilities/inkview/ViewerDialog.h"
#include "utility/cpp/platform/sim/SimPlatform.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace Tabrix::Kivutilities::Inkview {
namespace {

struct TracePoint {
    int x;
    int y;
};

std::vector<TracePoint> tracePoints() {
    std::vector<TracePoint> points;
    std::ifstream in(KIV_TRACE_FILE);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("E: ", 0) != 0) {
            continue;
        }
        std::istringstream fields(line.substr(3));
        std::string seconds;
        int length = 0;
        fields >> seconds >> length;
        std::vector<unsigned> bytes;
        unsigned byte = 0;
        while (fields >> std::hex >> byte) {
            bytes.push_back(byte);
        }
        points.push_back({static_cast<int>((bytes[3] << 8) | bytes[4]),
                          static_cast<int>((bytes[5] << 8) | bytes[6])});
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

TEST(InkWindow, InkLiesWhereTheTraceWent) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "ink_view_tests";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);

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

} // namespace
} // namespace Tabrix::Kivutilities::Inkview
