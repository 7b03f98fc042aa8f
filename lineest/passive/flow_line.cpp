/*
 * Renders one epoch's capture status, connection ledger and byte lane as text. A long key=value
 * line shows the actual counts, while a row separated by "|" reduces many of the same counters to
 * 0/1 flags so that it can be compared between epochs. Both builders take the same inputs, replace
 * a missing status or lane with an empty default object, and test the ledger pointer where they
 * use it, so they also work before a capture has a ledger. A third, shorter line covers the byte
 * lane alone and reuses the flow line's key names.
 */
#include "lineest/passive/flow_line.h"

#include <cstdio>

namespace lineest {
namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr const char* kBatchCapText = "32768k";  // the UDP batch store's 32 MiB cap
// The cpu= value is consumer_cpu times this, cut to a whole number: 0.0125 becomes 12.5 and prints
// as 12.
constexpr double kPerMille = 1000;
constexpr double kLagShareOfWindow = 0.15;       // a lane lag within 15 % of the window counts as caught up

// Use u for unsigned counters and i for values that may be negative. A -1 passed to u would
// convert to 18446744073709551615 instead of printing as -1.
std::string u(std::uint64_t v) { return std::to_string(v); }
std::string i(std::int64_t v) { return std::to_string(v); }
const char* flag(bool b) { return b ? "1" : "0"; }

std::string state_name(const EtwCaptureStatus& s) { return etw_capture_state_name(s.state); }

// Calls the given ByteLane member for direction 0 (rx) and 1 (tx) and joins the two texts with a
// space. With with_range false, -1 is passed in place of the coverage limits, because lowest and
// highest belong to the coverage figure and not to the other percentages.
std::string both(const ByteLane& lane, const ConnectionLedger* l, int (ByteLane::*fn)(const ConnectionLedger*, int) const,
                 bool with_range) {
  std::string t;
  for (int d = 0; d < 2; ++d) {
    const CoverageRange& r = lane.coverage(d);
    t += (d == 0 ? "rx" : " tx") +
         count_pair_text((lane.*fn)(l, d), with_range ? r.lowest : -1, with_range ? r.highest : -1);
  }
  return t;
}

// A basis of "-" on both sides shortens the text to ",-". As soon as one side has a basis, both
// sides are printed, followed by the lane's zero-window count.
std::string limiter_text(const ByteLane& lane, const FlowLimiterNames& n) {
  if (n.rx_basis == "-" && n.tx_basis == "-") return ",-";
  return ",rx:" + n.rx_limiter + "/" + n.rx_basis + ",tx:" + n.tx_limiter + "/" + n.tx_basis +
         ",z=" + u(lane.limits().zero_windows);
}

}  // namespace

