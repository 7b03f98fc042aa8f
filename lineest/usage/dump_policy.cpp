/*
 * Decides whether a usage dump may be armed and which URL it is sent to. parse_dump_policy turns
 * the policy document into a DumpPolicy, marked present only when its required numbers are all
 * readable; dump_gate then weighs it against consent, time, build, network, past uploads and a
 * roll, and returns the first obstacle. URLs from an override or the policy must pass url_allowed
 * before they are used, else a built-in default applies. The code does no I/O and keeps no state
 * between calls: callers supply clock, history and roll, with times in milliseconds.
 */
#include "lineest/usage/dump_policy.h"

#include <cmath>
#include <limits>

#include "lineest/base/json_document.h"

namespace lineest {
namespace {

constexpr std::int64_t kPollSpacing_ms = 72000000;      // 20 h between policy polls
constexpr std::int64_t kClockBackLimit_ms = 172800000;  // a clock set back by more than 48 h polls at once
constexpr std::int64_t kWeek_ms = 604800000;
constexpr std::int64_t kMonth_ms = 2592000000;          // 30 days
constexpr std::int64_t kDay_ms = 86400000;
constexpr double kMaxWhole = 9007199254740992.0;        // 2^53: larger JSON numbers are not exact
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;
constexpr std::size_t kMaxPortDigits = 5;
constexpr long kMaxPort = 65535;

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The dot is part of the suffix, so a host that merely ends in the same letters as the domain does
// not match, and at least one character must stand before it.
bool maker_host(const std::string& host) {
  const std::string domain = kMakerDomain;
  if (host == domain) return true;
  return host.size() > domain.size() + 1 && host.ends_with("." + domain);
}

std::optional<std::int64_t> whole_number(const nlohmann::json& v) {
  // Unsigned comes first because the JSON library also reports unsigned values as integers, and a
  // large one would not fit the signed type read below.
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kMaxWhole)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    const std::int64_t i = v.get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return i;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // A float passes when it has no fraction: 3.0 is read as 3, 3.5 is refused. The upper bound
    // also keeps the cast within range.
    if (!std::isfinite(d) || d < 0 || d > kMaxWhole || std::floor(d) != d) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> finite_number(const nlohmann::json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

// Each step can be undone, so different inputs give different outputs, while a change in a few
// input bits spreads over the whole word.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// The version in a dump's build tag: digits and single dots, 1..16 characters.
bool version_text(const std::string& v) {
  constexpr std::size_t kMaxVersion = 16;
  if (v.empty() || v.size() > kMaxVersion || v.front() == '.' || v.back() == '.') return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '.') {
      if (i > 0 && v[i - 1] == '.') return false;
    } else if (v[i] < '0' || v[i] > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string default_policy_url() { return std::string(kDefaultServerBase) + kPolicyPath; }
std::string default_upload_url() { return std::string(kDefaultServerBase) + kUploadPath; }

const char* gate_verdict_name(GateVerdict verdict) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point at
  // this switch when a verdict is added.
  switch (verdict) {
    case GateVerdict::armed: return "armed";
    case GateVerdict::no_consent: return "no_consent";
    case GateVerdict::poll_not_due: return "poll_not_due";
    case GateVerdict::no_config: return "no_config";
    case GateVerdict::build_too_old: return "build_too_old";
    case GateVerdict::metered: return "metered";
    case GateVerdict::week_quota: return "week_quota";
    case GateVerdict::month_cap: return "month_cap";
    case GateVerdict::roll_lost: return "roll_lost";
  }
  return "?";
}

bool url_allowed(const std::string& url, bool allow_local_http) {
  // Bytes above 0x7e fail whether char is signed or not: they are either negative or too large. A
  // backslash is refused because some URL parsers read it as "/", which would end the host
  // elsewhere.
  for (char c : url)
    if (c < 0x21 || c > 0x7e || c == '\\') return false;
  const std::string u = lower(url);
  bool https = false;
  std::size_t start = 0;
  if (u.starts_with("https://")) {
    https = true;
    start = 8;
  } else if (allow_local_http && u.starts_with("http://")) {
    start = 7;
  } else {
    return false;
  }
  const std::size_t end = u.find_first_of("/?#", start);
  const std::string authority = u.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // User info and bracketed IPv6 hosts are refused, which leaves at most a host and a port to
  // split at the first colon.
  if (authority.empty() || authority.find('@') != std::string::npos || authority.front() == '[') return false;
  std::string host = authority;
  std::optional<std::string> port;
  if (const std::size_t colon = authority.find(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // A second colon or an empty port fails the digit test. The length limit must come before
    // std::stol below, which throws when a number is out of range.
    if (!all_digits(*port) || port->size() > kMaxPortDigits) return false;
  }
  if (!https) {
    // Plain http is accepted for the loopback address alone, and only when the caller allowed it;
    // the name localhost does not pass.
    if (host != "127.0.0.1") return false;
    if (port) {
      const long p = std::stol(*port);
      if (p < 1 || p > kMaxPort) return false;
    }
    return true;
  }
  // The port is compared as text, so "0443" is refused although its value is the same.
  if (port && *port != "443") return false;
  if (host.empty() || (allow_local_http && host == "127.0.0.1")) return false;
  if (host.front() == '.' || host.back() == '.' || host.find("..") != std::string::npos) return false;
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  return maker_host(host);
}

std::string config_url(const std::string& override_url) {
  // The override is returned as written; lower case is used only inside the check.
  if (!override_url.empty() && url_allowed(override_url, true)) return override_url;
  return default_policy_url();
}

std::string upload_url(const std::string& override_url, const DumpPolicy& policy) {
  if (!override_url.empty() && url_allowed(override_url, true)) return override_url;
  // Local http is allowed for an override but not for a policy URL. The check is repeated here
  // because a DumpPolicy need not come from parse_dump_policy.
  if (!policy.url.empty() && url_allowed(policy.url, false)) return policy.url;
  return default_upload_url();
}

std::string file_base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Appends version, build and format from the fourth "_" field of the file name. For
// "a_b_c_v1.2b345f6.tqlx.gz" the tag is "v1.2b345f6" and the query "v=1.2&build=345&fmt=6". A name
// that does not fit returns the URL unchanged.
std::string upload_query(const std::string& url, const std::string& file_name) {
  constexpr std::string_view kEnding = ".tqlx.gz";
  constexpr std::size_t kMinName = 8;
  constexpr int kSkippedFields = 3;
  constexpr std::size_t kMinRest = 4;
  constexpr std::size_t kMaxBuildDigits = 9, kMaxFmtDigits = 4;
  std::string name = file_base_name(file_name);
  if (name.size() <= kMinName || !name.ends_with(kEnding)) return url;
  name.resize(name.size() - kEnding.size());
  std::size_t pos = 0;
  for (int i = 0; i < kSkippedFields; ++i) {
    const std::size_t u = name.find('_', pos);
    if (u == std::string::npos) return url;
    pos = u + 1;
  }
  const std::size_t tag_end = name.find('_', pos);
  const std::string tag = name.substr(pos, tag_end == std::string::npos ? std::string::npos : tag_end - pos);
  if (tag.empty()) return url;
  std::string version, rest = tag;
  bool has_version = false;
  if (tag.front() == 'v') {
    // A version holds only digits and dots, so the first "b" must end it. A tag without a version
    // starts directly with "b".
    const std::size_t b = tag.find('b');
    if (b == std::string::npos) return url;
    version = tag.substr(1, b - 1);
    if (!version_text(version)) return url;
    has_version = true;
    rest = tag.substr(b);
  }
  // The shortest accepted form is one digit each for build and format, such as "b1f2".
  if (rest.size() < kMinRest || rest.front() != 'b') return url;
  const std::size_t f = rest.find('f');
  if (f == std::string::npos) return url;
  const std::string build = rest.substr(1, f - 1), fmt = rest.substr(f + 1);
  if (!all_digits(build) || build.size() > kMaxBuildDigits || !all_digits(fmt) || fmt.size() > kMaxFmtDigits)
    return url;
  std::string query = (has_version ? "v=" + version + "&" : std::string()) + "build=" + build + "&fmt=" + fmt;
  const std::size_t hash = url.find('#');
  const std::size_t qmark = url.find('?');
  // A "?" after "#" belongs to the fragment and starts no query. The new part goes before the
  // fragment, since clients do not send fragments to the server.
  const bool has_query = qmark != std::string::npos && (hash == std::string::npos || qmark < hash);
  query = (has_query ? "&" : "?") + query;
  if (hash == std::string::npos) return url + query;
  return url.substr(0, hash) + query + url.substr(hash);
}

bool poll_due(std::optional<std::int64_t> last_poll_ms, std::int64_t now_ms) {
  if (!last_poll_ms) return true;
  const std::int64_t d = now_ms - *last_poll_ms;
  // A last poll slightly in the future still blocks: 30 h ahead gives d = -30 h, and polling waits
  // until 20 h after that time. At 49 h ahead the stored time is disregarded and a poll is due.
  return d >= kPollSpacing_ms || -d > kClockBackLimit_ms;
}

DumpPolicy parse_dump_policy(const std::string& text) {
  DumpPolicy p;
  // Set before the first return, so a policy that fails to parse still holds a usable upload URL.
  p.url = default_upload_url();
  // The policy comes from the network: its nesting is bounded like any outside document.
  JsonDocument parsed = read_json_document(text, JsonLimits{text.size(), kJsonMaxDepth});
  // Any failure of the reader ends up as a discarded value and is reported as bad_syntax.
  const nlohmann::json doc = parsed.ok() ? std::move(parsed.value) : nlohmann::json(nlohmann::json::value_t::discarded);
  if (doc.is_discarded()) {
    p.error = "bad_syntax";
    return p;
  }
  if (!doc.is_object()) {
    p.error = "no_section";
    return p;
  }
  const auto it = doc.find("meta_dump");
  if (it == doc.end() || !it->is_object()) {
    p.error = "no_meta_dump";
    return p;
  }
  const nlohmann::json& m = *it;
  bool good = true;
  // Only the first bad key is kept as the error, but reading goes on, so later valid fields are
  // still filled in.
  auto bad = [&](const char* key) {
    good = false;
    if (p.error.empty()) p.error = std::string("bad_") + key;
  };
  auto whole = [&](const char* key, std::int64_t& out) {
    const auto v = m.find(key);
    const auto n = v == m.end() ? std::nullopt : whole_number(*v);
    // A missing or unusable value leaves the field at its DumpPolicy default and clears good, so
    // the policy does not count as present.
    if (n) out = *n; else bad(key);
  };
  auto real = [&](const char* key, double& out) {
    const auto v = m.find(key);
    const auto n = v == m.end() ? std::nullopt : finite_number(*v);
    if (n) out = *n; else bad(key);
  };
  whole("min_build", p.min_build);
  real("p_per_day", p.p_per_day);
  whole("max_per_week", p.max_per_week);
  whole("pre_s", p.pre_s);
  whole("post_s", p.post_s);
  whole("max_dur_s", p.max_dur_s);
  real("wait_h", p.wait_h);
  whole("max_bytes", p.max_bytes);
  p.present = good;
  // The policy can lower the size limit but not raise it above the built-in maximum.
  p.max_bytes = std::min(p.max_bytes, kMaxDumpBytes);
  // The URL is optional and does not affect present. One that is refused, including a value that
  // is not a string, leaves the default in place and sets url_rejected.
  if (const auto u = m.find("url"); u != m.end()) {
    std::string value = u->is_string() ? u->get<std::string>() : std::string();
    const std::size_t a = value.find_first_not_of(" \t\r\n");
    const std::size_t b = value.find_last_not_of(" \t\r\n");
    value = a == std::string::npos ? std::string() : value.substr(a, b - a + 1);
    if (url_allowed(value, false)) p.url = value; else p.url_rejected = true;
  }
  return p;
}

nlohmann::json dump_policy_json(const DumpPolicy& p) {
  return {{"present", p.present},       {"min_build", p.min_build}, {"p_per_day", p.p_per_day},
          {"max_per_week", p.max_per_week}, {"pre_s", p.pre_s},   {"post_s", p.post_s},
          {"max_dur_s", p.max_dur_s},   {"wait_h", p.wait_h},       {"max_bytes", p.max_bytes},
          {"url", p.url},               {"url_rejected", p.url_rejected}};
}

int uploads_in_7d(const std::vector<std::int64_t>& times, std::int64_t now_ms) {
  int n = 0;
  // The bound is strict: an upload exactly seven days old no longer counts. Times later than
  // now_ms do count, for example after the clock was set back.
  for (std::int64_t t : times)
    if (t > now_ms - kWeek_ms) ++n;
  return n;
}

bool uploaded_within_30d(const std::vector<std::int64_t>& times, std::int64_t now_ms) {
  for (std::int64_t t : times)
    if (t > now_ms - kMonth_ms) return true;
  return false;
}

// The order decides which reason is reported when several apply. Force skips the poll spacing, the
// weekly quota and the roll; consent, a present policy, the minimum build, the metered check and
// the 30-day cap still hold.
GateVerdict dump_gate(const DumpGateInput& in) {
  if (!in.consent) return GateVerdict::no_consent;
  if (!in.force && in.last_poll_ms) {
    const std::int64_t d = in.now_ms - *in.last_poll_ms;
    // This is the exact opposite of the test in poll_due, so change both together.
    if (d < kPollSpacing_ms && -d <= kClockBackLimit_ms) return GateVerdict::poll_not_due;
  }
  if (!in.policy.present) return GateVerdict::no_config;
  if (in.build < in.policy.min_build) return GateVerdict::build_too_old;
  if (in.metered && !in.allows_large_transfers) return GateVerdict::metered;
  if (!in.force && uploads_in_7d(in.upload_times, in.now_ms) >= in.policy.max_per_week) return GateVerdict::week_quota;
  // One upload in the last 30 days is enough to stop here, even when the weekly quota has room
  // left.
  if (uploaded_within_30d(in.upload_times, in.now_ms)) return GateVerdict::month_cap;
  if (in.force) return GateVerdict::armed;
  // With a roll from daily_roll, which stays below 1, a p_per_day of 1 always passes and 0 never
  // does.
  return in.roll < in.policy.p_per_day ? GateVerdict::armed : GateVerdict::roll_lost;
}

std::int64_t utc_day(std::int64_t now_ms) {
  std::int64_t day = now_ms / kDay_ms;
  // Division truncates toward zero, so times before 1970 need one day less: -1 ms divides to 0 and
  // becomes day -1, while exactly -86400000 stays -1.
  if (now_ms % kDay_ms != 0 && now_ms < 0) --day;
  return day;
}

// The same install text and day give the same roll, so asking again on one day brings no new
// chance. A new day or another install gives an unrelated value.
double daily_roll(const std::string& install, std::int64_t day) {
  std::uint64_t h = kFnvOffset;
  for (unsigned char c : install) {
    h ^= c;
    h *= kFnvPrime;
  }
  std::uint64_t z = mix(static_cast<std::uint64_t>(day) + kGolden);
  z = mix((z ^ h) + kGolden);
  // The shift keeps 53 bits, which a double holds exactly. The largest result is (2^53 - 1) /
  // 2^53, so the range is 0 up to but not including 1.
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

}  // namespace lineest
