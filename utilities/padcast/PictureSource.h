#pragma once

#include <QByteArray>
#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace Tabrix::Kivutilities {

// WINCODEC_ERR_COMPONENTNOTFOUND: no installed image plugin understands the file.
inline constexpr std::uint32_t componentNotFound = 0x88982F50;
// WINCODEC_ERR_IMAGESIZEOUTOFRANGE: the file claims more pixels than maximumPicturePixels.
inline constexpr std::uint32_t imageSizeOutOfRange = 0x88982F51;
// WINCODEC_ERR_BADIMAGE: a plugin took the file but could not decode it.
inline constexpr std::uint32_t badImage = 0x88982F60;

// The largest picture decoded (a 200-megapixel phone photo still is). A file whose header
// claims more is refused before anything is allocated for it: a few bytes of PNG or JPEG can
// claim 100000 x 100000.
inline constexpr std::int64_t maximumPicturePixels = 200'000'000;

// The file is no image that an installed plugin reads. The program says so in its own words.
class unreadable_image_error : public std::runtime_error {
public:
    unreadable_image_error() : std::runtime_error("unreadable_image_error") {}
};

// The picture padcast sends: the first frame of an image file, or a picture in memory. Every
// pad's picture is cut and scaled from it; it never changes.
//
// A large file (above largePicturePixels) is not kept decoded: each use decodes just what it
// needs, and when the picture is needed at half its size or less, the image plugin decodes it
// scaled (JPEG's decoder does so at a fraction of the cost, in a fraction of the memory) at
// twice the size needed at least, which is then scaled smoothly to the exact size.
class PictureSource {
public:
    enum class Decoding {
        scaled, // large files as above
        whole,  // every file decoded whole once, as a small one is
    };

    // Above this, a file is decoded per use (32 MiB at 32 bits a pixel).
    static constexpr std::int64_t largePicturePixels = 8'000'000;

    explicit PictureSource(QImage picture);

    // Only open() makes a file source.
    class FileKey {
        friend class PictureSource;
        FileKey() = default;
    };
    PictureSource(FileKey, QString fileName, QByteArray format, QSize size);

    // Reads the file's header, and decodes a small file (or any with Decoding::whole) at once.
    // unreadable_image_error when no plugin reads it; std::system_error in the HRESULT category:
    // a file that cannot be opened (0x8007xxxx, the Win32 code of the failure, with the text
    // "CreateDecoderFromFilename"), imageSizeOutOfRange and the decoding failures of pixels().
    static std::shared_ptr<const PictureSource> open(const std::string& path,
                                                     Decoding decoding = Decoding::scaled);

    QSize size() const noexcept { return size_; }

    // The pixels of `area` (within size()), smoothly scaled to `scaledTo` when that differs.
    // The picture's own pixel format where nothing is scaled. Decoding failures are
    // std::system_error in the HRESULT category without text: badImage, or the Win32 code of a
    // file that went away or failed to read.
    QImage pixels(const QRect& area, const QSize& scaledTo) const;

private:
    QImage decode(const QRect& area, const QSize& decodedSize) const;

    QString fileName_;
    QByteArray format_;
    QSize size_;
    QImage whole_; // null for a file decoded per use
};

} // namespace Tabrix::Kivutilities
