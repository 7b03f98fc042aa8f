/*
 * Looks at the running process through its /proc folder and a few system calls: the descriptors it
 * holds, its private memory and its file mappings. page_out_mapped_files reads the maps text, lets
 * file_mappings_named choose the ranges and gives the kernel advice on each. The folder is a
 * parameter, but madvise, getsockopt and getpid act on the calling process, so where they are used
 * the folder has to describe that same process. Other threads may change descriptors and mappings
 * during a walk, so the results are momentary.
 */
#include "lineest/os/proc_self.h"

#include <dirent.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "lineest/os/fs.h"

namespace lineest::os {

std::optional<std::uint32_t> count_open_fds(const std::string& proc_self) {
  DIR* dir = ::opendir((proc_self + "/fd").c_str());
  if (dir == nullptr) return std::nullopt;
  // Counts all entries but the dot ones: with 0, 1 and 2 open and the directory stream on 3, n
  // reaches 4 and the result is 3.
  std::uint32_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    ++n;
  }
  ::closedir(dir);
  // The directory stream itself holds one descriptor while counting.
  return n > 0 ? n - 1 : 0;
}

std::optional<std::uint64_t> parse_private_kib(std::string_view text) {
  std::uint64_t sum = 0;
  bool found = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    for (std::string_view key : {std::string_view("Private_Clean:"), std::string_view("Private_Dirty:")}) {
      if (!line.starts_with(key)) continue;
      // strtoull needs a terminated string, which a view into the text is not. It skips the blanks
      // and stops before the unit, so "  12 kB" gives 12.
      const std::string value(line.substr(key.size()));
      char* stop = nullptr;
      // strtoull sets errno on overflow but does not clear it on success, so an older error would
      // otherwise be taken for its own.
      errno = 0;
      const unsigned long long v = std::strtoull(value.c_str(), &stop, 10);
      // A key without a usable number voids the whole result, since a sum lacking one part would
      // pass for a smaller use of memory.
      if (stop == value.c_str() || errno != 0) return std::nullopt;
      sum += v;
      found = true;
    }
  }
  // Tells a true total of 0 from a text that has neither key.
  if (!found) return std::nullopt;
  return sum;
}

std::optional<std::uint64_t> private_kib(const std::string& proc_self) {
  std::string text;
  if (!read_whole_file(proc_self + "/smaps_rollup", text)) return std::nullopt;
  return parse_private_kib(text);
}

std::string system_release_text() {
  utsname u {};
  if (::uname(&u) != 0) return {};
  return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

std::vector<MappedRange> file_mappings_named(std::string_view maps_text, const std::vector<std::string>& names) {
  std::vector<MappedRange> out;
  std::istringstream in{std::string(maps_text)};
  std::string line;
  while (std::getline(in, line)) {
    // "begin-end perms offset dev inode   path"; the path (which may hold
    // blanks) starts after the first five fields.
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode;
    if (!(fields >> range >> perms >> offset >> dev >> inode)) continue;
    std::string path;
    std::getline(fields, path);
    const std::size_t start = path.find_first_not_of(' ');
    if (start == std::string::npos || path[start] != '/') continue;  // anonymous, [heap], [stack] ...
    path = path.substr(start);
    // Only the file name is searched: "foo" matches "/usr/lib/libfoo.so.1" but not
    // "/opt/foo/libbar.so".
    const std::string base = path.substr(path.find_last_of('/') + 1);
    bool wanted = false;
    // An empty name is passed over because find reports it in any string, which would select every
    // mapped file.
    for (const std::string& name : names) wanted = wanted || (!name.empty() && base.find(name) != std::string::npos);
    if (!wanted) continue;
    const std::size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    char* end = nullptr;
    MappedRange r;
    r.begin = static_cast<std::uintptr_t>(std::strtoull(range.substr(0, dash).c_str(), &end, 16));
    if (end == nullptr || *end != '\0') continue;
    r.end = static_cast<std::uintptr_t>(std::strtoull(range.substr(dash + 1).c_str(), &end, 16));
    if (end == nullptr || *end != '\0' || r.end <= r.begin) continue;
    r.path = std::move(path);
    // A library is usually mapped in several pieces, so the same path can appear in several
    // entries.
    out.push_back(std::move(r));
  }
  return out;
}

std::size_t page_out_mapped_files(const std::vector<std::string>& names, const std::string& proc_self) {
#ifdef MADV_PAGEOUT
  std::string maps;
  if (!read_whole_file(proc_self + "/maps", maps)) return 0;
  std::size_t advised = 0;
  for (const MappedRange& r : file_mappings_named(maps, names)) {
    // A refused range is left out of the count and the remaining ones are still tried. The result
    // counts mappings, not libraries or pages.
    if (::madvise(reinterpret_cast<void*>(r.begin), r.end - r.begin, MADV_PAGEOUT) == 0) ++advised;
  }
  return advised;
#else
  (void)names;
  (void)proc_self;
  return 0;
#endif
}

std::size_t count_own_credential_socket_pairs(const std::string& proc_self) {
  DIR* dir = ::opendir((proc_self + "/fd").c_str());
  // A folder that cannot be opened gives the same 0 as finding no such socket.
  if (dir == nullptr) return 0;
  const pid_t self = ::getpid();
  std::size_t found = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == nullptr || *end != '\0' || fd < 0 || fd == ::dirfd(dir)) continue;
    // Another thread may close or reuse the descriptor meanwhile: a failed
    // question is no socket of that kind.
    int domain = 0;
    socklen_t len = sizeof domain;
    // The question also fails for files and pipes, which drops them here.
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) continue;
    int passcred = 0;
    // getsockopt writes the size it used back into len, so len is set anew before each call.
    len = sizeof passcred;
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PASSCRED, &passcred, &len) != 0 || passcred == 0) continue;
    ucred peer{};
    len = sizeof peer;
    // For a socket pair the kernel records the credentials at the time of the socketpair call, so
    // they remain this process's own even after the other end was passed to a child.
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.pid != self) continue;
    ++found;
  }
  ::closedir(dir);
  return found;
}

}  // namespace lineest::os
