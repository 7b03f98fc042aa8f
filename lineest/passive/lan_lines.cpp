/*
 * Builds the trace texts about the user's LAN rules and the connection census, and decides whether
 * foreign traffic is present. The two line classes remember what they last reported and return a
 * text only when the kind of situation changes, not when counts move. The foreign-traffic check
 * keeps no state itself: the caller passes the confirmation count of one check into the next.
 */
#include "lineest/passive/lan_lines.h"

#include <algorithm>
#include <cstdio>

#include "lineest/netenv/address_text.h"

namespace lineest {
namespace {

constexpr double kImplausible_Bps = 1.25e10;  // 100 Gbit/s
constexpr double kMinSample_s = 0.001;

}  // namespace

LanPolicyLines lan_policy_lines(const std::string& ignore_list, const std::string& veto_list, bool neighbour,
                                std::size_t address_count) {
  std::vector<std::string> rejected;
  const auto ignore = parse_lan_rule_list(ignore_list, &rejected, canonical_address_text);
  // Both parses collect into the same vector, so this size marks where the ignore-list entries end
  // and the veto-list entries begin.
  const std::size_t from_ignore = rejected.size();
  const auto veto = parse_lan_rule_list(veto_list, &rejected, canonical_address_text);
  LanPolicyLines out;
  out.policy = "LAN policy: " + std::to_string(ignore.size()) + " ignore rule(s), " + std::to_string(veto.size()) +
               " veto rule(s), neighbour axis " + (neighbour ? "on" : "off") + ", " + std::to_string(address_count) +
               " address(es) on the measured adapter";
  if (!rejected.empty()) {
    std::string list;
    for (std::size_t k = 0; k < rejected.size(); ++k) {
      if (k > 0) list += ", ";
      list += (k < from_ignore ? "ignore-list \"" : "veto-list \"") + rejected[k] + "\"";
    }
    out.list = "LAN list: " + std::to_string(rejected.size()) + " unusable entr" +
               (rejected.size() == 1 ? "y" : "ies") + " ignored (" + list +
               ") \xE2\x80\x94 expected IP, :port, IP:port or [v6]:port";
  }
  return out;
}

char lan_verdict_letter(const LanShare& share, int lan_flows) {
  switch (lan_share_verdict(share)) {
    case LanShareVerdict::below: return 'B';
    case LanShareVerdict::at_or_above: return 'A';
    // Without a usable share the flow count decides: P when LAN flows exist, u when there are
    // none.
    case LanShareVerdict::no_share: return lan_flows > 0 ? 'P' : 'u';
  }
  return 'u';
}

std::string lan_veto_text(const std::pair<LanShare, LanShare>& shares, int lan_flows, std::pair<char, char> src) {
  std::string t = "rx";
  t += lan_verdict_letter(shares.first, lan_flows);
  t += src.first;
  t += "/tx";
  t += lan_verdict_letter(shares.second, lan_flows);
  t += src.second;
  return t;
}

std::string ignored_flows_text(const LanShareCensus& c) {
  // The total is summed from the three parts printed after it, so the text adds up.
  return "; " + std::to_string(c.ignored_below_share + c.gateway_flows + c.ignored_by_rule) +
         " ignored (below-share " + std::to_string(c.ignored_below_share) + " / gateway " +
         std::to_string(c.gateway_flows) + " / policy " + std::to_string(c.ignored_by_rule) + ")";
}

std::optional<std::string> LanFlowsLine::next(const LanShareCensus& c, bool veto_active, bool census_ok) {
  const bool present = veto_active && c.lan > 0;
  const bool ignored = c.ignored > 0;
  const bool failed = !census_ok;
  // Only the yes/no states are compared: going from 2 to 5 LAN flows writes nothing. have_ lets
  // the first call through even when all states are false.
  if (have_ && present == present_ && ignored == ignored_ && failed == failed_) return std::nullopt;
  have_ = true;
  present_ = present;
  ignored_ = ignored;
  failed_ = failed;
  if (failed) {
    // A census that could not read every table says so: its counts are not "none".
    return "lan-flows: census failed (" + std::to_string(c.lan) + " seen in the tables read)" +
           ignored_flows_text(c);
  }
  // Tests the count and not the present state, which is also false with the veto off; flows seen
  // then are still reported, marked "(veto off)".
  if (c.lan == 0) return "lan-flows: none present" + ignored_flows_text(c);
  std::string t = "lan-flows: " + std::to_string(c.lan) + " present";
  if (c.vetoed_outside_lan > 0) t += " [" + std::to_string(c.vetoed_outside_lan) + " by your veto-list]";
  if (!veto_active) t += " (veto off)";
  return t + ignored_flows_text(c);
}

std::optional<std::string> RouteClassLine::next(const LanShareCensus& c) {
  const int g = c.via_gateway, o = c.via_other_router, l = c.on_link, u = c.unknown;
  // An empty census returns before the pattern is touched, so the same pattern coming back
  // afterwards is not written again.
  if (g == 0 && o == 0 && l == 0 && u == 0) return std::nullopt;
  // Counts of 3/0/2/0 give "g-l-", and 5/0/1/0 gives the same pattern, hence no new line.
  std::string pattern;
  pattern += g > 0 ? 'g' : '-';
  pattern += o > 0 ? 'o' : '-';
  pattern += l > 0 ? 'l' : '-';
  pattern += u > 0 ? 'u' : '-';
  if (pattern == pattern_) return std::nullopt;
  pattern_ = pattern;
  std::string t = "route class: route_cls=" + std::to_string(g) + "/" + std::to_string(o) + "/" + std::to_string(l) +
                  "/" + std::to_string(u);
  if (g == 0 && o + l + u > 0) {
    t += " \xE2\x80\x94 no peer routes via a default gateway of this seat, so every flow classes LAN and vetoable "
         "raises cannot proceed";
  }
  return t;
}

std::optional<double> sampled_foreign_rate(const IfCounters& a, const IfCounters& b, double elapsed_s) {
  if (!a.ok || !b.ok || !(elapsed_s > kMinSample_s)) return std::nullopt;
  // Unsigned 32-bit subtraction survives one counter wrap: from 4294967000 to 704 is 1000 octets,
  // or 2000 B/s over 0.5 s. The reads must be close enough together that no second wrap fits
  // between them.
  const double rx = static_cast<std::uint32_t>(b.in_octets - a.in_octets) / elapsed_s;
  const double tx = static_cast<std::uint32_t>(b.out_octets - a.out_octets) / elapsed_s;
  // One implausible direction discards the whole sample, since the maximum of the two would
  // otherwise report it.
  if (rx >= kImplausible_Bps || tx >= kImplausible_Bps) return std::nullopt;
  return std::max(rx, tx);
}

ForeignCheck foreign_traffic_verdict(const ForeignCheckInput& in) {
  ForeignCheck out;
  const double rate = in.rate_Bps.value_or(0.0);
  // A failed census (-1) counts as no flows here, which also resets the confirmations below.
  const int lan = std::max(0, in.lan_flows);
  out.by_rate = in.trigger_Bps > 0 && rate > in.trigger_Bps;
  // With 2 LAN flows and a low rate, checks entering with 0, 1 and 2 confirmations are busy and
  // leave with 1, 2 and 3; the next enters with 3 and is idle. A rate above the trigger, or no LAN
  // flows, starts the count again at 0.
  out.busy = out.by_rate || (lan > 0 && in.confirmations < kLanIdleConfirmations);
  out.confirmations = (out.by_rate || lan == 0) ? 0 : std::min(kLanIdleConfirmations, in.confirmations + 1);
  if (out.by_rate) {
    out.reason = "sustained foreign traffic (" + format_mbit(rate) + " over the " + format_mbit(in.trigger_Bps) +
                 " trigger)";
  } else if (out.busy) {
    out.reason = "LAN flow(s) present (" + std::to_string(lan) + "), confirming idle (" +
                 std::to_string(out.confirmations) + "/" + std::to_string(kLanIdleConfirmations) + ")";
  }
  return out;
}

}  // namespace lineest
