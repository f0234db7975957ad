#include "utility/cpp/Wipe.h"

#include <cstring>

namespace Tabrix {

void wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) {
        explicit_bzero(data, size);
    }
}

} // namespace Tabrix
