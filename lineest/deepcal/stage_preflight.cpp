// Preflight: where the run takes place, before anything is measured. The host,
// the up Ethernet and Wi-Fi adapters, the gateway, and four flags about the
// path: busy at the start (more than 64 KiB in 0.5 s), carrier NAT on the first
// hops (a 100.64/10 responder), a VPN or tunnel carrying the traffic (by the
// adapter's description, the link kind of the default route's link, or a
// default or split-default route through a tunnel link), and an IPv6 route
// beside a carrier NAT (likely DS-Lite). Without a default route the run ends.
#include <sys/socket.h>

#include <cstdio>

#include "lineest/deepcal/stage_parts.h"
#include "lineest/deepcal/stages.h"
#include "lineest/netenv/os_facts.h"
#include "lineest/os/interfaces.h"
#include "lineest/os/rtnl_tables.h"
#include "lineest/os/udp6_route.h"
#include "lineest/probes/probe_primitives.h"

namespace lineest {
namespace {

constexpr double kBusyWindowS = 0.5;
constexpr int kSweepTimeoutMs = 600;
constexpr int kSweepPayloadBytes = 32;
constexpr double kSweepCooldownS = 1.0;  // lets the hops' Time-Exceeded allowance refill
constexpr int kFreeTtl = 2;              // sweeps that stop at TTL 2 need no cool-down
constexpr std::uint8_t kSplitDefaultPrefix = 1;  // 0.0.0.0/1 + 128.0.0.0/1 of VPN clients
// A well-known resolver's IPv6 address: only a route to it is looked up, nothing is sent.
constexpr const char* kDsliteProbeV6 = "2606:4700:4700::1111";
constexpr std::uint16_t kDnsPort = 53;
constexpr int kStageCount = 15;

const char* bool_text(bool b) { return b ? "true" : "false"; }
const char* yes_no(bool b) { return b ? "yes" : "no"; }

std::string fmt(const char* format, auto... args) {
  char buf[768];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

struct TtlSweep {
  bool cgn = false;
  std::vector<std::string> hops;  // empty text: no answer at that TTL
};

TtlSweep ttl_sweep(DeepCalContext& ctx, const std::string& target, int max_ttl) {
  TtlSweep s;
  const std::uint32_t target_be = ipv4_from_text(target);
  int last = 0;
  for (int ttl = 1; ttl <= max_ttl; ++ttl) {
    last = ttl;
    const IcmpEchoResult r = icmp_echo(target, ttl, kSweepTimeoutMs, kSweepPayloadBytes);
    if (!r.ok || r.responder == 0) {
      s.hops.emplace_back();
      continue;
    }
    if (is_cgnat_address(r.responder)) s.cgn = true;
    s.hops.push_back(ipv4_to_text(r.responder));
    if (r.status == kIpSuccess && r.responder == target_be) break;
  }
  ctx.sleep_s(te_cooldown_s(0, last, kSweepCooldownS, kFreeTtl));
  return s;
}

// Tunnel links that carry a default or split-default IPv4 route.
bool vpn_by_routes(const std::vector<os::LinkInfo>& links) {
  const auto routes = os::dump_routes(AF_INET);
  if (!routes.ok()) return false;
  for (const auto& r : routes.value) {
    if (r.dst_prefix_len > kSplitDefaultPrefix) continue;
    for (const auto& l : links) {
      if (static_cast<std::uint32_t>(l.index) == r.ifindex && is_vpn_link(l)) return true;
    }
  }
  return false;
}

}  // namespace

StageResult stage_preflight(DeepCalContext& ctx) {
  nlohmann::json& report = ctx.report;
  // 1. host
  const OsFacts os = read_os_facts();
  const std::string build = fmt("%u.%u.%u", os.major, os.minor, os.build);
  report["host"]["os_build"] = build;
  report["host"]["locale"] = os.locale;
  report["host"]["elevated"] = os.elevated;
  ctx.emit(fmt("os=%s locale=%s elevated=%s", build.c_str(), os.locale.c_str(), bool_text(os.elevated)));

  // 2-3. adapters
  std::vector<os::LinkInfo> links;
  if (os::list_links(links) != 0) links.clear();
  std::vector<AdapterRow> rows;
  for (const auto& l : links) {
    if (l.index == ctx.ifindex) {
      if (is_vpn_link(l)) ctx.vpn = true;
    }
    if (!adapter_listed(l)) continue;
    const std::string descr = l.description.empty() ? l.name : l.description;
    const std::string mac = adapter_mac_text(l.mac);
    bool seen = false;
    for (const auto& r : rows) seen = seen || (r.mac == mac && r.descr == descr);
    if (seen) continue;
    AdapterRow row;
    row.descr = descr;
    row.medium = adapter_medium(l);
    row.mac = mac;
    row.link_mbit = l.speed_mbps ? static_cast<int>(*l.speed_mbps) : 0;
    row.ifindex = l.index;
    row.default_route = l.index == ctx.ifindex;
    row.is_shim = is_filter_adapter_name(descr);
    if (row.default_route) {
      ctx.wifi = row.medium == "wifi";
      ctx.vpn = ctx.vpn || is_vpn_adapter(descr);
      ctx.link_mbit = row.link_mbit;
    }
    rows.push_back(row);
  }
  if (vpn_by_routes(links)) ctx.vpn = true;
  nlohmann::json adapters = nlohmann::json::array();
  for (const auto& r : rows) {
    adapters.push_back({{"descr", r.descr}, {"medium", r.medium}, {"mac", r.mac}, {"link_mbit", r.link_mbit},
                        {"default_route", r.default_route}, {"is_shim", r.is_shim}, {"ifindex", r.ifindex}});
  }
  report["adapters"] = adapters;
  // 4. distinct adapters
  const auto distinct = distinct_adapters(rows);
  ctx.emit(fmt("adapters=%d distinct (%d rows incl. filter modules; full list in report)",
               static_cast<int>(distinct.size()), static_cast<int>(rows.size())));
  for (const auto& r : distinct) {
    ctx.emit(fmt("adapter \"%s\" medium=%s mac=%s link=%dMbit/s route=%s shim=%s", r.descr.c_str(),
                 r.medium.c_str(), r.mac.c_str(), r.link_mbit, yes_no(r.default_route), yes_no(r.is_shim)));
  }
  // 5. gateway
  const std::string& gw = ctx.identity.gateway_ip;
  report["gateway"] = {{"ip", gw.empty() ? nlohmann::json(nullptr) : nlohmann::json(gw)},
                       {"mac", ctx.identity.line}};
  ctx.emit(fmt("gateway ip=%s mac=%s", gw.empty() ? "None" : gw.c_str(), ctx.identity.line.c_str()));
  // 6. no route: the run cannot measure anything
  if (ctx.ifindex == 0 || gw.empty()) return stage_failed("no default-route interface", {{"fatal", true}});
  // 7. flags
  ctx.busy_at_start = line_busy_from(ambient_rate(ctx.system, ctx.ifindex, kBusyWindowS), kBusyWindowS);
  report["flags"]["busy_at_start"] = ctx.busy_at_start;
  const TtlSweep sweep = ttl_sweep(ctx, ctx.options.probe_host, ctx.options.max_ttl);
  ctx.cgn = sweep.cgn;
  const bool v6 = os::udp6_connect_succeeds(kDsliteProbeV6, kDnsPort);
  ctx.ipv6_dslite_hint = v6 && ctx.cgn;
  report["flags"]["cgn"] = ctx.cgn;
  report["flags"]["vpn"] = ctx.vpn;
  report["flags"]["ipv6_dslite_hint"] = ctx.ipv6_dslite_hint;
  ctx.emit(fmt("flags cgn=%s vpn=%s ipv6_dslite=%s busy=%s", bool_text(ctx.cgn), bool_text(ctx.vpn),
               bool_text(ctx.ipv6_dslite_hint), bool_text(ctx.busy_at_start)));
  // 8. budget
  ctx.emit(fmt("budget cap=%.1fMB est=2-4min stages=%d", ctx.options.budget_mb, kStageCount));
  // 9-10.
  nlohmann::json cgn_hops = nlohmann::json::array();
  for (const auto& h : sweep.hops) cgn_hops.push_back(h.empty() ? nlohmann::json(nullptr) : nlohmann::json(h));
  return stage_ok({{"adapters", report["adapters"]},
                   {"gateway", report["gateway"]},
                   {"flags", report["flags"]},
                   {"cgn_hops", cgn_hops}});
}

}  // namespace lineest
