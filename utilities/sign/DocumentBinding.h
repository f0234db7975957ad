#pragma once

// The document a signature is given for, as its SHA-256: read from the file, or given.

#include "utilities/sign/Signature.h"

#include <optional>
#include <string>
#include <string_view>

namespace Tabrix::Kivutilities::Sign {

// 64 hexadecimal digits, either case, in lower case; nothing for anything else.
std::optional<std::string> parseSha256(std::string_view text);

// Reads the regular file at `path` to its end in pieces, so any size is fine. Throws
// std::runtime_error naming the call that failed ("open", "read", "not a regular file").
DocumentBinding bindFile(const std::string& path);

} // namespace Tabrix::Kivutilities::Sign
