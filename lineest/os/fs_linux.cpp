/*
 * Wraps POSIX file calls in small helpers that report failure as an enum value, a bool, an empty
 * string or an errno value. Reading checks and reads through a single descriptor, so the type and
 * size checks concern the same file as the bytes. Writing creates a fresh file and syncs it,
 * leaving any swap into place to a separate rename. Moving to the trash first reserves a name with
 * an info file, then renames the data file, and withdraws the reservation if that fails.
 */
#include "lineest/os/fs.h"

#include "lineest/os/env.h"
#include "lineest/os/thread_priority.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

namespace lineest::os {
namespace {

constexpr std::size_t kReadChunkBytes = 16384;
constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kDataFileMode = 0644;  // narrowed further by the user's umask
constexpr int kMaxTrashNameTries = 10000;  // distinct names for one base name

// Called once even when it reports EINTR: Linux has released the descriptor by then, and a second
// close could hit one just opened by another thread.
int close_checked(int fd) {
  // A close that fails after a successful write still means the data may be lost.
  return ::close(fd) == 0 ? 0 : errno;
}

// Works on the text alone: "a" gives ".", "/a" gives "/" and "/a/b" gives "/a". The root needs its
// own case because substr(0, 0) would be empty.
std::string dir_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Only prefixes the working directory; ".." parts and links stay in the result. If getcwd fails
// the path comes back as given, still relative.
std::string absolute_of(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// Percent-encodes a path for the Path= key of a .trashinfo file (RFC 2396 style).
std::string url_escape_path(const std::string& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte above 0x7F held in a signed char would make c >> 4 a
  // negative index. A space (0x20) becomes "%20", and each byte of a UTF-8 character is encoded
  // separately.
  for (unsigned char c : path) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Compares device numbers, following links. If either path can't be examined the answer is false,
// so callers treat it as a different file system.
bool same_filesystem(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev;
}

// Makes the Trash folders (Trash, Trash/files, Trash/info), creating missing parents
// of the data home as well.
bool ensure_trash_dirs(const std::string& trash) {
  std::string built;
  // Starts at 1 to skip the leading slash. For "/h/d/Trash" this makes "/h", "/h/d" and
  // "/h/d/Trash" in turn; EEXIST just means that level is already there.
  for (std::size_t pos = 1; pos <= trash.size(); ++pos) {
    if (pos == trash.size() || trash[pos] == '/') {
      built = trash.substr(0, pos);
      if (::mkdir(built.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) return false;
    }
  }
  for (const char* sub : {"/files", "/info"}) {
    if (::mkdir((trash + sub).c_str(), kPrivateDirMode) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

// Follows links, so a link to a file is regular and a dangling link is missing. Any other stat
// failure also counts as missing.
FileKind file_kind(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return FileKind::missing;
  if (S_ISREG(st.st_mode)) return FileKind::regular;
  if (S_ISDIR(st.st_mode)) return FileKind::directory;
  return FileKind::other;
}

// Unlike make_private_dir, an existing folder is a failure here (EEXIST), so true means this call
// created it. Parents are not created.
bool make_dir(const std::string& path, int* errno_out) {
  if (path.empty()) {
    if (errno_out) *errno_out = ENOENT;
    return false;
  }
  if (::mkdir(path.c_str(), kPrivateDirMode) == 0) {
    if (errno_out) *errno_out = 0;
    return true;
  }
  if (errno_out) *errno_out = errno;
  return false;
}

bool make_private_dir(const std::string& path) {
  if (path.empty()) return false;
  if (::mkdir(path.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) return false;
  // O_NOFOLLOW makes the open fail on a symlink, so the mode change below can only reach a real
  // folder, and it goes through the descriptor rather than the name.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A symlink to a folder the user set up stays as it is and is used.
    struct stat target {};
    return ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
  }
  struct stat st {};
  // Only a folder owned by the effective user is tightened. A failed fchmod is ignored and the
  // folder is still reported as usable.
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != kPrivateDirMode) {
    (void)::fchmod(fd, kPrivateDirMode);
  }
  ::close(fd);
  return true;
}

int prune_files(const std::string& dir, const std::string& prefix, const std::string& suffix, std::size_t keep) {
  // Oldest first by the time each file got its name (a rename sets the change
  // time), then by name.
  struct Entry {
    std::int64_t ctime_ns;
    std::string name;
  };
  std::vector<Entry> files;
  for (const std::string& name : list_dir_names(dir)) {
    // The length test keeps prefix and suffix from sharing characters: with "ab" and "bc", the
    // name "abc" passes both other tests but has 3 characters, not 4.
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    struct stat st {};
    if (::lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec, name});
  }
  if (files.size() <= keep) return 0;
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    return a.ctime_ns != b.ctime_ns ? a.ctime_ns < b.ctime_ns : a.name < b.name;
  });
  int removed = 0;
  // Written as i + keep because files.size() is unsigned. With 5 files and keep 3, indexes 0 and 1
  // go, the two oldest. Files that can't be unlinked are left out of the returned count.
  for (std::size_t i = 0; i + keep < files.size(); ++i) {
    if (::unlink((dir + "/" + files[i].name).c_str()) == 0) ++removed;
  }
  return removed;
}

bool read_whole_file(const std::string& path, std::string& out, std::size_t max_bytes) {
  if (read_data_file(path, max_bytes, out) == DataReadOutcome::read) return true;
  out.clear();
  return false;
}

// Reads at most max_bytes into out, which is left empty unless the outcome is read. A missing file
// leaves errno_out at 0; a failed system call stores its errno there. In tail mode an oversized
// file yields its last max_bytes instead of too_large.
DataReadOutcome read_data_file(const std::string& path, std::size_t max_bytes, std::string& out,
                               int* errno_out, DataReadPart part) {
  out.clear();
  if (errno_out) *errno_out = 0;
  if (path.empty()) return DataReadOutcome::missing;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return DataReadOutcome::missing;
    if (errno_out) *errno_out = errno;
    return errno == ENXIO ? DataReadOutcome::not_regular : DataReadOutcome::failed;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    if (errno_out) *errno_out = errno;
    ::close(fd);
    return DataReadOutcome::failed;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return DataReadOutcome::not_regular;
  }
  // For a 100-byte file and a cap of 30, a tail read seeks to 70 and takes the last 30 bytes; a
  // whole read ends here as too_large.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    if (part == DataReadPart::whole || st.st_size < 0 ||
        ::lseek(fd, st.st_size - static_cast<off_t>(max_bytes), SEEK_SET) < 0) {
      ::close(fd);
      return DataReadOutcome::too_large;
    }
  }
  // Only a size hint: the loop runs to end of file, so a file that reports size 0 but has content
  // is still read.
  out.reserve(std::min(static_cast<std::size_t>(st.st_size), max_bytes));
  char buf[kReadChunkBytes];
  for (;;) {
    // One byte beyond the cap tells a file that grew past it since fstat; a
    // tail read stops at the cap instead.
    const std::size_t room = max_bytes + (part == DataReadPart::whole ? 1 : 0) - out.size();
    if (room == 0) break;
    const ssize_t n = ::read(fd, buf, room < sizeof buf ? room : sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno_out) *errno_out = errno;
      ::close(fd);
      out.clear();
      return DataReadOutcome::failed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) {
      ::close(fd);
      out.clear();
      return DataReadOutcome::too_large;
    }
  }
  ::close(fd);
  return DataReadOutcome::read;
}

