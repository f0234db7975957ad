/*
 * Installs a Qt message handler while a DecoderWarnings object lives. The handler counts warnings
 * from the JPEG image-IO category and passes every other message to the handler that was installed
 * before. Construction resets the shared count, any() reports whether it rose, and destruction
 * puts the earlier handler back.
 */
#include "utilities/padcast/DecoderWarnings.h"

#include <QMessageLogContext>
#include <QString>

#include <atomic>
#include <cstring>

namespace Tabrix::Kivutilities {
namespace {

std::atomic<int> warningCount{0};
std::atomic<QtMessageHandler> passedOn{nullptr};

void countDecoderWarnings(QtMsgType type, const QMessageLogContext& context,
                          const QString& message) {
    if (type == QtWarningMsg && context.category != nullptr &&
        std::strcmp(context.category, "qt.gui.imageio.jpeg") == 0) {
        ++warningCount;
        return;
    }
    if (const QtMessageHandler next = passedOn.load(); next != nullptr) {
        next(type, context, message);
    }
}

} // namespace

DecoderWarnings::DecoderWarnings() {
    // The count is reset here so that warnings seen under an earlier instance do not carry over
    // into this decode.
    warningCount = 0;
    previous_ = qInstallMessageHandler(countDecoderWarnings);
    passedOn = previous_;
}

DecoderWarnings::~DecoderWarnings() {
    qInstallMessageHandler(previous_);
}

bool DecoderWarnings::any() const noexcept {
    return warningCount > 0;
}

} // namespace Tabrix::Kivutilities