std::string etw_flow_line(const FlowLineInputs& in) {
  // The defaults are static so that the references bound to them below stay valid for the whole
  // call. They are const and shared by later calls.
  static const EtwCaptureStatus kIdle{};
  static const ByteLane kNoLane{};
  const EtwCaptureStatus& s = in.status ? *in.status : kIdle;
  const ByteLane& lane = in.lane ? *in.lane : kNoLane;
  const ConnectionLedger* l = in.ledger;
  std::string t = "etw flow: " + state_name(s);
  t += " rundown=" + i(s.rundown_events) + " ev1300=v" + u(s.rundown_version) + " events=" + u(s.events);
  t += " dropped=" + u(s.flow_event_drops) + " udrop=" + u(s.udp_sample_drops) + " udec=" + u(s.udp_parse_failures);
  t += " uring=" + u(s.udp_batch_peak_bytes / kKiB) + "k/" + kBatchCapText;
  t += " lost=" + u(s.events_lost) + "/" + u(s.buffers_read);
  // Appears only after an error. The cast prints a negative code as its unsigned 32-bit value, so
  // -1 reads 4294967295; "?" stands in when no failed step was recorded.
  if (s.error != 0)
    t += " err=" + u(static_cast<std::uint32_t>(s.error)) + "@" + (s.failed_step ? *s.failed_step : std::string("?"));
  t += std::string(" bytes=") + (s.extended_keywords ? "on" : "off") + " kwchg=" + i(s.keyword_switches);
  t += " fast=" + i(s.layouts_learned) + "/" + i(s.layouts_failed);
  t += " fastcf=" + i(s.layouts_trusted) + "/" + i(s.layouts_disabled) + "/" + i(s.layouts_pending);
  t += " hotver=" + u(s.layout_versions) + " evps=" + i(static_cast<std::int64_t>(s.events_per_s));
  t += " cpu=" + i(static_cast<std::int64_t>(s.consumer_cpu * kPerMille));
  t += " byteovf=" + u(s.table_refusals) + " bseqr=" + u(s.seq_no_regressions) + " bood=" + u(s.time_regressions);
  t += " bseqf=" + u(l ? l->seq_no_breaks : 0) + " bretx=" + u(in.retransmits);
  // Without a ledger this prints the name of check value 0, the same fallback the diagnostic row
  // uses.
  t += std::string(" bwin=") + counter_check_name(l ? static_cast<int>(l->counter_check()) : 0);
  t += " bdir=" + covered_directions_text(l);
  t += std::string(" txtopup=") + (in.tx_topups_suppressed != 0 ? "suppressed" : "-") + "/" +
       i(in.tx_topups_suppressed);
  t += " txremeas=" + i(in.tx_remeasures);
  t += " defer=" + i(in.defer[0]) + "/" + i(in.defer[1]) + "/" + i(in.defer[2]) + "/" + i(in.defer[3]) + "/" +
       i(in.defer[4]);
  // Only bcov carries the lowest and highest coverage; bcap and bagg use the same helper without
  // the range.
  t += " bcov=" + both(lane, l, &ByteLane::byte_coverage, true);
  t += " bcap=" + both(lane, l, &ByteLane::payload_percent, false);
  t += " bagg=" + both(lane, l, &ByteLane::aggregate_percent, false);
  // Raw lag and window in milliseconds; the diagnostic row turns the same pair into a single
  // caught-up flag.
  t += " bcovq=" + slash_pair_text(lane.lane_lag_ms(), lane.window_ms());
  t += " bcovn=" + u(lane.coverage(0).count) + "/" + u(lane.coverage(1).count);
  t += std::string(" udpq=") + (l ? accounting_state_name(l->direction_state(0)) : "-") + "/" +
       (l ? accounting_state_name(l->direction_state(1)) : "-");
  t += " budec=" + u(l ? l->zero_byte_samples_total : 0) + " budrop=" + u(l ? l->unattributed_samples_total : 0);
  t += " bunmet=" + i(l ? l->lan_udp_flow_count() : 0) + "/" + i(l ? l->window_lan_udp_flows : 0);
  t += " bcls=rx" + lane.window_class_text(0) + " tx" + lane.window_class_text(1);
  std::string clsn;
  for (int d = 0; d < 2; ++d) {
    const WindowClassStats& w = lane.window_class(d);
    clsn += (d == 0 ? "rx" : " tx") + u(w.per_class[0]) + "/" + u(w.per_class[1]) + "/" + u(w.per_class[2]);
  }
  t += " bclsn=" + clsn;
  t += " bclsu=rx" + lane.reason_counts_text(0) + " tx" + lane.reason_counts_text(1);
  t += std::string(" bbound=") + (lane.baseline_stale() ? "unknown" : "known");
  t += std::string(" bkw=") + (in.keywords_switched_on ? "on" : "off") + "/" + i(in.keyword_switch_ons);
  t += " bclose=" + i(lane.windows_closed()) + " bhold=" + i(lane.windows_held());
  t += " bspanh=rx" + i(in.span_vetoes[0]) + " tx" + i(in.span_vetoes[1]);
  t += " phi=" + in.occupancy;
  t += " phih=rx" + i(in.occupancy_vetoes[0]) + " tx" + i(in.occupancy_vetoes[1]);
  t += " src=" + in.flow_source;
  // Without a ledger these keys are left out rather than printed as zero, so the line has no fixed
  // number of fields and must be read by key, not by position.
  if (l) {
    t += " brefused=" + i(l->counter_refusals) + " bfwd=" + u(lane.entries_forwarded());
    t += " bunattr=" + u(l->entries_unmatched) + " tabdrop=" + i(l->flows_refused);
    t += " bpretr=" + u(l->regressions) + " bpseqd=" + u(l->entry_seq_backwards);
    t += " bpunatt=" + u(l->final_entries_unmatched);
    // The minimum is printed only when at least one sample backs it. A minimum of 850 us from 12
    // samples with 3 live flows reads "850us/12/3".
    t += " srtt=" + (l->srtt_samples > 0 ? u(l->srtt_min) + "us/" + i(l->srtt_samples) + "/" + i(l->live_flow_count())
                                         : std::string("-"));
    // The first letter is the event1626 state: d for 1, c for 0, and ? for any other value,
    // including the -1 it starts with.
    t += std::string(" lim=") + (in.event1626 == 1 ? "d" : in.event1626 == 0 ? "c" : "?") + limiter_text(lane, in.limiters);
  }
  t += " route_gw=" + i(in.route_gateways) + " route_fail=" + i(in.route_failures);
  // The ledger block is split in two so that the route counts, which need no ledger, are still
  // printed between the halves.
  if (l) {
    const LanShareCensus empty;
    const LanShareCensus& lc = in.ledger_census ? *in.ledger_census : empty;
    const LanShareCensus& pc = in.poll_census ? *in.poll_census : empty;
    t += " tab_lan=" + i(lc.lan) + " tab_ign=" + i(lc.ignored) + " tab_unres=" + i(l->unresolved_flow_count());
    t += " tab_wanx=" + i(l->wan_unrouted_flow_count()) + " tab_lanr=" + i(l->lan_routed_flow_count());
    t += " tab_live=" + i(l->live_flow_count()) + " poll_lan=" + i(pc.lan) + " poll_ign=" + i(pc.ignored);
  }
  return t;
}

