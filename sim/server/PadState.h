#pragma once

// What a pad looks like from outside at this moment: who holds it open, what it waits for and
// which faults are on. `list`, `list --json` and `wait` all read it from here.

#include "sim/server/ConnectionTable.h"

#include <string>
#include <vector>

namespace Tabrix::Kivsim {

struct PadOpens {
    int hid = 0;          // opens of its HID device
    int pipe = 0;         // opens of its bulk interface (a TLS pad's vendor interface)
    int pendingReads = 0; // bulk IN reads of a TLS pad that wait for data
    int slowWrites = 0;   // bulk writes that a slow or stalled pipe is still taking

    [[nodiscard]] bool closed() const noexcept { return hid == 0 && pipe == 0; }
};

[[nodiscard]] PadOpens countOpens(const ConnectionTable& connections, const PadRuntime& pad);

// The faults a person turned on, in the words of the control commands ("busy 0x02", ...).
[[nodiscard]] std::vector<std::string> activeFaults(PadRuntime& pad);

// "list --json": every pad as one JSON object in an array, for scripts.
[[nodiscard]] std::string padsAsJson(const std::vector<std::unique_ptr<PadRuntime>>& pads,
                                     const ConnectionTable& connections);

} // namespace Tabrix::Kivsim
