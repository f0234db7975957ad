/*
 * Turns a document into the SHA-256 a signature is bound to. parseSha256 checks a given digest and
 * lower-cases it. bindFile hashes a regular file, read through one descriptor in 64 KiB pieces,
 * and returns the hex digest with the path. The two functions are independent, and neither keeps
 * state between calls.
 */
#include "utilities/sign/DocumentBinding.h"

#include "utility/cpp/unique_handle.h"

#include <QByteArrayView>
#include <QCryptographicHash>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace Tabrix::Kivutilities::Sign {

std::optional<std::string> parseSha256(std::string_view text) {
    constexpr std::size_t digits = 64;
    // Exactly 64 characters (256 bits at four bits a digit); a shorter or longer text is refused
    // before any digit is looked at.
    if (text.size() != digits) {
        return std::nullopt;
    }
    std::string lower;
    lower.reserve(digits);
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            lower += c;
        } else if (c >= 'a' && c <= 'f') {
            lower += c;
        } else if (c >= 'A' && c <= 'F') {
            // Upper-case letters move to lower case: 'C' - 'A' + 'a' gives 'c', so a digest given
            // in either case compares equal as text.
            lower += static_cast<char>(c - 'A' + 'a');
        } else {
            return std::nullopt;
        }
    }
    return lower;
}

DocumentBinding bindFile(const std::string& path) {
    const auto failed = [](const char* call) {
        return std::runtime_error(std::string(call) + " failed: " + std::strerror(errno));
    };
    // O_NONBLOCK: a FIFO named by mistake must not hold the open; it is refused below.
    const unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) {
        throw failed("open");
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        throw failed("fstat");
    }
    // A device or a FIFO has no end to hash to.
    if (!S_ISREG(status.st_mode)) {
        throw std::runtime_error("not a regular file");
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        // An interrupted read is retried. Any other error throws naming read, and the hash so far
        // is dropped.
        const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw failed("read");
        }
        if (got == 0) {
            break;
        }
        hash.addData(QByteArrayView(buffer.data(), got));
    }
    // toHex writes lower-case digits, the same form parseSha256 returns, so a hashed file and a
    // given digest compare as plain strings.
    return {hash.result().toHex().toStdString(), path};
}

} // namespace Tabrix::Kivutilities::Sign
