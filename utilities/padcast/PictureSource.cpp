#include "utilities/padcast/PictureSource.h"

#include "utility/cpp/ErrorTranslation.h"
#include "utility/cpp/Win32Error.h"

#include <QFile>
#include <QImageReader>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tabrix::Kivutilities {
namespace {

constexpr std::uint32_t readFault = 30; // ERROR_READ_FAULT

constexpr std::uint32_t hresultFromWin32(std::uint32_t code) {
    return 0x80070000u | (code & 0xFFFFu);
}

// Opening is where a missing or forbidden file shows; the reader would only say that it
// cannot read it. A directory is refused as Windows refuses it.
void checkOpenable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Win32::throw_HRESULT_error(hresultFromWin32(Win32::win32FromErrno(errno)),
                                   "CreateDecoderFromFilename");
    }
    struct stat status {};
    const bool directory = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
    ::close(fd);
    if (directory) {
        Win32::throw_HRESULT_error(hresultFromWin32(Win32::ERROR_ACCESS_DENIED_CODE),
                                   "CreateDecoderFromFilename");
    }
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

} // namespace

PictureSource::PictureSource(QImage picture) : size_(picture.size()), whole_(std::move(picture)) {}

PictureSource::PictureSource(FileKey, QString fileName, QByteArray format, QSize size)
    : fileName_(std::move(fileName)), format_(std::move(format)), size_(size) {}

std::shared_ptr<const PictureSource> PictureSource::open(const std::string& path,
                                                         Decoding decoding) {
    checkOpenable(path);
    const QString fileName = QFile::decodeName(path.c_str());
    QImageReader reader(fileName);
    if (!reader.canRead()) {
        throw unreadable_image_error();
    }
    QSize size = reader.size();
    if (!size.isValid()) {
        // The plugin learns the size only by decoding, within Qt's own allocation limit.
        QImage whole = reader.read();
        if (whole.isNull()) {
            throwReadFailure(reader);
        }
        return std::make_shared<const PictureSource>(std::move(whole));
    }
    checkClaimedSize(size);
    auto source = std::make_shared<PictureSource>(FileKey(), fileName, reader.format(), size);
    const bool large = static_cast<std::int64_t>(size.width()) * size.height() > largePicturePixels;
    if (!large || decoding == Decoding::whole) {
        source->whole_ = source->decode(QRect(QPoint(0, 0), size), size);
    }
    return source;
}

QImage PictureSource::decode(const QRect& area, const QSize& decodedSize) const {
    QImageReader reader(fileName_, format_);
    reader.setAllocationLimit(allocationLimitMiB(size_));
    if (area != QRect(QPoint(0, 0), size_)) {
        reader.setClipRect(area);
    }
    if (decodedSize != area.size()) {
        reader.setScaledSize(decodedSize);
    }
    QImage image = reader.read();
    if (image.isNull()) {
        throwReadFailure(reader);
    }
    return image;
}

QImage PictureSource::pixels(const QRect& area, const QSize& scaledTo) const {
    QImage cut;
    if (!whole_.isNull()) {
        cut = area == whole_.rect() ? whole_ : whole_.copy(area);
    } else if (scaledTo.width() * 2 <= area.width() && scaledTo.height() * 2 <= area.height()) {
        cut = decode(area, scaledTo * 2);
    } else {
        cut = decode(area, area.size());
    }
    if (cut.size() == scaledTo) {
        return cut;
    }
    return cut.scaled(scaledTo, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

} // namespace Tabrix::Kivutilities
