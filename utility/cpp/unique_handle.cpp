/*
 * Closes the descriptor held by a unique_fd using POSIX close.
 */
#include "utility/cpp/unique_handle.h"

#include <unistd.h>

namespace Tabrix {

void fd_traits::close(pointer fd) noexcept { ::close(fd); }

} // namespace Tabrix
