#include "lineest/os/link_dns.h"

#include "lineest/os/fs.h"

#include <sstream>
#include <string_view>

namespace lineest::os {
namespace {

constexpr std::size_t kStateFileMax_bytes = 64u << 10;  // a lease or link state is a few hundred bytes

// The first blank-separated word of KEY=... in a state file; empty when absent.
std::string first_word_of(const std::string& path, std::string_view key) {
  std::string text;
  if (!read_whole_file(path, text, kStateFileMax_bytes)) return {};
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=') continue;
    const std::string value = line.substr(key.size() + 1);
    const auto start = value.find_first_not_of(" \t");
    if (start == std::string::npos) return {};
    const auto end = value.find_first_of(" \t", start);
    return value.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  return {};
}

}  // namespace

std::string link_dns_suffix(int ifindex, const std::string& run_root) {
  if (ifindex <= 0) return {};
  const std::string index = std::to_string(ifindex);
  std::string suffix = first_word_of(run_root + "/systemd/netif/leases/" + index, "DOMAINNAME");
  if (suffix.empty()) suffix = first_word_of(run_root + "/systemd/resolve/netif/" + index, "DOMAINS");
  return suffix;
}

}  // namespace lineest::os
