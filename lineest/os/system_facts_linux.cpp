/*
 * Reads the kernel's identity, the distribution's os-release and the effective user id.
 * read_os_release picks the file and passes its text to parse_os_release, which itself touches no
 * file.
 */
#include "lineest/os/system_facts.h"

#include <sys/utsname.h>
#include <unistd.h>

#include "lineest/os/fs.h"

namespace lineest::os {

std::optional<KernelFacts> read_kernel_facts() {
  utsname u{};
  if (::uname(&u) != 0) return std::nullopt;
  return KernelFacts{u.sysname, u.release, u.machine};
}

std::map<std::string, std::string, std::less<>> parse_os_release(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still parsed; the text then becomes empty and ends the
    // loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    const auto eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string_view::npos || eq == 0) continue;
    const std::string key(line.substr(0, eq));
    std::string_view raw = line.substr(eq + 1);
    std::string value;
    // The minimum of 2 keeps a lone quote from serving as its own closing quote; such a value is
    // taken as it stands.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
      const char quote = raw.front();
      raw = raw.substr(1, raw.size() - 2);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // Only double quotes honour the backslash: "a\"b" gives a"b. A backslash at the very end
        // is kept.
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value.push_back(raw[i]);
      }
    } else {
      value = std::string(raw);
    }
    // A repeated key keeps its last value.
    out[key] = value;
  }
  return out;
}

std::map<std::string, std::string, std::less<>> read_os_release(const std::string& root) {
  const std::string base = root.empty() || root.back() != '/' ? root + "/" : root;
  std::string text;
  if (read_whole_file(base + "etc/os-release", text) || read_whole_file(base + "usr/lib/os-release", text))
    return parse_os_release(text);
  return {};
}

bool process_is_root() { return geteuid() == 0; }

}  // namespace lineest::os
