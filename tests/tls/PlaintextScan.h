#pragma once

// Finds the TLS pen frames (a 16-byte packet of type 0x0104) that lie decrypted anywhere in
// this process's writable memory: the heap (blocks in use and freed ones alike), every
// thread's stack (also of threads that have ended, whose stacks the C library keeps), and
// every other private mapping, OpenSSL's buffers among them. It reads through
// /proc/self/mem, so memory that goes away meanwhile is skipped instead of faulting, into a
// mapping of its own that it leaves out of the search.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace Tabrix::Testing {

struct PlaintextFrames {
    std::size_t copies = 0;              ///< every frame found
    std::set<std::uint16_t> sequences;   ///< the distinct frames among them
    std::vector<std::string> whereFound; ///< the mapping of each copy, for the failure text

    [[nodiscard]] std::string describe() const;
};

PlaintextFrames findPlaintextPenFrames();

} // namespace Tabrix::Testing
