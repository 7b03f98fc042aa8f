/*
 * Turns readings that the calibration stages have already taken into values, yes-or-no decisions
 * and trace texts. Nothing here probes or keeps state between calls; order matters only where one
 * result feeds the next, as when the minimum and MAD of a baseline go into base_sigma and its
 * result into idle_test_line. Unknowns travel as marker values, such as "_" for no MAC, 0 for no
 * TTL and -1 for no estimate, and the functions that take them test for these before comparing or
 * printing. Changing a marker therefore means changing both ends.
 */
#include "lineest/deepcal/stage_parts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "lineest/analysis/interface_counters.h"
#include "lineest/analysis/robust_stats.h"
#include "lineest/probes/probe_primitives.h"

namespace lineest {
namespace {

constexpr std::size_t kMaxMacBytes = 8;
constexpr std::uint8_t kOperUp = 6;            // RFC 2863 operational state "up"
constexpr double kBusyBytes = 65536.0;        // more than 64 KiB in the busy window: someone is using the line
constexpr double kTtlReuseS = 900.0;          // a route's TTL stays valid for 15 minutes
constexpr int kFirstScanTtl = 2;              // TTL 1 is the host's own gateway
constexpr int kMinScanAnswers = 2;            // of 4 probes
constexpr double kP90 = 0.9;
constexpr double kIdleBarMads = 3.0;          // a baseline this far above the floor is not idle
constexpr double kBitsPerByte = 8.0;
constexpr double kBitsPerMbit = 1e6;
constexpr double kPercent = 100.0;
constexpr double kPriorMaxAgeS = 900.0;       // an older live observation no longer describes the user
constexpr int kPriorMinInformative = 3;

// Substrings of adapter descriptions that name a VPN or tunnel client.
constexpr std::array<const char*, 14> kVpnMarkers = {
    "VPN",    "WireGuard", "OpenVPN",  "TAP-Windows", "TAP-",      "TUN",      "WAN Miniport",
    "Tunnel", "ZeroTier",  "Tailscale", "Wintun",      "SoftEther", "Fortinet", "Cisco AnyConnect"};

std::string fmt(const char* format, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

double mbit(double Bps) { return Bps * kBitsPerByte / kBitsPerMbit; }

}  // namespace

std::string adapter_medium(const os::LinkInfo& link) {
  return os::iana_if_type(link) == os::kIfTypeIeee80211 ? "wifi" : "ethernet";
}

// Each byte is padded to two digits, so 0, 26, 43 becomes "00:1a:2b". The text is used as a key in
// distinct_adapters, where "_" has a meaning of its own.
std::string adapter_mac_text(const std::vector<std::uint8_t>& mac) {
  if (mac.empty()) return "_";
  std::string out;
  for (std::size_t i = 0; i < mac.size() && i < kMaxMacBytes; ++i) {
    if (i > 0) out += ":";
    out += fmt("%02x", mac[i]);
  }
  return out;
}

bool adapter_listed(const os::LinkInfo& link) {
  const int type = os::iana_if_type(link);
  return (type == os::kIfTypeEthernet || type == os::kIfTypeIeee80211) && link.operstate == kOperUp;
}

bool is_vpn_adapter(const std::string& description) {
  // The search is case-sensitive and matches anywhere in the text: "Acme VPN Adapter" hits, "acme
  // vpn" does not and is left to the filter-name test.
  for (const char* m : kVpnMarkers) {
    if (description.find(m) != std::string::npos) return true;
  }
  return is_filter_adapter_name(description);
}

bool is_vpn_link(const os::LinkInfo& link) {
  return link.virtual_kind == os::VirtualKind::wireguard || link.virtual_kind == os::VirtualKind::tun ||
         link.kind == "wireguard" || (link.kind == "tun" && !link.tun_is_tap) ||
         os::iana_if_type(link) == os::kIfTypePpp || link.kind == "ppp";
}

std::vector<AdapterRow> distinct_adapters(const std::vector<AdapterRow>& rows) {
  std::vector<AdapterRow> out;
  for (const auto& row : rows) {
    // Rows without an address cannot be told apart, so they are not merged with one another.
    if (row.mac == "_") {
      out.push_back(row);
      continue;
    }
    // A later default-route row overwrites the earlier one in place. Rows X and Y with one MAC, Y
    // holding the default route, leave Y at X's position.
    const auto it = std::find_if(out.begin(), out.end(), [&](const AdapterRow& d) { return d.mac == row.mac; });
    if (it == out.end()) {
      out.push_back(row);
    } else if (row.default_route && !it->default_route) {
      *it = row;
    }
  }
  return out;
}

// The limit itself is not busy: 131072 B/s over 0.5 s is exactly 65536 bytes and returns false.
bool line_busy_from(double rate_Bps, double window_s) { return rate_Bps >= 0 && rate_Bps * window_s > kBusyBytes; }

bool is_cgn_address(const std::string& ip) {
  const std::uint32_t be = ipv4_from_text(ip);
  return be != 0 && is_cgnat_address(be);
}

bool known_ttl_usable(int known_ttl, double known_ttl_t, double now_s) {
  // Written as !(x > 0) so that a NaN time is refused along with 0 and negative ones.
  if (known_ttl <= 0 || !(known_ttl_t > 0)) return false;
  const double age = now_s - known_ttl_t;
  // A negative age means the clock was set back since the TTL was stored; the entry is then not
  // reused.
  return age >= 0 && age < kTtlReuseS;
}

std::string scan_text(const std::vector<std::pair<int, int>>& scan) {
  std::string out;
  for (const auto& [ttl, answers] : scan) {
    if (!out.empty()) out += ",";
    out += std::to_string(ttl) + ":" + std::to_string(answers);
  }
  return out;
}

// Goes by list order, so the scan must be in ascending TTL for the nearest one to win.
// "2:1,3:3,4:4" gives 3, as a single answer at TTL 2 is too few.
int data_path_ttl(const std::vector<std::pair<int, int>>& scan) {
  for (const auto& [ttl, answers] : scan) {
    if (answers >= kMinScanAnswers) return ttl;
  }
  return 0;
}

std::vector<int> dp_ttl_list(int max_ttl) {
  std::vector<int> out;
  for (int t = kFirstScanTtl; t <= std::max(max_ttl, kFirstScanTtl); ++t) out.push_back(t);
  return out;
}

// Takes the samples by value because it sorts them. Without samples every field stays 0, and
// base_sigma then reports -1.
DpBaseline dp_baseline(std::vector<double> samples_ms) {
  DpBaseline b;
  if (samples_ms.empty()) return b;
  std::sort(samples_ms.begin(), samples_ms.end());
  const MedianMad mm = median_mad(samples_ms);
  b.n = static_cast<int>(samples_ms.size());
  b.min_ms = samples_ms.front();
  b.med_ms = mm.median;
  b.mad_ms = mm.mad;
  // Index of the 90th percentile in the sorted list: 10 samples give 9 x 0.9 = 8.1, so index 8; 6
  // samples give 4.5, which rounds to the even 4.
  const auto pos = static_cast<std::size_t>(std::nearbyint(static_cast<double>(b.n - 1) * kP90));  // ties to even
  b.p90_ms = samples_ms[std::min(pos, samples_ms.size() - 1)];
  return b;
}

// The inputs are checked first, so -1 (cannot tell) stays distinct from 0 (at or below the floor).
// With min 12, floor 9 and MAD 1 the result is 3.0, which idle_test_line already reports as not
// idle.
double base_sigma(double min_ms, double floor_ms, double mad_ms) {
  if (!(floor_ms > 0 && mad_ms > 0 && min_ms > 0)) return -1.0;
  if (min_ms <= floor_ms) return 0.0;
  return (min_ms - floor_ms) / mad_ms;
}

std::string idle_test_line(double floor_ms, double sigma) {
  if (!(floor_ms > 0)) return "";
  // Must come before the bar test, or the -1 marker would be printed as a distance in MADs.
  if (sigma < 0) return fmt("baseline vs seat minRTT floor %.1fms: no dispersion estimate", floor_ms);
  if (sigma >= kIdleBarMads) {
    return fmt("baseline vs seat minRTT floor %.1fms: %.1f MAD above -- NOT AN IDLE WINDOW (bar %.0f MAD); every "
               "excess-delay stage (CBS knee, FIFO Q) is referenced to this baseline",
               floor_ms, sigma, kIdleBarMads);
  }
  return fmt("baseline vs seat minRTT floor %.1fms: %.1f MAD above", floor_ms, sigma);
}

std::string rx_cbs_bound_line(double payload, int wire) {
  return fmt("bound payload<=%.0fB wire<=%.0fB (server-less echo ceiling; deeper depth needs a sender)", payload,
             static_cast<double>(wire));
}

// Dividing by the larger value makes the order of the two irrelevant and keeps the result below
// 100: 80 and 100 give 20.
double ballpark_disagree_pct(double k, double o) {
  if (!(k > 0 && o > 0)) return -1.0;
  return std::fabs(k - o) / std::max(k, o) * kPercent;
}

// Each estimate that is missing prints as "n/a" on its own, so one absent method does not hide the
// other. Rates come in as bytes per second: 12500000 prints as 100Mbit/s.
std::string tx_ball_line(double ktrain, const std::string& regime, double overflow, double disagree, double chosen) {
  const std::string k = ktrain > 0 ? fmt("%.0fMbit/s", mbit(ktrain)) : "n/a(no valid epoch)";
  const std::string o = overflow > 0 ? fmt("%.0fMbit/s", mbit(overflow)) : "n/a";
  const std::string d = disagree >= 0 ? fmt("%.0f%%", disagree) : "n/a";
  return fmt("ktrain=%s regime=%s overflow=%s disagree=%s chosen=%.0fMbit/s", k.c_str(),
             regime.empty() ? "unknown" : regime.c_str(), o.c_str(), d.c_str(), mbit(chosen));
}

// Needs three informative epochs and a last sighting under 900 s old; a sighting in the future is
// refused.
bool organic_prior_usable(const OrganicObs& obs, double now_s) {
  if (obs.informative_epochs < kPriorMinInformative || !(obs.last_t > 0)) return false;
  const double age = now_s - obs.last_t;
  return age >= 0 && age < kPriorMaxAgeS;
}

}  // namespace lineest
