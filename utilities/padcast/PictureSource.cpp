#include "utilities/padcast/PictureSource.h"

#include "sdk/protocol/ImageEncoding.h"
#include "utilities/padcast/DataEnd.h"
#include "utilities/padcast/DecoderWarnings.h"
#include "utility/cpp/ErrorTranslation.h"
#include "utility/cpp/Win32Error.h"
#include "utility/cpp/unique_handle.h"

#include <QBuffer>
#include <QFile>
#include <QImageIOHandler>
#include <QImageReader>
#include <QTransform>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tabrix::Kivutilities {

using Orientation = QImageIOHandler::Transformations;

// What a decoder reads: an opened regular file, or the whole content of a pipe.
class PictureFile {
public:
    PictureFile(std::unique_ptr<QIODevice> device, QByteArray format, Orientation orientation,
                QSize storedSize, bool readerMayScale)
        : device_(std::move(device)), format_(std::move(format)), orientation_(orientation),
          storedSize_(storedSize), readerMayScale_(readerMayScale) {}

    QSize shownSize() const noexcept {
        return turnsAQuarter() ? storedSize_.transposed() : storedSize_;
    }

    // `area` of the picture as shown, at `size`, turned as shown.
    QImage decode(const QRect& area, const QSize& size) const;

private:
    bool turnsAQuarter() const noexcept {
        return orientation_.testFlag(QImageIOHandler::TransformationRotate90);
    }
    QRect storedArea(const QRect& shown) const;

    std::unique_ptr<QIODevice> device_;
    QByteArray format_;
    Orientation orientation_;
    QSize storedSize_;
    bool readerMayScale_;
};

namespace {

constexpr std::uint32_t readFault = 30;     // ERROR_READ_FAULT
constexpr std::uint32_t timeoutCode = 1460; // ERROR_TIMEOUT
const char* const openingCall = "CreateDecoderFromFilename";

// A pipe's content is read whole: no more than this, and no longer than this without a byte.
constexpr qsizetype maximumPipeBytes = qsizetype{128} << 20;
constexpr int pipeSilenceMs = 10'000;

constexpr std::uint32_t hresultFromWin32(std::uint32_t code) {
    return 0x80070000u | (code & 0xFFFFu);
}

[[noreturn]] void throwOpeningFailure(std::uint32_t win32Code) {
    Win32::throw_HRESULT_error(hresultFromWin32(win32Code), openingCall);
}

// A FIFO or a pipe holds its bytes only once, and a FIFO without a writer would block the
// opening: it is opened without waiting and read whole now.
std::unique_ptr<QIODevice> readPipe(unique_fd fd) {
    QByteArray bytes;
    for (;;) {
        char chunk[65536];
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got == 0) {
            break; // the writer is done, or there never was one
        }
        if (got < 0 && errno == EAGAIN) {
            pollfd ready{fd.get(), POLLIN, 0};
            const int polled = ::poll(&ready, 1, pipeSilenceMs);
            if (polled == 0) {
                throwOpeningFailure(timeoutCode);
            }
            if (polled < 0 && errno != EINTR) {
                throwOpeningFailure(Win32::win32FromErrno(errno));
            }
            continue;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwOpeningFailure(Win32::win32FromErrno(errno));
        }
        if (bytes.size() + got > maximumPipeBytes) {
            Win32::throw_HRESULT_error(imageSizeOutOfRange);
        }
        bytes.append(chunk, got);
    }
    auto buffer = std::make_unique<QBuffer>();
    buffer->setData(bytes);
    buffer->open(QIODevice::ReadOnly);
    return buffer;
}

