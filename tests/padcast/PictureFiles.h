#pragma once

// Picture files for the padcast tests: written into a directory of their own, removed with it.

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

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
