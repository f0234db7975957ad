#pragma once

// Picture files for the padcast tests: written into a directory of their own, removed with it.

#include <QBuffer>
#include <QByteArray>
#include <QImage>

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

} // namespace Tabrix::Kivutilities::Testing
