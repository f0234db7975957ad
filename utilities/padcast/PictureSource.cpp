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
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tabrix::Kivutilities {

using Orientation = QImageIOHandler::Transformations;

// What the image plugin allocates for a file, as far as its header tells.
struct DecodeCost {
    int bitsPerPixel = 32; // of the picture the plugin makes
    bool alpha = false;    // dropping it copies the picture
    bool decodesScaled = false;
    bool decodesClipped = false;

    // The bytes a decode of `area` (of the stored picture) at `size` takes: the picture the
    // plugin makes, the 32-bit copy that dropping alpha or smooth scaling makes of it, and
    // the copy that turning it makes.
    std::int64_t bytes(const QSize& stored, const QRect& area, const QSize& size, bool turns) const;
};

// What a decoder reads: an opened regular file, or the whole content of a pipe.
class PictureFile {
public:
    PictureFile(std::unique_ptr<QIODevice> device, QByteArray format, Orientation orientation,
                QSize storedSize, bool readerMayScale, DecodeCost cost, bool bounded)
        : device_(std::move(device)), format_(std::move(format)), orientation_(orientation),
          storedSize_(storedSize), readerMayScale_(readerMayScale), cost_(cost), bounded_(bounded) {
    }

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
    DecodeCost cost_;
    bool bounded_; // each decode within maximumDecodeBytes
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

std::int64_t pixelsOf(const QSize& size) {
    return static_cast<std::int64_t>(size.width()) * size.height();
}

// What a PNG's header says of the picture Qt's PNG plugin makes: 16 bits a sample take 64
// bits a pixel by the time it is scaled, grey or not; a transparent colour (tRNS) makes grey and
// palette pictures 32-bit with alpha. The plugin scales while decoding only what it decodes to
// 32-bit RGB without interlacing; the rest it decodes whole and scales afterwards.
std::optional<DecodeCost> pngCost(QIODevice& device) {
    if (!device.seek(8)) {
        return std::nullopt;
    }
    const auto bigEndian = [](const QByteArray& bytes, int at) {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at])) << 24 |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 1])) << 16 |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 2])) << 8 |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 3]));
    };
    int depth = 0;
    int colourType = 0;
    bool interlaced = false;
    bool transparentColour = false;
    for (;;) {
        const QByteArray chunk = device.read(8);
        if (chunk.size() != 8) {
            return std::nullopt;
        }
        const std::uint32_t length = bigEndian(chunk, 0);
        const QByteArray type = chunk.mid(4);
        if (type == "IHDR") {
            const QByteArray header = device.read(13);
            if (header.size() != 13) {
                return std::nullopt;
            }
            depth = static_cast<std::uint8_t>(header[8]);
            colourType = static_cast<std::uint8_t>(header[9]);
            interlaced = header[12] != 0;
            if (!device.seek(device.pos() + 4)) {
                return std::nullopt;
            }
            continue;
        }
        if (type == "IDAT" || depth == 0) {
            break; // the header comes first; the picture's data ends what tells its format
        }
        transparentColour = transparentColour || type == "tRNS";
        if (!device.seek(device.pos() + std::int64_t{length} + 4)) {
            return std::nullopt;
        }
    }
    const bool greyOrPalette = colourType == 0 || colourType == 3;
    DecodeCost cost;
    cost.alpha = transparentColour || colourType == 4 || colourType == 6;
    cost.bitsPerPixel = depth == 16                                         ? 64
                        : greyOrPalette && !transparentColour && depth == 1 ? 1
                        : greyOrPalette && !transparentColour               ? 8
                                                                            : 32;
    cost.decodesScaled = colourType == 2 && depth == 8 && !transparentColour && !interlaced;
    return cost;
}

