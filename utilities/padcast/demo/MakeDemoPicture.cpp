// Draws the picture that `make demo` sends with padcast: a small landscape, wider than the
// pads' screens are tall, so that fitting shows its border.
//
//   ninja -C build kiv_make_demo_picture && build/bin/kiv_make_demo_picture utilities/padcast/demo

#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cstdio>

int main(int argc, char** argv) {
    // Exactly one argument, the directory; anything else prints the usage and exits with 2, apart
    // from the 1 of a failed write.
    if (argc != 2) {
        std::fprintf(stderr, "use: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    // Set before QGuiApplication is built, so no display is needed; the application must exist
    // before QFont and drawText are used below.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // A variable, not a literal, because QGuiApplication takes argc by reference and keeps it
    // while it lives; a count of 1 keeps the directory argument out of Qt's option parsing.
    int qtArgc = 1;
    QGuiApplication application(qtArgc, argv);

    constexpr int width = 360;
    constexpr int height = 160;
    // A new QImage's pixels are uninitialised; the sky gradient below covers every one, and RGB32
    // has no alpha to leave see-through.
    QImage picture(width, height, QImage::Format_RGB32);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);

    QLinearGradient sky(0, 0, 0, height);
    sky.setColorAt(0, QColor(0x1E, 0x5A, 0xB4));
    sky.setColorAt(1, QColor(0xF5, 0xC8, 0x8C));
    painter.fillRect(picture.rect(), sky);

    // The gradient's radius of 34 is a little more than the disc's 32, so the edge of the disc
    // stops short of the outer orange.
    QRadialGradient sun(QPointF(270, 60), 34);
    sun.setColorAt(0, QColor(0xFF, 0xF6, 0xC0));
    sun.setColorAt(1, QColor(0xFF, 0xA0, 0x20));
    painter.setPen(Qt::NoPen);
    painter.setBrush(sun);
    painter.drawEllipse(QPointF(270, 60), 32, 32);

    // y grows downwards: the path runs up the left edge to 110, curves across to 90 at the right
    // edge and closes along the bottom, filling the lower part green.
    QPainterPath hills(QPointF(0, height));
    hills.lineTo(0, 110);
    hills.cubicTo(80, 70, 150, 140, 220, 105);
    hills.cubicTo(280, 80, 320, 100, width, 90);
    hills.lineTo(width, height);
    painter.setBrush(QColor(0x2E, 0x7D, 0x32));
    painter.drawPath(hills);

    painter.setPen(Qt::white);
    painter.setFont(QFont("Arial", 20, QFont::Bold));
    painter.drawText(QRect(12, 8, 200, 40), Qt::AlignLeft | Qt::AlignVCenter, "padcast");
    // Ended before saving, so that all painting is finished in the image when it is written.
    painter.end();

    const QString file = QString::fromLocal8Bit(argv[1]) + "/landscape.png";
    // The format follows the .png suffix; a missing or unwritable directory makes save fail and
    // the program exit with 1.
    if (!picture.save(file)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        return 1;
    }
    return 0;
}
