#pragma once

// A signature a test makes from its strokes alone: the samples kept are the strokes' own, in
// order, each with its stroke, as a capture with no pen-up samples would keep them.

#include "utilities/sign/Signature.h"

#include <cstdint>

namespace Tabrix::Kivutilities::Testing {

using Sign::Sample;
using Sign::Signature;

inline void keepStrokeSamples(Signature& signature) {
    signature.samples.clear();
    signature.sampleStroke.clear();
    for (std::size_t stroke = 0; stroke < signature.strokes.size(); ++stroke) {
        for (const Sample& sample : signature.strokes[stroke]) {
            signature.samples.push_back(sample);
            signature.sampleStroke.push_back(static_cast<std::int32_t>(stroke));
        }
    }
}

} // namespace Tabrix::Kivutilities::Testing
