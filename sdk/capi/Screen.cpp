/*
 * Makes PictureSource objects from caller pixels, encoded bytes or a file, then shows one on a
 * pad's screen or erases it. The picture makers check sizes against the library's pixel bound and
 * report bad input as ApiError. showPicture asks the pad for its capability, fits and encodes the
 * picture for the screen, and transfers it, waiting on the pad's status between steps. The stop
 * token can end each of those waits. Qt's process-wide image allocation limit is put back after
 * loading and showing.
 */
#include "sdk/capi/Screen.h"

#include "sdk/capi/CallGuard.h"
#include "sdk/protocol/ImageEncoding.h"
#include "sdk/protocol/Protocol.h"
#include "utilities/padcast/Fitting.h"
#include "utilities/padcast/PictureSource.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

#include <limits>

namespace Tabrix::Capi {
namespace {

using Kiv::ProtocolHelper::statusRetryDelay;
using Kivutilities::PictureSource;

// Checked in 64 bits, so two 32-bit sides cannot overflow: 70000 x 70000 is 4.9e9 and is compared
// as such.
void requireSize(std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) {
        throw ApiError(KIV_ERROR_INVALID_ARGUMENT, "a picture needs a width and a height");
    }
    if (width * height > Kivutilities::maximumPicturePixels) {
        throw ApiError(KIV_ERROR_BAD_IMAGE, "a picture of " + std::to_string(width) + " x " +
                                                std::to_string(height) +
                                                " pixels is larger than the library decodes");
    }
}

// Qt's image allocation limit is the process's: the picture loader bounds its decoding with
// it, and the caller's own pictures must not meet that bound afterwards.
class AllocationLimitKept {
public:
    // The saved limit is restored on destruction, also when the guarded code throws.
    AllocationLimitKept() : limit_(QImageReader::allocationLimit()) {}
    ~AllocationLimitKept() { QImageReader::setAllocationLimit(limit_); }
    AllocationLimitKept(const AllocationLimitKept&) = delete;
    AllocationLimitKept& operator=(const AllocationLimitKept&) = delete;

private:
    int limit_;
};

} // namespace

std::shared_ptr<const PictureSource> rgbaPicture(const std::uint8_t* pixels, std::uint32_t width,
                                                 std::uint32_t height, std::size_t stride) {
    require(pixels != nullptr, "pixels is NULL");
    requireSize(width, height);
    // Each RGBA pixel takes 4 bytes: width 100 needs a stride of at least 400, and padding beyond
    // it is allowed.
    require(stride >= std::size_t{width} * 4, "stride is less than 4 * width");
    // Dividing by height, non-zero after requireSize, keeps the check itself from overflowing.
    require(stride <= static_cast<std::size_t>(std::numeric_limits<qsizetype>::max()) / height,
            "stride * height is larger than memory");
    // The caller's pixels are copied: the picture outlives the call's view of them.
    QImage view(pixels, static_cast<int>(width), static_cast<int>(height),
                static_cast<qsizetype>(stride), QImage::Format_RGBA8888);
    // The QImage over the caller's buffer does not own it; only the copy is kept.
    return std::make_shared<const PictureSource>(Kiv::allocatedOrThrow(view.copy()));
}

std::shared_ptr<const PictureSource> encodedPicture(const void* data, std::size_t size) {
    require(data != nullptr, "data is NULL");
    require(size > 0 && size <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
            "size is 0 or beyond 2 GiB");
    const QByteArray bytes =
        QByteArray::fromRawData(static_cast<const char*>(data), static_cast<qsizetype>(size));
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Auto-transform applies the image's own orientation metadata, such as an EXIF rotation.
    reader.setAutoTransform(true);
    // The size comes from the header, so an oversized picture is refused before its pixels are
    // decoded.
    const QSize claimed = reader.size();
    if (!claimed.isValid()) {
        throw ApiError(KIV_ERROR_BAD_IMAGE, "no installed image plugin reads the picture (" +
                                                reader.errorString().toStdString() + ")");
    }
    requireSize(claimed.width(), claimed.height());
    QImage picture = reader.read();
    if (picture.isNull()) {
        throw ApiError(KIV_ERROR_BAD_IMAGE, "the picture cannot be decoded (" +
                                                reader.errorString().toStdString() + ")");
    }
    return std::make_shared<const PictureSource>(std::move(picture));
}

std::shared_ptr<const PictureSource> filePicture(const std::string& path) {
    // The guard covers whatever limit PictureSource::open sets while loading.
    const AllocationLimitKept keptLimit;
    try {
        return PictureSource::open(path);
    } catch (const Kivutilities::unreadable_image_error&) {
        throw ApiError(KIV_ERROR_BAD_IMAGE, "no installed image plugin reads " + path);
    }
}

void showPicture(Kiv::Interface& transport, const PictureSource& picture, std::stop_token stop) {
    using Kivutilities::ScaleMode;
    const AllocationLimitKept keptLimit;
    Kiv::Protocol protocol(transport);
    // Capability is asked for only once the pad's status allows it.
    Kiv::ProtocolHelper::waitForStatusToSend(protocol, Kiv::ReportId::Capability,
                                             Kiv::opDirection::Get, statusRetryDelay, {}, stop);
    const Kiv::Protocol::Capability capability = protocol.getCapability();
    const Kiv::ScreenSize size = Kiv::checkedScreenSize(capability);
    const QSize screen(size.width, size.height);
    const std::uint16_t productId = transport.getProductId();
    // The mode depends on the capability's encoding flags, the product id and the transport.
    const Kiv::EncodingMode mode = Kiv::chooseEncodingMode(capability.encodingFlag, productId,
                                                           transport.supportsWrite(), true);
    // padcast's defaults: fitted with the aspect kept, centred, the border white on a pad
    // without colour and black on the others.
    const auto border =
        Kiv::isColourCapable(Kiv::effectiveEncodingFlags(capability.encodingFlag, productId))
            ? Kivutilities::BorderColour::black
            : Kivutilities::BorderColour::white;
    // The fit is planned from sizes alone, and decodedFor is given that planned use.
    const Kivutilities::PictureUse use = Kivutilities::useOf(Kivutilities::planFit(
        picture.size(), screen, ScaleMode::fit, Kivutilities::defaultClipAnchor));
    const auto decoded = picture.decodedFor(std::span(&use, 1));
    const Kiv::ImageStream stream = Kiv::prepareForTransfer(
        mode, Kivutilities::fitAndEncodePicture(*decoded, screen, mode, ScaleMode::fit, border,
                                                Kivutilities::defaultClipAnchor));
    Kiv::ReportLengths lengths{};
    const bool haveLengths = transport.getReportCountLengths(lengths);
    // Without report lengths, null is passed in their place.
    Kiv::transferImage(protocol, stream.mode, Kiv::imageBlockSize(haveLengths ? &lengths : nullptr),
                       stream.data, statusRetryDelay, {}, stop);
    // Returns only once the pad reports ready again after the transfer.
    Kiv::ProtocolHelper::waitForReady(protocol, statusRetryDelay, {}, stop);
}

void clearScreen(Kiv::Interface& transport, std::stop_token stop) {
    Kiv::Protocol protocol(transport);
    Kiv::ProtocolHelper::waitForStatusToSend(protocol, Kiv::ReportId::EraseScreen,
                                             Kiv::opDirection::Set, statusRetryDelay, {}, stop);
    // The erase itself takes no stop token: once the pad allows it, it is sent.
    Kiv::ProtocolHelper::eraseScreen(protocol, statusRetryDelay);
}

} // namespace Tabrix::Capi