// Opened once, by the name's own bytes. A missing or forbidden file shows here; the reader
// would only say that it cannot read it. A directory is refused as Windows refuses it.
std::unique_ptr<QIODevice> openPicture(const std::string& path) {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        throwOpeningFailure(Win32::win32FromErrno(errno));
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        throwOpeningFailure(Win32::win32FromErrno(errno));
    }
    if (S_ISDIR(status.st_mode)) {
        throwOpeningFailure(Win32::ERROR_ACCESS_DENIED_CODE);
    }
    if (!S_ISREG(status.st_mode)) {
        return readPipe(std::move(fd));
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    auto file = std::make_unique<QFile>();
    if (!file->open(fd.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        throwOpeningFailure(readFault);
    }
    static_cast<void>(fd.release());
    return file;
}

[[noreturn]] void throwReadFailure(const QImageReader& reader) {
    switch (reader.error()) {
    case QImageReader::FileNotFoundError:
        Win32::throw_HRESULT_error(hresultFromWin32(Win32::ERROR_FILE_NOT_FOUND_CODE));
    case QImageReader::DeviceError:
        Win32::throw_HRESULT_error(hresultFromWin32(readFault));
    default:
        Win32::throw_HRESULT_error(badImage);
    }
}

// Qt's default limit would refuse a 50-megapixel photo; the pixel cap already bounds what a
// header may claim. Eight bytes a pixel cover the widest format a plugin produces.
int allocationLimitMiB(const QSize& size) {
    const std::int64_t bytes = static_cast<std::int64_t>(size.width()) * size.height() * 8;
    return static_cast<int>(bytes / (1024 * 1024) + 1);
}

void checkClaimedSize(const QSize& size) {
    if (size.width() < 1 || size.height() < 1 ||
        static_cast<std::int64_t>(size.width()) * size.height() > maximumPicturePixels) {
        Win32::throw_HRESULT_error(imageSizeOutOfRange);
    }
}

// A plugin's own scaling premultiplies alpha (and a palette may carry alpha), so only a
// picture without either is decoded scaled.
bool readerMayScale(QImage::Format format) {
    if (format == QImage::Format_Invalid || format == QImage::Format_Indexed8 ||
        format == QImage::Format_Mono || format == QImage::Format_MonoLSB) {
        return false;
    }
    return QImage::toPixelFormat(format).alphaUsage() == QPixelFormat::IgnoresAlpha;
}

// As a viewer shows it: mirrored and flipped, then turned a quarter clockwise.
QImage turned(QImage image, Orientation orientation) {
    if (orientation == QImageIOHandler::TransformationNone) {
        return image;
    }
    image = Kiv::allocatedOrThrow(
        std::move(image).mirrored(orientation.testFlag(QImageIOHandler::TransformationMirror),
                                  orientation.testFlag(QImageIOHandler::TransformationFlip)));
    if (orientation.testFlag(QImageIOHandler::TransformationRotate90)) {
        image = Kiv::allocatedOrThrow(image.transformed(QTransform().rotate(90)));
    }
    return image;
}

// The whole image a reader gives, damaged data refused.
QImage readChecked(QImageReader& reader) {
    const DecoderWarnings warnings;
    QImage image = reader.read();
    if (image.isNull()) {
        throwReadFailure(reader);
    }
    if (warnings.any()) {
        Win32::throw_HRESULT_error(badImage);
    }
    return image;
}

} // namespace

QRect PictureFile::storedArea(const QRect& shown) const {
    // Undo the quarter turn first: a shown column is a stored row, counted from the bottom.
    QRect area = shown;
    if (turnsAQuarter()) {
        area = QRect(shown.y(), storedSize_.height() - shown.x() - shown.width(), shown.height(),
                     shown.width());
    }
    if (orientation_.testFlag(QImageIOHandler::TransformationMirror)) {
        area.moveLeft(storedSize_.width() - area.x() - area.width());
    }
    if (orientation_.testFlag(QImageIOHandler::TransformationFlip)) {
        area.moveTop(storedSize_.height() - area.y() - area.height());
    }
    return area;
}

QImage PictureFile::decode(const QRect& area, const QSize& size) const {
    if (!device_->seek(0)) {
        Win32::throw_HRESULT_error(hresultFromWin32(readFault));
    }
    QImageReader reader(device_.get(), format_);
    reader.setAutoTransform(false);
    reader.setAllocationLimit(allocationLimitMiB(storedSize_));
    const QRect stored = storedArea(area);
    if (stored != QRect(QPoint(0, 0), storedSize_)) {
        reader.setClipRect(stored);
    }
    const QSize storedTarget = turnsAQuarter() ? size.transposed() : size;
    if (storedTarget != stored.size() && readerMayScale_) {
        reader.setScaledSize(storedTarget);
    }
    QImage image = turned(readChecked(reader), orientation_);
    return image.size() == size ? image : Kiv::scaledSmoothly(image, size);
}

