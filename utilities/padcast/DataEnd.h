#pragma once

#include <QByteArray>

class QIODevice;

namespace Tabrix::Kivutilities {

// Whether a picture file's data runs to its proper end. Qt's JPEG and GIF decoders draw what
// a file that ends early holds and call it a success (a JPEG's missing rest comes out grey),
// so their structure is walked to its end marker: JPEG's segments and entropy-coded data to
// EOI, PNG's chunks to IEND, GIF's blocks to the trailer. Other formats' decoders fail on
// their own. Reads `device` from its start through a small buffer; true for formats it does
// not walk.
bool dataRunsToItsEnd(QIODevice& device, const QByteArray& format);

} // namespace Tabrix::Kivutilities
