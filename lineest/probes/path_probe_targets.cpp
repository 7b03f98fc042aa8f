#include "lineest/probes/path_probe_targets.h"

#include <algorithm>

#include "lineest/os/env.h"
#include "lineest/probes/probe_primitives.h"

namespace lineest {
namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return std::string(s);
}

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

std::vector<std::string> path_probe_targets(const std::string& probe_host) {
  std::vector<std::string> out;
  add_unique(out, probe_host);
  for (const auto& r : path_probe_resolvers()) add_unique(out, r);
  return out;
}

}  // namespace lineest