// Tries path + suffix, then the same with ".1", ".2" and so on, and returns the name taken.
// RENAME_NOREPLACE makes check and rename one atomic step, so an existing file is never
// overwritten. Only EEXIST moves on to the next name; an empty result means failure.
std::string rename_beside(const std::string& path, const std::string& suffix, int* errno_out) {
  for (int i = 0; i < kMaxTrashNameTries; ++i) {
    const std::string target = path + suffix + (i == 0 ? std::string() : "." + std::to_string(i));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      if (errno_out) *errno_out = 0;
      return target;
    }
    if (errno != EEXIST) {
      if (errno_out) *errno_out = errno;
      return {};
    }
  }
  if (errno_out) *errno_out = EEXIST;
  return {};
}

// Returns 0 or an errno value. The old file is removed before the new one is written, so a caller
// that must keep the old content until the end has to write under another name and then call
// rename_replace.
int write_file_synced(const std::string& path, std::string_view bytes) {
  if (path.empty()) return ENOENT;
  // EISDIR and EPERM pass here because the exclusive open below then fails with EEXIST if
  // something is still in place. Unlinking first also means a link at path is replaced, not
  // written through.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) return errno;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kDataFileMode);
  if (fd < 0) return errno;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      const int err = errno;
      ::close(fd);
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  // EINVAL and EROFS say that this kind of file does not support syncing, not that data was lost.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  return close_checked(fd);
}

