#pragma once

// Picture files for the padcast tests: written into a directory of their own, removed with it.

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace Tabrix::Kivutilities::Testing {

class Files {
public:
    Files() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kiv-padcast.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        directory_ = pattern;
    }
    Files(const Files&) = delete;
    Files& operator=(const Files&) = delete;
    ~Files() {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    std::string write(const std::string& name, const QByteArray& bytes) const {
        const auto file = directory_ / name;
        std::ofstream(file, std::ios::binary).write(bytes.constData(), bytes.size());
        return file.string();
    }
    std::string path(const std::string& name) const { return (directory_ / name).string(); }

private:
    std::filesystem::path directory_;
};

// The picture as a file of `format` ("PNG", "JPEG", ...) would hold it.
inline QByteArray encoded(const QImage& picture, const char* format, int quality = -1) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, format, quality);
    return bytes;
}

// A GIF of an Indexed8 picture of at most 128 colours (Qt reads GIF but does not write it).
// Its LZW codes stay 8 bits wide, a clear code every 100 pixels keeping the table small, so
// that each code is one byte: a pixel's index.
inline QByteArray gifOf(const QImage& indexed) {
    QByteArray bytes("GIF89a");
    const auto little16 = [&bytes](int value) {
        bytes.append(static_cast<char>(value & 0xFF));
        bytes.append(static_cast<char>(value >> 8));
    };
    little16(indexed.width());
    little16(indexed.height());
    bytes.append(static_cast<char>(0x86)); // a global colour table of 128 entries
    bytes.append(2, '\0');
    QList<QRgb> palette = indexed.colorTable();
    palette.resize(128);
    for (const QRgb colour : palette) {
        bytes.append(static_cast<char>(qRed(colour)));
        bytes.append(static_cast<char>(qGreen(colour)));
        bytes.append(static_cast<char>(qBlue(colour)));
    }
    bytes.append(static_cast<char>(0x2C));
    little16(0);
    little16(0);
    little16(indexed.width());
    little16(indexed.height());
    bytes.append('\0');
    bytes.append(static_cast<char>(7)); // LZW minimum code size: codes of 8 bits
    QByteArray codes;
    int count = 0;
    for (int y = 0; y < indexed.height(); ++y) {
        for (int x = 0; x < indexed.width(); ++x, ++count) {
            if (count % 100 == 0) {
                codes.append(static_cast<char>(0x80)); // clear
            }
            codes.append(static_cast<char>(indexed.pixelIndex(x, y) & 0x7F));
        }
    }
    codes.append(static_cast<char>(0x81)); // end of information
    for (qsizetype at = 0; at < codes.size(); at += 255) {
        const qsizetype length = std::min<qsizetype>(255, codes.size() - at);
        bytes.append(static_cast<char>(length));
        bytes.append(codes.mid(at, length));
    }
    bytes.append('\0');
    bytes.append(static_cast<char>(0x3B)); // trailer
    return bytes;
}

// A PNG of `width` x `height` zero samples, as small on disk as zlib makes it: every row is
// its filter byte and zeros. `colourType` and `depth` as the PNG header has them; a palette
// picture gets two entries.
inline QByteArray zeroPng(std::uint32_t width, std::uint32_t height, int depth, int colourType) {
    const int channels = colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
    const std::vector<Bytef> row(1 + (std::size_t{width} * channels * depth + 7) / 8, 0);
    z_stream stream{};
    EXPECT_EQ(deflateInit(&stream, 9), Z_OK);
    QByteArray data;
    std::vector<Bytef> out(1 << 16);
    const auto drain = [&](int flush) {
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            deflate(&stream, flush);
            data.append(reinterpret_cast<const char*>(out.data()),
                        static_cast<qsizetype>(out.size() - stream.avail_out));
        } while (stream.avail_out == 0);
    };
    for (std::uint32_t y = 0; y < height; ++y) {
        stream.next_in = const_cast<Bytef*>(row.data());
        stream.avail_in = static_cast<uInt>(row.size());
        drain(Z_NO_FLUSH);
    }
    drain(Z_FINISH);
    deflateEnd(&stream);

    QByteArray bytes("\x89PNG\r\n\x1a\n", 8);
    const auto chunk = [&bytes](const char* type, const QByteArray& body) {
        const auto bigEndian = [&bytes](std::uint32_t value) {
            for (int shift = 24; shift >= 0; shift -= 8) {
                bytes.append(static_cast<char>((value >> shift) & 0xFF));
            }
        };
        bigEndian(static_cast<std::uint32_t>(body.size()));
        const QByteArray typed = QByteArray(type) + body;
        bytes.append(typed);
        bigEndian(
            static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.constData()),
                                             static_cast<uInt>(typed.size()))));
    };
    QByteArray header;
    for (const std::uint32_t side : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            header.append(static_cast<char>((side >> shift) & 0xFF));
        }
    }
    header.append(static_cast<char>(depth));
    header.append(static_cast<char>(colourType));
    header.append(3, '\0'); // deflate, adaptive filtering, no interlace
    chunk("IHDR", header);
    if (colourType == 3) {
        chunk("PLTE", QByteArray("\0\0\0\xff\xff\xff", 6));
    }
    chunk("IDAT", data);
    chunk("IEND", {});
    return bytes;
}

// `call` throws a std::system_error in the HRESULT category with `value`, raised with `text`
// (none when empty).
template <typename Call>
void expectHresultFailure(Call call, std::uint32_t value, const char* text) {
    try {
        call();
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& error) {
        EXPECT_STREQ(error.code().category().name(), "HRESULT");
        EXPECT_EQ(static_cast<std::uint32_t>(error.code().value()), value) << error.what();
        EXPECT_EQ(std::string(error.what()), std::string(text).empty()
                                                 ? error.code().message()
                                                 : text + (": " + error.code().message()));
    }
}

} // namespace Tabrix::Kivutilities::Testing
