/*
 * Finds the first present pad on the bus that the given match accepts, and draws nonzero random
 * session tokens, since an attach that sends a zero token is refused.
 */
#include "sim/server/SessionDesk.h"

namespace Tabrix::Kivsim {

PadRuntime* SessionDesk::findPresent(const std::wstring& path, const PathMatch& matches) const {
    const auto& pads = bus_.pads();
    const auto pad = std::find_if(pads.begin(), pads.end(),
                                  [&](const auto& p) { return p->present() && matches(*p, path); });
    return pad == pads.end() ? nullptr : pad->get();
}

std::uint64_t SessionDesk::newToken() {
    std::uint64_t token = 0;
    do {
        token = random_();
    } while (token == 0);
    return token;
}

} // namespace Tabrix::Kivsim