int rename_replace(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int remove_empty_dir(const std::string& path) { return ::rmdir(path.c_str()) == 0 ? 0 : errno; }

int unlink_file(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

std::string home_trash_dir() {
  const std::string data = xdg_data_home();
  return data.empty() ? std::string() : data + "/Trash";
}

int move_to_trash(const std::string& path_in) {
  if (file_kind(path_in) != FileKind::regular) return ENOENT;
  const std::string path = absolute_of(path_in);
  const std::string trash = home_trash_dir();
  if (trash.empty()) return ENOENT;
  if (!ensure_trash_dirs(trash)) return errno ? errno : EACCES;
  // The parent folder is compared because rename moves a directory entry. Nothing is copied across
  // file systems; the caller gets EXDEV.
  if (!same_filesystem(dir_of(path), trash)) return EXDEV;

  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  const std::string info_text =
      "[Trash Info]\nPath=" + url_escape_path(path) + "\nDeletionDate=" + stamp + "\n";

  const std::string base = base_of(path);
  // For "a.txt" the names tried are "a.txt", "a.txt.2", "a.txt.3"; the info file and the data file
  // must share the same one.
  for (int i = 1; i <= kMaxTrashNameTries; ++i) {
    const std::string name = i == 1 ? base : base + "." + std::to_string(i);
    const std::string info_path = trash + "/info/" + name + ".trashinfo";
    // The .trashinfo file is created exclusively first: it reserves the name.
    const int fd = ::open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    std::size_t done = 0;
    bool ok = true;
    while (done < info_text.size()) {
      const ssize_t n = ::write(fd, info_text.data() + done, info_text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (close_checked(fd) != 0) ok = false;
    if (!ok) {
      const int err = errno ? errno : EIO;
      ::unlink(info_path.c_str());
      return err;
    }
    const std::string target = trash + "/files/" + name;
    // rename would silently replace an existing file, so the reservation is dropped and the next
    // name tried.
    if (file_kind(target) != FileKind::missing) {  // stray file without info: skip it
      ::unlink(info_path.c_str());
      continue;
    }
    if (::rename(path.c_str(), target.c_str()) != 0) {
      const int err = errno;
      ::unlink(info_path.c_str());
      return err;
    }
    return 0;
  }
  return EEXIST;
}

// Counts the entries in Trash/files, folders included. Returns -1 when the trash can't be read or
// when move_to_trash would refuse the path as being on another file system.
std::int64_t trash_item_count(const std::string& path) {
  const std::string trash = home_trash_dir();
  if (trash.empty()) return -1;
  const std::string files = trash + "/files";
  if (file_kind(files) != FileKind::directory) {
    // No Trash yet: it would be created on the home file system, so it counts as empty there.
    const std::string data = xdg_data_home();
    return same_filesystem(dir_of(absolute_of(path)), data) ? 0 : -1;
  }
  if (!same_filesystem(dir_of(absolute_of(path)), files)) return -1;
  DIR* d = ::opendir(files.c_str());
  if (d == nullptr) return -1;
  std::int64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace lineest::os
