#pragma once

#include <QByteArray>
#include <QImage>
#include <QRect>
#include <QSize>

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace Tabrix::Kivutilities {

// WINCODEC_ERR_COMPONENTNOTFOUND: no installed image plugin understands the file.
inline constexpr std::uint32_t componentNotFound = 0x88982F50;
// WINCODEC_ERR_IMAGESIZEOUTOFRANGE: the file claims more pixels than maximumPicturePixels.
inline constexpr std::uint32_t imageSizeOutOfRange = 0x88982F51;
// WINCODEC_ERR_BADIMAGE: a plugin took the file but could not decode it, or its data ends
// early or is damaged.
inline constexpr std::uint32_t badImage = 0x88982F60;

// The largest picture decoded (a 200-megapixel phone photo still is). A file whose header
// claims more is refused before anything is allocated for it: a few bytes of PNG or JPEG can
// claim 100000 x 100000.
inline constexpr std::int64_t maximumPicturePixels = 200'000'000;

// The most a large file's decode may allocate: the picture as the image plugin makes it and
// the copies scaling it takes. A plugin that cannot decode scaled (Qt's PNG reader for most
// PNGs, TIFF, WebP, GIF, BMP) makes the whole picture, whatever the screen: a 400 KB PNG of
// 14000 x 14000 16-bit grey took 2.3 GB. Such a file is refused before it is decoded.
inline constexpr std::int64_t maximumDecodeBytes = std::int64_t{64} << 20;

// The file is no image that an installed plugin reads. The program says so in its own words.
class unreadable_image_error : public std::runtime_error {
public:
    unreadable_image_error() : std::runtime_error("unreadable_image_error") {}
};

// A part of the picture and the size it is shown at.
struct PictureUse {
    QRect area;
    QSize size;
};

// The opened file a source decodes from.
class PictureFile;

// The picture padcast sends: the first frame of an image file, or a picture in memory, as a
// viewer shows it (turned as the file's orientation says). Every pad's picture is cut and
// scaled from it; it never changes.
//
// The file is opened once and read once per decode. A large file (above largePicturePixels)
// is not decoded when opened: decodedFor() decodes it once for all the uses a run has, at the
// smallest size that serves them. Where every use needs half the picture's size or less, the
// image plugin decodes it scaled (JPEG's decoder does so at a fraction of the cost, in a
// fraction of the memory) to twice the largest size needed; the rest is scaled smoothly.
class PictureSource {
public:
    enum class Decoding {
        scaled, // large files as above
        whole,  // every file decoded whole when opened, as a small one is
    };

    // Above this, a file is decoded only for its uses (32 MiB at 32 bits a pixel).
    static constexpr std::int64_t largePicturePixels = 8'000'000;

    explicit PictureSource(QImage picture);

    // Opens the file (a FIFO or a pipe is read whole, within limits, instead of waiting for
    // a writer), reads its header and decodes a small file (or any with Decoding::whole).
    // unreadable_image_error when no plugin reads it; std::system_error in the HRESULT
    // category: a file that cannot be opened (0x8007xxxx, the Win32 code of the failure, with
    // the text "CreateDecoderFromFilename"), imageSizeOutOfRange, and the decoding failures of
    // pixels(). The name's bytes are used as they are.
    static std::shared_ptr<const PictureSource> open(const std::string& path,
                                                     Decoding decoding = Decoding::scaled);

    // As shown: a file turned a quarter has its sides swapped.
    QSize size() const noexcept { return size_; }

    // The pixels of `area` (within size()), smoothly scaled to `scaledTo` when that differs,
    // alpha dropped first so that every pixel keeps its own colour. The picture's own pixel
    // format where nothing is scaled. Decoding failures are std::system_error in the HRESULT
    // category without text: badImage, or the Win32 code of a file that failed to read; a
    // picture that cannot be allocated is the Gdiplus OutOfMemory (3).
    QImage pixels(const QRect& area, const QSize& scaledTo) const;

    // The picture in memory, decoded once for all of `uses`; a picture already in memory is
    // answered as it is.
    std::shared_ptr<const PictureSource> decodedFor(std::span<const PictureUse> uses) const;

    // Only open() makes a file source.
    class FileKey {
        friend class PictureSource;
        FileKey() = default;
    };
    PictureSource(FileKey, std::shared_ptr<const PictureFile> file, QSize size);

private:
    QImage cut(const QRect& area) const;

    std::shared_ptr<const PictureFile> file_; // null once decoded
    QSize size_;
    QImage decoded_;    // null while only the file is known
    QRect decodedArea_; // of size_, which decoded_ shows (perhaps at a smaller scale)
};

} // namespace Tabrix::Kivutilities
