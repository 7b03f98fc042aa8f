// The targets the start-up path survey walks: the saturation probe host, then
// three well-known public DNS resolvers (their routes are ordinary internet
// routes, and they answer echo). The three live in one table; the environment
// variable TEQO_PATH_PROBE_TARGETS (comma-separated IPv4 addresses) replaces
// them, so lab runs and tests never send to the public defaults.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace lineest {

inline constexpr std::array<std::string_view, 3> kPathProbeResolvers = {
    "1.1.1.1",         // Cloudflare
    "9.9.9.9",         // Quad9
    "208.67.222.222",  // OpenDNS
};

inline constexpr const char* kPathProbeTargetsEnv = "TEQO_PATH_PROBE_TARGETS";

// The resolvers in use: the table, or the IPv4 addresses listed in the
// environment variable when it is set (entries that are not IPv4 addresses are
// dropped; an empty value means none).
[[nodiscard]] std::vector<std::string> path_probe_resolvers();

// The probe host first, then each resolver not already in the list.
[[nodiscard]] std::vector<std::string> path_probe_targets(const std::string& probe_host);

}  // namespace lineest
