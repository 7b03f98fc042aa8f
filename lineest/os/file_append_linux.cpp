#include "lineest/os/file_append.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace lineest::os {
namespace {
constexpr mode_t kLogFileMode = 0644;  // narrowed further by the user's umask
}  // namespace

int append_to_file(const std::string& path, std::string_view bytes) {
  int fd;
  do {
    // O_NOFOLLOW: a symlink planted in the log's place is never written through.
    // O_NONBLOCK: a FIFO in its place gives ENXIO at once instead of waiting
    // for a reader (and never blocks a write); regular files ignore the flag.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                kLogFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  struct stat st {};
  const int stat_err = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (stat_err != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return stat_err != 0 ? stat_err : ENXIO;  // a FIFO with a reader, a device, a socket
  }
  int err = 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

std::optional<std::int64_t> file_size_bytes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

int rename_no_replace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  // File systems without RENAME_NOREPLACE: a hard link fails with EEXIST too.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) return errno;
  return 0;
}

}  // namespace lineest::os
