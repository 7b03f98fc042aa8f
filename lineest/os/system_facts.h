// Facts of the running system: the kernel (uname), the distribution
// (/etc/os-release, else /usr/lib/os-release) and whether the process runs with
// root's user id. The os-release parser takes the file text, so fixtures
// replay through it. Nothing here throws, prints or exits.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lineest::os {

struct KernelFacts {
  std::string sysname;  // "Linux"
  std::string release;  // "6.1.0-18-amd64"
  std::string machine;  // "x86_64"
};
std::optional<KernelFacts> read_kernel_facts();

// KEY=value lines; values unquoted ('...' or "..." with \-escapes); comments
// and malformed lines skipped.
std::map<std::string, std::string, std::less<>> parse_os_release(std::string_view text);
// The distribution's os-release under root ("/" normally); empty when neither file reads.
std::map<std::string, std::string, std::less<>> read_os_release(const std::string& root = "/");

// The effective user id is root's.
bool process_is_root();

}  // namespace lineest::os
