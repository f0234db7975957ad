/*
 * Connects a pad and, only after a successful Tls-mode connect, sends the opening request and
 * discards its answer; its exceptions pass through.
 */
#include "sdk/tls/TlsPadConnect.h"

namespace Tabrix::Kiv {

std::error_code connectTlsPad(TlsInterface& connection, const std::wstring& path,
                              ConnectMode mode) {
    const std::error_code connected = connection.connect(path, mode);
    if (!connected && mode == ConnectMode::Tls) {
        static_cast<void>(connection.openingRequest()); // only its success matters
    }
    return connected;
}

} // namespace Tabrix::Kiv
