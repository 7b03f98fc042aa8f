#include "lineest/os/proc_self.h"

#include <dirent.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>

#include "lineest/os/fs.h"

namespace lineest::os {

std::optional<std::uint32_t> count_open_fds(const std::string& proc_self) {
  DIR* dir = ::opendir((proc_self + "/fd").c_str());
  if (dir == nullptr) return std::nullopt;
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
      const std::string value(line.substr(key.size()));
      char* stop = nullptr;
      errno = 0;
      const unsigned long long v = std::strtoull(value.c_str(), &stop, 10);
      if (stop == value.c_str() || errno != 0) return std::nullopt;
      sum += v;
      found = true;
    }
  }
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

}  // namespace lineest::os
