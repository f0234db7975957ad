#pragma once

#include <QtGlobal>

namespace Tabrix::Kivutilities {

// libjpeg tells of damaged data (corrupt entropy data, bad markers) only in warnings, and Qt
// still hands out the picture it drew: while one of these lives, the JPEG plugin's warnings
// are counted instead of printed. Qt's message handler is the process's, so one decode at a
// time (padcast decodes on its only thread); other messages go on to the handler before.
class DecoderWarnings {
public:
    DecoderWarnings();
    ~DecoderWarnings();
    DecoderWarnings(const DecoderWarnings&) = delete;
    DecoderWarnings& operator=(const DecoderWarnings&) = delete;

    [[nodiscard]] bool any() const noexcept;

private:
    QtMessageHandler previous_;
};

} // namespace Tabrix::Kivutilities
