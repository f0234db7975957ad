#pragma once

// The signature as W3C InkML: one context whose ink source is the pad (its model, serial, the
// tablet's extent and resolution, its report rate) with the channels X, Y (tablet units), F
// (pressure, the pad's units) and T (milliseconds from the first sample), and one trace per
// stroke with that stroke's touching samples. Samples that are no ink (the pen hovering or
// lifted) are in the JSON record only.

#include "utilities/sign/Signature.h"

namespace Tabrix::Kivutilities::Sign {

SecretText inkMlText(const Signature& signature);

} // namespace Tabrix::Kivutilities::Sign
