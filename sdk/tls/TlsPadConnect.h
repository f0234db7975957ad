#pragma once

#include "utility/cpp/Export.h"

#include "sdk/tls/TlsInterface.h"

#include <string>
#include <system_error>

namespace Tabrix::Kiv {

/// Opens a TLS pad as the programs do: connect in `mode` and, when that started a TLS session,
/// the opening exchange right after it, whose answer nobody needs. Answers what connect
/// answers; what connect or the opening exchange throw comes through.
KIV_EXPORT std::error_code connectTlsPad(TlsInterface& connection, const std::wstring& path,
                                         ConnectMode mode);

} // namespace Tabrix::Kiv
