// How often, and on which installations, a usage dump is recorded: the maker's
// server publishes a small JSON policy ("meta_dump"), every installation draws a
// lottery number of its own per UTC day, and a gate of fixed checks decides:
//   roll(install, day) = splitmix64-mixed FNV-1a(install) and day, in [0, 1)
//   armed  when consent, poll spacing, a usable policy, build, cost, week quota,
//          month cap all pass and roll < p_per_day
// Also the URL rules (which policy and upload URLs are taken at all) and the
// upload query that names a dump's build. Pure functions: time is an input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lineest {

// The maker's server: its domain (the URL rules accept it and its subdomains)
// and the default policy and upload URLs.
inline constexpr const char* kMakerDomain = "teqoledrix.example";
inline constexpr const char* kDefaultServerBase = "https://www.teqoledrix.example";
inline constexpr const char* kPolicyPath = "/usage/policy.json";
inline constexpr const char* kUploadPath = "/usage/upload";
inline constexpr std::int64_t kMaxDumpBytes = 16777216;

std::string default_policy_url();
std::string default_upload_url();

struct DumpPolicy {
  bool present = false;
  std::string error;
  std::int64_t min_build = 0;
  double p_per_day = 0;
  std::int64_t max_per_week = 0;
  std::int64_t pre_s = 0;
  std::int64_t post_s = 0;
  std::int64_t max_dur_s = 0;
  double wait_h = 0;
  std::int64_t max_bytes = 0;
  std::string url;
  bool url_rejected = false;
};

enum class GateVerdict : int {
  armed = 0,
  no_consent = 1,
  poll_not_due = 2,
  no_config = 3,
  build_too_old = 4,
  metered = 5,
  week_quota = 6,
  month_cap = 7,
  roll_lost = 8,
};
const char* gate_verdict_name(GateVerdict verdict);

struct DumpGateInput {
  bool consent = false;
  bool metered = false;
  bool allows_large_transfers = false;
  std::int64_t build = 0;
  std::optional<std::int64_t> last_poll_ms;
  std::vector<std::int64_t> upload_times;
  std::int64_t now_ms = 0;
  double roll = 0;
  bool force = false;
  DumpPolicy policy;
};

bool url_allowed(const std::string& url, bool allow_local_http);
std::string config_url(const std::string& override_url);
std::string upload_url(const std::string& override_url, const DumpPolicy& policy);
std::string upload_query(const std::string& url, const std::string& file_name);
std::string file_base_name(const std::string& path);

bool poll_due(std::optional<std::int64_t> last_poll_ms, std::int64_t now_ms);
DumpPolicy parse_dump_policy(const std::string& text);
nlohmann::json dump_policy_json(const DumpPolicy& policy);
GateVerdict dump_gate(const DumpGateInput& input);
double daily_roll(const std::string& install, std::int64_t day);
std::int64_t utc_day(std::int64_t now_ms);
int uploads_in_7d(const std::vector<std::int64_t>& times, std::int64_t now_ms);
bool uploaded_within_30d(const std::vector<std::int64_t>& times, std::int64_t now_ms);

}  // namespace lineest
