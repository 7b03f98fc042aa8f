/*
 * Calls getrandom until n bytes have arrived, advancing past short reads and retrying after
 * signals; another error may leave buf partly filled.
 */
#include "lineest/os/random.h"

#include <sys/random.h>

#include <cerrno>

namespace lineest::os {

bool random_bytes(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = getrandom(p + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace lineest::os
