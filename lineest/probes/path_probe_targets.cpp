/*
 * Builds the ordered target list of the path survey and checks the list a user supplies. The
 * built-in table or the environment variable gives the resolvers; the probe host goes in front and
 * later duplicates are skipped. Two separate walks split the same comma list: one drops entries
 * that do not parse, the other stops at the first bad entry and words a refusal. Nothing is
 * cached, so each call looks at the environment again.
 */
#include "lineest/probes/path_probe_targets.h"

#include <algorithm>
#include <cstring>

#include "lineest/os/burst_sockets.h"
#include "lineest/os/env.h"
#include "lineest/probes/probe_primitives.h"

namespace lineest {
namespace {

// Strips spaces and control characters at both ends. The cast to unsigned keeps bytes from 0x80 up
// from turning negative and being cut as blanks.
std::string trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return std::string(s);
}

// First octets of the IPv4 blocks no probe can reach as a unicast target.
constexpr unsigned kThisNetworkOctet = 0;        // 0.0.0.0/8
constexpr unsigned kLoopbackOctet = 127;         // 127.0.0.0/8: this machine
constexpr unsigned kMulticastFirstOctet = 224;   // 224.0.0.0/4
constexpr unsigned kReservedFirstOctet = 240;    // 240.0.0.0/4 and 255.255.255.255

// Why an entry of the target list is no reachable unicast IPv4 address; empty when it is one.
std::string target_fault(const std::string& entry) {
  if (entry.empty()) return "an empty entry";
  std::uint32_t be = 0;
  if (!os::parse_ipv4(entry, be)) return "no IPv4 address";
  // Copying the bytes out, rather than shifting the integer, gives the first octet on hosts of
  // either byte order.
  unsigned char octets[sizeof be];  // network order: the first octet first
  std::memcpy(octets, &be, sizeof be);
  const unsigned first = octets[0];
  if (first == kThisNetworkOctet) return "this network (0.0.0.0/8)";
  if (first == kLoopbackOctet) return "loopback";
  if (first >= kMulticastFirstOctet && first < kReservedFirstOctet) return "multicast";
  if (first >= kReservedFirstOctet) return "reserved or broadcast";
  return {};
}

// Compares text, not addresses, and keeps the first occurrence, so the order of insertion is the
// order of the list.
void add_unique(std::vector<std::string>& list, const std::string& text) {
  if (text.empty()) return;
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

}  // namespace

std::vector<std::string> path_probe_resolvers() {
  std::vector<std::string> out;
  const auto env = os::env_value(kPathProbeTargetsEnv);
  if (!env) {
    for (const auto r : kPathProbeResolvers) out.emplace_back(r);
    return out;
  }
  std::string_view rest = *env;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string item = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (ipv4_from_text(item) != 0) add_unique(out, item);
  }
  return out;
}

std::string path_probe_targets_error(std::string_view value) {
  if (value.empty()) return {};
  for (;;) {
    const auto comma = value.find(',');
    const std::string entry = trim(value.substr(0, comma));
    if (const std::string why = target_fault(entry); !why.empty()) {
      return std::string(kPathProbeTargetsEnv) + " takes comma-separated unicast IPv4 addresses, not \"" + entry +
             "\" (" + why + ")";
    }
    if (comma == std::string_view::npos) return {};
    value = value.substr(comma + 1);
  }
}

std::vector<std::string> path_probe_targets(const std::string& probe_host) {
  std::vector<std::string> out;
  add_unique(out, probe_host);
  for (const auto& r : path_probe_resolvers()) add_unique(out, r);
  return out;
}

}  // namespace lineest
