// Draws the two logos of the identification screen:
//   kiv_make_logos DIR   writes DIR/logo1.png (110 x 110, 256-colour palette) and
//                        DIR/logo2.png (114 x 23, two colours).
// The files are kept in the source tree; run this again only to change them.

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

namespace {

constexpr QRgb ink = qRgb(0x1B, 0x3A, 0x5C);
constexpr QRgb stroke = qRgb(0xE8, 0x6A, 0x1C);

// A pad seen from the front with a signature on its screen and the pen beside it.
QImage colourLogo() {
    QImage image(110, 110, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(ink));
    painter.drawRoundedRect(QRectF(6, 14, 98, 80), 12, 12);
    painter.setBrush(QColor(0xF4, 0xF7, 0xFA));
    painter.drawRoundedRect(QRectF(15, 23, 80, 52), 4, 4);

    QPainterPath signature(QPointF(22, 60));
    signature.cubicTo(30, 30, 36, 72, 44, 50);
    signature.cubicTo(50, 34, 54, 70, 62, 52);
    signature.cubicTo(68, 40, 74, 62, 88, 44);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(stroke), 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(signature);

    painter.setPen(QPen(QColor(0xC9, 0xD3, 0xDD), 2));
    painter.drawLine(QPointF(22, 68), QPointF(88, 68));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(stroke));
    painter.drawEllipse(QPointF(55, 85), 3, 3);
    painter.end();

    QImage indexed = image.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);
    QList<QRgb> palette = indexed.colorTable();
    while (palette.size() < 256) {
        palette.append(qRgb(0xFF, 0xFF, 0xFF));
    }
    indexed.setColorTable(palette);
    return indexed;
}

// The maker's name in black capitals.
QImage monochromeLogo() {
    QImage image(114, 23, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QFont font(QStringLiteral("Arial"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(17);
    font.setBold(true);
    font.setStyleStrategy(QFont::NoAntialias);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QRect(0, 0, 114, 23), Qt::AlignCenter, QStringLiteral("ORVANE KIV"));
    painter.end();

    return image.convertToFormat(QImage::Format_Mono, {qRgb(0, 0, 0), qRgb(0xFF, 0xFF, 0xFF)},
                                 Qt::ThresholdDither);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kiv_make_logos DIR\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    const QGuiApplication application(qtArgc, argv);
    const QString directory = QString::fromLocal8Bit(argv[1]);
    if (!colourLogo().save(directory + "/logo1.png", "PNG") ||
        !monochromeLogo().save(directory + "/logo2.png", "PNG")) {
        std::fprintf(stderr, "kiv_make_logos: cannot write the logos to %s\n", argv[1]);
        return 1;
    }
    return 0;
}
