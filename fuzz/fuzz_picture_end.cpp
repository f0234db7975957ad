// A picture file's end walk reads whatever a file holds: JPEG segments and entropy-coded data,
// PNG chunks, GIF blocks. Any bytes, under each format's name, must give an answer without a
// crash, a hang or a read past the data.
#include "utilities/padcast/DataEnd.h"

#include <QBuffer>
#include <QByteArray>

#include <array>
#include <cstddef>
#include <cstdint>

using namespace Tabrix::Kivutilities;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::array<QByteArray, 4> formats{"jpeg", "png", "gif", "bmp"};
    QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QBuffer device(&bytes);
    device.open(QIODevice::ReadOnly);
    for (const auto& format : formats) {
        device.seek(0);
        const bool complete = dataRunsToItsEnd(device, format);
        // A format that is not walked is never called incomplete.
        if (format == "bmp" && !complete) {
            __builtin_trap();
        }
    }
    return 0;
}