DecodeCost costOf(QIODevice& device, const QByteArray& format, QImage::Format imageFormat) {
    const QByteArray name = format.toLower();
    if (name == "png") {
        if (const auto cost = pngCost(device)) {
            return *cost;
        }
    }
    DecodeCost cost;
    if (imageFormat != QImage::Format_Invalid) {
        const QPixelFormat pixel = QImage::toPixelFormat(imageFormat);
        cost.bitsPerPixel = std::max(1, static_cast<int>(pixel.bitsPerPixel()));
        cost.alpha = pixel.alphaUsage() == QPixelFormat::UsesAlpha;
    }
    // libjpeg decodes at an eighth, a quarter or half the size, and only the rows asked for.
    cost.decodesScaled = cost.decodesClipped = name == "jpeg" || name == "jpg";
    return cost;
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

std::int64_t DecodeCost::bytes(const QSize& stored, const QRect& area, const QSize& size,
                               bool turns) const {
    const bool whole = area == QRect(QPoint(0, 0), stored);
    std::int64_t pixels = decodesClipped || whole ? pixelsOf(area.size()) : pixelsOf(stored);
    if (decodesScaled && (whole || decodesClipped) && size.width() < area.width() &&
        size.height() < area.height()) {
        // The plugin's coarse scaling stops at up to twice the size asked for each way.
        pixels = std::min(pixels, 4 * pixelsOf(size));
    }
    // Straight 32-bit alpha is dropped in place; wider alpha and narrower pictures are copied.
    const bool copiedToScale =
        (alpha && bitsPerPixel != 32) || (bitsPerPixel != 32 && bitsPerPixel != 64);
    const std::int64_t bytesPerPixel8 =
        bitsPerPixel + (copiedToScale ? 32 : 0) + (turns ? std::max(bitsPerPixel, 32) : 0);
    return (pixels * bytesPerPixel8 + 7) / 8;
}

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
    const QRect stored = storedArea(area);
    const QSize storedTarget = turnsAQuarter() ? size.transposed() : size;
    if (bounded_) {
        const std::int64_t bytes = cost_.bytes(storedSize_, stored, storedTarget,
                                               orientation_ != QImageIOHandler::TransformationNone);
        if (bytes > maximumDecodeBytes) {
            Win32::throw_HRESULT_error(imageSizeOutOfRange,
                                       std::to_string(storedSize_.width()) + " x " +
                                           std::to_string(storedSize_.height()) + " pixels take " +
                                           std::to_string((bytes + (1 << 20) - 1) >> 20) +
                                           " MiB to decode, more than " +
                                           std::to_string(maximumDecodeBytes >> 20) + " MiB");
        }
    }
    QImageReader reader(device_.get(), format_);
    reader.setAutoTransform(false);
    reader.setAllocationLimit(bounded_ ? static_cast<int>(maximumDecodeBytes >> 20)
                                       : allocationLimitMiB(storedSize_));
    if (stored != QRect(QPoint(0, 0), storedSize_)) {
        reader.setClipRect(stored);
    }
    if (storedTarget != stored.size() && readerMayScale_) {
        reader.setScaledSize(storedTarget);
    }
    QImage image = turned(readChecked(reader), orientation_);
    if (image.size() == size) {
        return image;
    }
    // Alpha dropped here, in place where the picture is straight 32-bit, rather than in a copy.
    return Kiv::scaledSmoothly(Kiv::withoutAlpha(std::move(image)), size);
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
    const QImage::Format imageFormat = reader.imageFormat();
    const bool mayScale = readerMayScale(imageFormat);
    DecodeCost cost = costOf(*device, format, imageFormat);
    cost.decodesScaled = cost.decodesScaled && mayScale;
    if (!dataRunsToItsEnd(*device, format)) {
        Win32::throw_HRESULT_error(badImage);
    }
    const bool large = pixelsOf(size) > largePicturePixels;
    auto file =
        std::make_shared<const PictureFile>(std::move(device), format, orientation, size, mayScale,
                                            cost, large && decoding == Decoding::scaled);
    const QSize shown = file->shownSize();
    auto source = std::make_shared<const PictureSource>(FileKey(), std::move(file), shown);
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
