#pragma once

// The signature's record as JSON ("kiv-signature", format version 2; docs/signature.schema.json
// describes every field) and its integrity value.
//
// The integrity value is the SHA-256 of a canonical text of the record, so that a verifier can
// recompute it from the JSON alone: one line "KEY=VALUE" for each field but `strokes`,
// `samples` and `integrity` (KEY the field's dotted path, in the record's order), then one
// line "sample=V,V,..." for each element of `samples` (its fields in order: stroke, then the
// fields a stroke's sample has), then one line "stroke=N,V,V,..." for each sample of each
// stroke N. Each line ends with "\n". A VALUE is `null`, `true`, `false`, an integer, a
// number with up to 3 decimals and no trailing zeros, or a text in double quotes in which '%',
// '"', bytes below 0x20 and 0x7F are written %XX (upper-case hexadecimal).

#include "utilities/sign/Signature.h"

#include <string>

namespace Tabrix::Kivutilities::Sign {

inline constexpr const char* recordFormat = "kiv-signature";
inline constexpr int recordFormatVersion = 2;

SecretText jsonText(const Signature& signature);

SecretText canonicalText(const Signature& signature);
// The SHA-256 of canonicalText, in 64 lower-case hexadecimal digits.
std::string integrityValue(const Signature& signature);

// The project's version, as the packages, the library and the other programs give it.
const char* programVersion() noexcept;

} // namespace Tabrix::Kivutilities::Sign
