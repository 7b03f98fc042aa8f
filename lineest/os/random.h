// Random bytes from the kernel's generator (getrandom).
#pragma once

#include <cstddef>

namespace lineest::os {

// Fills buf with n random bytes; false when the kernel could not give them.
bool random_bytes(void* buf, std::size_t n);

}  // namespace lineest::os