PictureSource::PictureSource(QImage picture)
    : size_(picture.size()), decoded_(std::move(picture)), decodedArea_(QPoint(0, 0), size_) {}

PictureSource::PictureSource(FileKey, std::shared_ptr<const PictureFile> file, QSize size)
    : file_(std::move(file)), size_(size) {}

std::shared_ptr<const PictureSource> PictureSource::open(const std::string& path,
                                                         Decoding decoding) {
    std::unique_ptr<QIODevice> device = openPicture(path);
    QImageReader reader(device.get());
    reader.setAutoTransform(false);
    if (!reader.canRead()) {
        throw unreadable_image_error();
    }
    const QByteArray format = reader.format();
    const QSize size = reader.size();
    const Orientation orientation = reader.transformation();
    if (!size.isValid()) {
        // The plugin learns the size only by decoding, within Qt's own allocation limit.
        QImage whole = readChecked(reader);
        if (!dataRunsToItsEnd(*device, format)) {
            Win32::throw_HRESULT_error(badImage);
        }
        return std::make_shared<const PictureSource>(turned(std::move(whole), orientation));
    }
    checkClaimedSize(size);
    const bool mayScale = readerMayScale(reader.imageFormat());
    if (!dataRunsToItsEnd(*device, format)) {
        Win32::throw_HRESULT_error(badImage);
    }
    auto file =
        std::make_shared<const PictureFile>(std::move(device), format, orientation, size, mayScale);
    const QSize shown = file->shownSize();
    auto source = std::make_shared<const PictureSource>(FileKey(), std::move(file), shown);
    const bool large = static_cast<std::int64_t>(size.width()) * size.height() > largePicturePixels;
    if (!large || decoding == Decoding::whole) {
        const PictureUse whole{QRect(QPoint(0, 0), shown), shown};
        return source->decodedFor(std::span(&whole, 1));
    }
    return source;
}

std::shared_ptr<const PictureSource>
PictureSource::decodedFor(std::span<const PictureUse> uses) const {
    if (file_ == nullptr || uses.empty()) {
        return std::make_shared<const PictureSource>(*this);
    }
    // One decode serves every use: the part they all lie in, at the finest scale any needs,
    // and twice that where the plugin scales (its fast scaling is coarse).
    QRect area;
    double scale = 0;
    for (const PictureUse& use : uses) {
        area |= use.area;
        scale = std::max({scale, static_cast<double>(use.size.width()) / use.area.width(),
                          static_cast<double>(use.size.height()) / use.area.height()});
    }
    area &= QRect(QPoint(0, 0), size_);
    QSize size = area.size();
    if (scale * 2 <= 1) {
        size = QSize(std::max(1, static_cast<int>(std::ceil(area.width() * scale * 2))),
                     std::max(1, static_cast<int>(std::ceil(area.height() * scale * 2))));
    }
    auto decoded = std::make_shared<PictureSource>(QImage());
    decoded->size_ = size_;
    decoded->decoded_ = file_->decode(area, size);
    decoded->decodedArea_ = area;
    return decoded;
}

QImage PictureSource::cut(const QRect& area) const {
    if (area == decodedArea_) {
        return decoded_;
    }
    const double xScale = static_cast<double>(decoded_.width()) / decodedArea_.width();
    const double yScale = static_cast<double>(decoded_.height()) / decodedArea_.height();
    const QRect scaled(static_cast<int>(std::lround((area.x() - decodedArea_.x()) * xScale)),
                       static_cast<int>(std::lround((area.y() - decodedArea_.y()) * yScale)),
                       std::max(1, static_cast<int>(std::lround(area.width() * xScale))),
                       std::max(1, static_cast<int>(std::lround(area.height() * yScale))));
    return Kiv::allocatedOrThrow(decoded_.copy(scaled & decoded_.rect()));
}

QImage PictureSource::pixels(const QRect& area, const QSize& scaledTo) const {
    if (file_ != nullptr) {
        const PictureUse use{area, scaledTo};
        return decodedFor(std::span(&use, 1))->pixels(area, scaledTo);
    }
    const QImage part = cut(area);
    return part.size() == scaledTo ? part : Kiv::scaledSmoothly(part, scaledTo);
}

} // namespace Tabrix::Kivutilities