// Columns have no names, so their order is the format: adding, removing or moving one makes a new
// row differ from a stored one even when nothing in the capture changed. Put a steadily growing
// counter in as a flag, otherwise the row changes with every increment.
std::string epoch_diag_row(const FlowLineInputs& in) {
  static const EtwCaptureStatus kIdle{};
  static const ByteLane kNoLane{};
  const EtwCaptureStatus& s = in.status ? *in.status : kIdle;
  const ByteLane& lane = in.lane ? *in.lane : kNoLane;
  const ConnectionLedger* l = in.ledger;
  const LanShareCensus empty;
  const LanShareCensus& lc = in.ledger_census ? *in.ledger_census : empty;
  std::string r = state_name(s);
  // The separator goes in front of each value, so the state name that starts the row has none
  // before it.
  const auto col = [&r](const std::string& v) { r += "|" + v; };
  col(i(s.rundown_events));
  col(u(s.rundown_version));
  // -1 marks a missing ledger and keeps it distinct from a ledger that counted 0 flows. A ledger
  // without a census gives 0 here.
  col(l ? i(lc.lan) : "-1");
  col(l ? i(lc.ignored) : "-1");
  col(l ? i(l->unresolved_flow_count()) : "-1");
  col(l ? i(l->wan_unrouted_flow_count()) : "-1");
  col(l ? i(l->lan_routed_flow_count()) : "-1");
  col(i(in.route_gateways));
  col(i(in.route_failures));
  // These two loss counts enter with their full value, so any further loss changes the row, unlike
  // the counters below that are reduced to flags.
  col(u(s.flow_event_drops));
  col(u(s.events_lost));
  col(u(static_cast<std::uint32_t>(s.error)));
  col(flag(s.extended_keywords));
  col(u(static_cast<std::uint32_t>(s.keyword_switches)));
  col(u(static_cast<std::uint32_t>(s.layouts_learned)));
  col(u(static_cast<std::uint32_t>(s.layouts_failed)));
  col(u(static_cast<std::uint32_t>(s.layouts_trusted)));
  col(u(static_cast<std::uint32_t>(s.layouts_disabled)));
  col(u(static_cast<std::uint32_t>(s.layouts_pending)));
  col(u(s.layout_versions));
  col(u(s.table_refusals));
  // From here many counters shrink to "has it happened": going from 0 to 1 changes the row, going
  // from 1 to 50 does not.
  col(flag(s.seq_no_regressions > 0));
  col(flag(s.time_regressions > 0));
  // The null test comes first and protects the dereference; a missing ledger gives 0, the same as
  // a ledger with no breaks.
  col(flag(l && l->seq_no_breaks != 0));
  col(flag(in.retransmits > 0));
  col(flag(l && l->flows_refused > 0));
  col(flag(l && l->regressions != 0));
  col(flag(l && l->entry_seq_backwards != 0));
  col(flag(l && l->final_entries_unmatched != 0));
  col(flag(in.srtt_noted));
  col(i(in.event1626));
  col(flag(lane.aggregate_valid()));
  col(counter_check_name(l ? static_cast<int>(l->counter_check()) : 0));
  col(flag(lane.lan_udp_flags().first));
  col(flag(lane.lan_udp_flags().second));
  col(covered_directions_text(l));
  col(flag(in.tx_topups_suppressed > 0));
  col(flag(in.tx_remeasures > 0));
  // Only timed out, superseded and dropped deferrals count here. Stored and caught-up ones
  // (indexes 0 and 1) stay out, so ordinary deferring leaves the row as it was.
  col(flag(in.defer[2] > 0));
  col(flag(in.defer[3] > 0));
  col(flag(in.defer[4] > 0));
  col(flag(in.span_vetoes[0] > 0));
  col(flag(in.span_vetoes[1] > 0));
  col(in.duplex);
  col(flag(in.occupancy_estimated));
  col(flag(in.occupancy_vetoes[0] > 0));
  col(flag(in.occupancy_vetoes[1] > 0));
  // Lowest and highest share one column, joined by a comma instead of "|".
  col(i(lane.coverage(0).lowest));
  r += "," + i(lane.coverage(0).highest);
  col(i(lane.coverage(1).lowest));
  r += "," + i(lane.coverage(1).highest);
  const int lag = lane.lane_lag_ms(), win = lane.window_ms();
  // A negative lag or window means no verdict and gives -1. Otherwise a 1000 ms window allows
  // about 150 ms: a lag of 120 gives 1, a lag of 200 gives 0.
  col(lag < 0 || win < 0 ? "-1" : kLagShareOfWindow * win >= lag ? "1" : "0");
  col(class_flags_text(lane.window_class(0).mask));
  col(class_flags_text(lane.window_class(1).mask));
  // A 1 here corresponds to bbound=unknown in the flow line.
  col(flag(lane.baseline_stale()));
  col(flag(in.keywords_switched_on));
  col(in.flow_source);
  return r;
}

// Formats bclose, bcovq and bcls with the same calls as the flow line, so the values can be
// compared directly between the two; keep them in step when one changes.
std::string lan_window_line(const ByteLane& lane, int age_ms, const std::string& lan_veto) {
  return "lan window: bclose=" + std::to_string(lane.windows_closed()) +
         " bcovq=" + slash_pair_text(lane.lane_lag_ms(), lane.window_ms()) + " bage=" + std::to_string(age_ms) +
         " lanv=" + lan_veto + " bcls=rx" + lane.window_class_text(0) + " tx" + lane.window_class_text(1);
}

}  // namespace lineest
