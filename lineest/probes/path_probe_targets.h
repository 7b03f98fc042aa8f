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

// For a program that checks its environment before it starts (the console
// driver): the one-line refusal, naming the variable, of a target list with an
// entry that is no unicast IPv4 address a probe can reach (not an address, an
// IPv6 one, 0.0.0.0/8, loopback, multicast, 240.0.0.0/4 or the broadcast
// address, or an empty entry between commas). Empty when every entry is one, and
// for an empty value (no survey target).
[[nodiscard]] std::string path_probe_targets_error(std::string_view value);

// The probe host first, then each resolver not already in the list.
[[nodiscard]] std::vector<std::string> path_probe_targets(const std::string& probe_host);

}  // namespace lineest
