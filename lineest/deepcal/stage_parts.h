// The pure decisions of the early deep-calibration stages (preflight, tau,
// dprtt, rx_cbs, tx_ball, organic): inputs in, a value or a trace text out, so
// each is tested from its edge cases without a line. The stages themselves
// (stage_*.cpp) do the probing and call these.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lineest/os/interfaces.h"
#include "lineest/passive/organic_obs.h"

namespace lineest {

// ---- preflight ----
struct AdapterRow {
  std::string descr;
  std::string medium;
  std::string mac;
  int link_mbit = 0;
  int ifindex = 0;
  bool default_route = false;
  bool is_shim = false;
};
// "wifi" for an 802.11 link, "ethernet" otherwise (Linux names no DOCSIS or DSL medium).
std::string adapter_medium(const os::LinkInfo& link);
// Lower-case hex bytes joined by ":" (at most 8); "_" without an address.
std::string adapter_mac_text(const std::vector<std::uint8_t>& mac);
// An up Ethernet or Wi-Fi link is listed.
bool adapter_listed(const os::LinkInfo& link);
// A VPN marker in the description, or a filter/capture adapter name.
bool is_vpn_adapter(const std::string& description);
// The link is a tunnel by its kind: WireGuard, tun (not tap) or PPP.
bool is_vpn_link(const os::LinkInfo& link);
// The rows counted once per MAC (a "_" MAC always counts), the default-route
// row winning over an earlier one with the same MAC; list order kept.
std::vector<AdapterRow> distinct_adapters(const std::vector<AdapterRow>& rows);
// rate x window above 64 KiB; a negative rate (unreadable) is not busy.
bool line_busy_from(double rate_Bps, double window_s);
// 100.64.0.0/10.
bool is_cgn_address(const std::string& ip);

// ---- tau / data-path TTL ----
// A TTL resolved on this route less than 900 s ago (and not in the future).
bool known_ttl_usable(int known_ttl, double known_ttl_t, double now_s);

// ---- dprtt ----
// "2:1,3:3,4:4"
std::string scan_text(const std::vector<std::pair<int, int>>& scan);
// The first TTL with at least 2 of 4 answers; 0 when none.
int data_path_ttl(const std::vector<std::pair<int, int>>& scan);
// TTLs 2 .. max(max_ttl, 2).
std::vector<int> dp_ttl_list(int max_ttl);
struct DpBaseline {
  double min_ms = 0;
  double med_ms = 0;
  double mad_ms = 0;
  double p90_ms = 0;
  int n = 0;
};
DpBaseline dp_baseline(std::vector<double> samples_ms);
// (min - floor) / MAD; 0 when min <= floor; -1 without floor, MAD or min.
double base_sigma(double min_ms, double floor_ms, double mad_ms);
// The idle-test line (empty when the floor is unknown).
std::string idle_test_line(double floor_ms, double sigma);

// ---- rx_cbs ----
std::string rx_cbs_bound_line(double payload, int wire);

// ---- tx_ball ----
// |k - o| / max(k, o) x 100; -1 unless both are above 0.
double ballpark_disagree_pct(double ktrain_Bps, double overflow_Bps);
std::string tx_ball_line(double ktrain_Bps, const std::string& regime, double overflow_Bps, double disagree_pct,
                         double chosen_Bps);

// ---- organic ----
// A prior observation of the estimator may stand in for the window.
bool organic_prior_usable(const OrganicObs& obs, double now_s);

}  // namespace lineest
