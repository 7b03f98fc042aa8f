// The echo-burst stages: the reply of a large ICMP echo arrives as a burst of
// IP fragments, timed on the interface's receive counters in a busy poll.
//   burstpass: the cold burst-pass rate (BurstPass, five-value history) merged
//              from the fingerprint stage and topped up with bursts of its own
//   uburst:    ten smaller echoes (3-10 KB); rate = bytes after the first
//              counter increment / time from the first to the last increment,
//              refused above the link's own rate (the counter batched both ends)
// Every burst waits for a quiet line; each echo counts against the run's echo
// budget. The rates describe a short burst from idle, not the sustained line.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "lineest/decisions/shaping_verdict.h"
#include "lineest/deepcal/echo_bursts.h"
#include "lineest/deepcal/stage_table.h"
#include "lineest/deepcal/stages.h"
#include "lineest/os/burst_sockets.h"
#include "lineest/probes/burst_pass.h"
#include "lineest/probes/nic_fingerprint_probe.h"

namespace lineest {
namespace {

constexpr double kQuietMaxWaitBurstpassS = 8.0;
constexpr double kQuietMaxWaitUburstS = 3.0;
constexpr double kQuietWindowMs = 120;
constexpr std::uint32_t kQuietMaxOctets = 8000;
constexpr std::uint32_t kQuietMaxPkts = 8;
constexpr int kEchoTimeoutMs = 1500;
constexpr int kHistoryValues = 5;
constexpr int kAttemptsPerValue = 3;
constexpr int kReflectorRunBudget = 90;       // echoes a run may send; three per top-up pass
constexpr int kUburstEchoLimit = 100;
constexpr int kUburstBursts = 10;
constexpr std::int32_t kUburstPayloads[] = {3072, 5120, 7168, 10240};
constexpr double kIcmpHeader = 8;
constexpr double kFragmentUnit = 1480;
constexpr double kFrameOverhead = 34;         // Ethernet + IPv4 headers per fragment
constexpr double kMaxBurstSpanS = 0.025;
constexpr double kFrameGapBytes = 24;         // preamble + inter-frame gap beside the frame
// Turns bytes per second into Mbit/s for the log lines: 12,500,000 prints as 100. The bps fields
// in the JSON stay in bytes per second.
constexpr double kMbit = 8.0 / 1e6;
constexpr double kUsPerS = 1e6;

// Text beyond 383 characters is cut off. Strings must be passed through c_str(), because the
// arguments go straight to snprintf.
std::string fmt(const char* format, auto... args) {
  char buf[384];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

}  // namespace

double link_rate_cap(double link_mbit, double frame_wire) {
  // The negated test also catches NaN. stage_uburst reads the returned 0 as "no cap" and then
  // accepts every rate.
  if (!(link_mbit > 0)) return 0;
  double cap = link_mbit * 1e6 / 8;
  if (frame_wire > 0) cap *= (frame_wire + kFrameGapBytes) / frame_wire;
  return cap;
}

// The tick that reaches the target is kept whole, so the sum may overshoot. With octets 1514,
// 3028, 1514 and a target of 4000, the first two ticks stay (4542) and the third, which came after
// the expected burst, is dropped. If the target is not reached, every tick is returned.
std::vector<EchoCounterTick> ticks_until_bytes(const std::vector<EchoCounterTick>& ticks, double target) {
  if (!(target > 0)) return ticks;
  std::vector<EchoCounterTick> out;
  double sum = 0;
  for (const auto& t : ticks) {
    out.push_back(t);
    sum += static_cast<double>(t.d_octets);
    if (sum >= target) break;
  }
  return out;
}

// The bytes of the first increment are left out because they arrived before its timestamp, where
// the span starts. Three increments of 1514 bytes at 0, 12 and 24 us give 3028 bytes over 24 us,
// about 126 million bytes per second. Counting all three would overstate the rate by half.
MicroBurstRate burst_rate_from_ticks(const std::vector<EchoCounterTick>& ticks, const std::string& counter,
                                     double frame_wire) {
  MicroBurstRate r;
  const bool packet_mode = counter == "packet" && frame_wire > 0;
  std::vector<const EchoCounterTick*> incs;
  for (const auto& t : ticks) {
    // Only ticks on which the chosen counter moved count. A tick where just the other counter
    // advanced must not stretch the span.
    if ((packet_mode ? t.d_pkts : t.d_octets) > 0) incs.push_back(&t);
  }
  // One increment has no span to divide by, so the result keeps ok = false. The check on span
  // below does the same for two increments with equal timestamps.
  if (incs.size() < 2) return r;
  const double span = incs.back()->t_s - incs.front()->t_s;
  if (!(span > 0)) return r;
  double sum = 0;
  for (std::size_t i = 1; i < incs.size(); ++i) {
    sum += packet_mode ? static_cast<double>(incs[i]->d_pkts) * frame_wire : static_cast<double>(incs[i]->d_octets);
  }
  r.rate_bps = sum / span;
  r.span_us = span * kUsPerS;
  r.incs = static_cast<int>(incs.size());
  r.ok = true;
  return r;
}

// Each burst that is tried ends in exactly one of four outcomes: valid, gated by a busy line,
// gated by the link rate, or failed. The stop message adds up the four counts to tell how many
// bursts were done, so a new outcome needs a place in that sum.
StageResult stage_uburst(DeepCalContext& ctx) {
  const NicFp& fp = ctx.nic_fp;
  if (fp.version < 2 || (!is_known_law_name(fp.pkt_law.klass) && !is_known_law_name(fp.byte_law.klass))) {
    return stage_skipped("no NIC fingerprint (stage nicfp abstained)");
  }
  // Packet mode needs a frame size to turn packets into bytes; without one the byte counter is
  // used even if the packet counter is the finer.
  const std::string counter = fp.finest_counter == "packet" && fp.frame_wire > 0 ? "packet" : "byte";
  const int link_mbit = static_cast<int>(ctx.link_mbit);
  const double cap = link_rate_cap(link_mbit, fp.frame_wire);
  const FingerprintIo io = interface_fingerprint_io(ctx.ifindex);
  RxCounterRead probe_read;
  // One read up front shows that the counters can be read before any echo is sent; the value
  // itself is not used.
  if (!io.read(probe_read)) return stage_skipped("GetIfEntry failed");
  std::uint32_t dest = 0;
  if (!os::parse_ipv4(ctx.options.probe_host, dest)) return stage_failed("bad host");

  std::vector<double> valid;
  int n_gated = 0, n_link_gated = 0, n_fail = 0;
  std::string stop;
  nlohmann::json bursts = nlohmann::json::array();
  for (int i = 1; i <= kUburstBursts; ++i) {
    // The stop checks run before each burst, and the first that holds names the reason. Stopping
    // is not a failure in itself: bursts already measured still go into the median.
    if (ctx.cancelled()) { stop = "cancelled"; break; }
    if (ctx.cap_b - (ctx.spent_tx_b + ctx.spent_rx_b) <= 0) { stop = "budget exhausted"; break; }
    if (ctx.deadline_passed()) { stop = "stage time limit"; break; }
    // echo_count is shared with burstpass, whose own passes do not take it beyond 90. The limit of
    // 100 therefore leaves room for the ten bursts here if nothing else has drawn on the count.
    if (ctx.echo_count >= kUburstEchoLimit) { stop = "reflector budget"; break; }
    // The sizes rotate, so over ten bursts 3072 and 5120 are sent three times, 7168 and 10240
    // twice. The 4 must match the length of kUburstPayloads.
    const std::int32_t payload = kUburstPayloads[(i - 1) % 4];
    // A gated burst uses up its turn but sends nothing, so it does not touch the echo budget.
    if (!wait_quiet_line(io, kQuietMaxWaitUburstS, kQuietWindowMs, kQuietMaxOctets, kQuietMaxPkts)) {
      ++n_gated;
      ctx.emit(fmt("burst %d/%d payload=%dB gated (line busy)", i, kUburstBursts, payload));
      continue;
    }
    // Counted before the send, so an echo that gets no reply still uses budget.
    ctx.echo_count += 1;
    // Rounded up, since a partly filled last fragment still carries its own headers. A payload of
    // 3072 gives 3080 / 1480, so 3 fragments, and 34 * 3 + 3080 = 3182 expected octets.
    const double fragments = std::ceil((payload + kIcmpHeader) / kFragmentUnit);
    const double expected = kFrameOverhead * fragments + payload + kIcmpHeader;
    std::vector<EchoCounterTick> ticks;
    const std::vector<std::uint8_t> body(static_cast<std::size_t>(payload), 0xA5);
    if (!echo_burst_with_counter_watch(io, dest, body, 0, ticks, kEchoTimeoutMs) || ticks.empty()) {
      ++n_fail;
      ctx.emit(fmt("burst %d/%d payload=%dB no-rate (echo failed)", i, kUburstBursts, payload));
      continue;
    }
    // Trimming comes before both the packet count and the rate, so packets that arrive after the
    // echo reply is complete lengthen neither.
    ticks = ticks_until_bytes(ticks, expected);
    long long k = 0;
    for (const auto& t : ticks) k += t.d_pkts;
    const MicroBurstRate r = burst_rate_from_ticks(ticks, counter, fp.frame_wire);
    if (!r.ok) {
      ++n_fail;
      ctx.emit(fmt("burst %d/%d payload=%dB k=%lld no-rate (single flush; counter cannot resolve)", i, kUburstBursts,
                   payload, k));
      continue;
    }
    nlohmann::json entry = {{"payload_b", payload}, {"k", k}, {"rate_bps", r.rate_bps}, {"span_us", r.span_us},
                            {"incs", r.incs}};
    // A cap of 0 means the link speed is unknown and turns this test off. A rate above the cap is
    // still listed in the JSON, flagged link_gated, but stays out of the median.
    if (cap <= 0 || r.rate_bps <= cap) {
      valid.push_back(r.rate_bps);
      bursts.push_back(entry);
      ctx.emit(fmt("burst %d/%d payload=%dB k=%lld rate=%.0fMbit/s span=%.0fus incs=%d counter=%s", i, kUburstBursts,
                   payload, k, r.rate_bps * kMbit, r.span_us, r.incs, counter.c_str()));
    } else {
      ++n_link_gated;
      entry["link_gated"] = true;
      bursts.push_back(entry);
      ctx.emit(fmt("burst %d/%d payload=%dB k=%lld rate=%.0fMbit/s span=%.0fus incs=%d link-gated (cap %.0fMbit/s "
                   "from a %dMbit/s link; the counter batched both span endpoints)",
                   i, kUburstBursts, payload, k, r.rate_bps * kMbit, r.span_us, r.incs, cap * kMbit, link_mbit));
    }
  }
  const int n_valid = static_cast<int>(valid.size());
  if (!stop.empty()) {
    ctx.emit(fmt("stopped at %d/%d (%s)", n_valid + n_gated + n_link_gated + n_fail, kUburstBursts, stop.c_str()));
  }
  // Built before the check for an empty list so that a failed stage also reports its counts and
  // the refused bursts.
  nlohmann::json data = {{"counter", counter}, {"frame_wire", fp.frame_wire}, {"bursts", bursts},
                         {"n_valid", n_valid},  {"n_gated", n_gated},         {"n_link_gated", n_link_gated},
                         {"n_fail", n_fail},    {"link_mbit", link_mbit},     {"link_cap_bps", cap},
                         {"stop", stop}};
  if (valid.empty()) {
    return stage_failed(fmt("no valid micro-burst rate (n_gated=%d n_link_gated=%d n_fail=%d)", n_gated,
                            n_link_gated, n_fail),
                        std::move(data));
  }
  // The spread is the median distance from the median, which one odd burst hardly moves. Rates of
  // 100, 110 and 150 give a median of 110, distances 10, 0 and 40, and a MAD of 10. A single valid
  // burst gives 0, which says nothing about its precision.
  const double med = sample_median(valid);
  std::vector<double> dev;
  for (double v : valid) dev.push_back(std::fabs(v - med));
  const double mad = sample_median(dev);
  data["median_bps"] = med;
  data["mad_bps"] = mad;
  ctx.emit(fmt("median=%.0fMbit/s mad=%.0fMbit/s n_valid=%d n_gated=%d n_link_gated=%d n_fail=%d counter=%s "
               "link=%dMbit/s",
               med * kMbit, mad * kMbit, n_valid, n_gated, n_link_gated, n_fail, counter.c_str(), link_mbit));
  return stage_ok(std::move(data));
}

// A record with a rate but no list counts as one value, so the top-up asks for four more rather
// than five.
std::vector<double> burst_pass_history(const BurstPass& bp) {
  if (!bp.hist.empty()) return bp.hist;
  if (bp.bps > 0) return {bp.bps};
  return {};
}

nlohmann::json burst_pass_json(const BurstPass& bp) {
  return {{"bps", bp.bps}, {"lo_bps", bp.lo_bps}, {"hi_bps", bp.hi_bps}, {"probe_bytes", bp.probe_bytes},
          {"t", bp.t},     {"hist", bp.hist}};
}

// The list is taken by value, so sorting it leaves the caller's order alone. The match is the
// first by name, not the fastest: for a burst rate of 50, rx_hwm at 60 is returned ahead of
// tx_stored at 80.
std::optional<std::pair<std::string, double>> reference_clamp_check(
    const std::string& klass, double bps, std::vector<std::pair<std::string, double>> references) {
  if (klass != "tolerant" || !(bps > 0)) return std::nullopt;
  std::sort(references.begin(), references.end());
  for (const auto& r : references) {
    if (r.second > 0 && r.second >= bps) return r;
  }
  return std::nullopt;
}

StageResult stage_burstpass(DeepCalContext& ctx) {
  const NicLaw& law = ctx.nic_fp.byte_law;
  const bool law_known = is_known_law_name(law.klass);
  LineRecord& rec = ctx.line_record();
  // Work happens on a copy. The line record changes only after a usable rate is confirmed, so the
  // early exits leave the stored value as it was.
  BurstPass bp = rec.burst_pass;
  if (ctx.fp_burst_pass.bps > 0) bp = merge_burst_pass(bp, ctx.fp_burst_pass);
  // A rate that is already known is enough to go on without a byte law; only the top-up needs the
  // law, because it turns ticks into a rate.
  if (bp.bps <= 0 && !law_known) return stage_skipped("no cold-burst rate derivable (byte law unknown)");

  int added = 0;
  std::string stop;
  if (!law_known) {
    if (burst_pass_history(bp).size() < static_cast<std::size_t>(kHistoryValues)) stop = "byte law unknown";
  } else {
    int missing = kHistoryValues - static_cast<int>(burst_pass_history(bp).size());
    const int payload = static_cast<int>(ctx.nic_fp.probe_payload);
    const double unit = ctx.nic_fp.frag_unit_b;
    const FingerprintIo io = interface_fingerprint_io(ctx.ifindex);
    std::uint32_t dest = 0;
    RxCounterRead first;
    if (missing < 1) {
      // nothing to do
    } else if (payload == 0 || unit <= 0) {
      stop = "no reflectable payload (nicfp abstained)";
    } else if (!io.read(first)) {
      stop = "GetIfEntry failed";
    } else if (!os::parse_ipv4(ctx.options.probe_host, dest)) {
      stop = "bad host";
    } else {
      // The trial filter below needs both numbers. With a payload of 14792 and a unit of 1480,
      // there are 14800 / 1480 = 10 fragments and 14800 + 340 = 15140 expected octets.
      const double fragments = std::nearbyint((payload + kIcmpHeader) / unit);
      const double expected = payload + kIcmpHeader + kFrameOverhead * fragments;
      const std::vector<std::uint8_t> body(static_cast<std::size_t>(payload), 0xA5);
      // Each pass makes at most one history value out of up to three trials.
      while (missing > 0) {
        if (ctx.cancelled()) { stop = "cancelled"; break; }
        if (ctx.cap_b - (ctx.spent_tx_b + ctx.spent_rx_b) <= 0) { stop = "budget exhausted"; break; }
        if (ctx.deadline_passed()) { stop = "stage time limit"; break; }
        // A pass starts only if all its attempts fit: at 87 echoes sent it may still run, at 88 it
        // may not.
        if (kReflectorRunBudget - ctx.echo_count < kAttemptsPerValue) { stop = "reflector budget"; break; }
        std::vector<TickBurst> trials;
        for (int a = 0; a < kAttemptsPerValue; ++a) {
          // A busy line costs the attempt but no echo, so a pass can end with fewer than three
          // trials or none.
          if (!wait_quiet_line(io, kQuietMaxWaitBurstpassS, kQuietWindowMs, kQuietMaxOctets, kQuietMaxPkts)) continue;
          ctx.echo_count += 1;
          std::vector<EchoCounterTick> ticks;
          if (!echo_burst_with_counter_watch(io, dest, body, static_cast<std::int64_t>(fragments), ticks,
                                             kEchoTimeoutMs) ||
              ticks.empty()) {
            continue;
          }
          double pk = 0, oc = 0;
          for (const auto& t : ticks) pk += static_cast<double>(t.d_pkts), oc += static_cast<double>(t.d_octets);
          // Rejects bursts that mixed with other traffic or lost fragments. The packet count must
          // match exactly, while octets may run 8 under and 8 per fragment plus 16 over: for 10
          // fragments and 15140 expected, 15132 to 15236 passes.
          if (pk != fragments || oc < expected - 8 || oc > expected + (fragments + 2) * 8) continue;
          if (ticks.back().t_s - ticks.front().t_s > kMaxBurstSpanS) continue;
          TickBurst trial;
          for (std::size_t i = 0; i < ticks.size(); ++i) {
            TickRow row;
            row.d_octets = ticks[i].d_octets;
            row.d_pkts = ticks[i].d_pkts;
            // The first tick has no predecessor, so its dt is marked absent and the 0 must not be
            // read as a measured gap.
            row.has_dt = i > 0;
            row.dt_us = i > 0 ? (ticks[i].t_s - ticks[i - 1].t_s) * kUsPerS : 0.0;
            trial.push_back(row);
          }
          trials.push_back(trial);
        }
        const BurstPass cand = trials.empty() ? BurstPass{} : burst_pass_from_bursts(trials, law, 0, ctx.wall_seconds());
        // A pass without a usable rate ends the top-up instead of being repeated, which saves
        // echoes on a host that does not answer well. Values merged by earlier passes are kept.
        if (!(cand.bps > 0)) {
          stop = "reflector unusable (no valid top-up trial)";
          break;
        }
        bp = merge_burst_pass(bp, cand);
        ++added;
        --missing;
      }
    }
  }
  const int n_hist = static_cast<int>(burst_pass_history(bp).size());
  if (added > 0 || !stop.empty()) {
    ctx.emit(fmt("topup added=%d hist=%d/%d%s%s%s", added, n_hist, kHistoryValues, stop.empty() ? "" : " (",
                 stop.c_str(), stop.empty() ? "" : ")"));
  }
  // A stop reason fails the stage only when there is no rate at all. Otherwise the stage succeeds
  // and reports the reason as topup_stop.
  if (bp.bps <= 0) return stage_failed("no cold-burst rate (top-up: " + (stop.empty() ? std::string("no probe") : stop) + ")");
  // Both copies are set: the record is what gets saved, and the context is what the arming inputs
  // read later in the run.
  rec.burst_pass = bp;
  ctx.burst_pass = bp;
  if (ctx.options.persist) (void)ctx.store.save();
  const double rate = recent_line_estimate(rec, ctx.wall_seconds());
  // The class needs a recent line estimate to compare with; without one it is "unknown", and the
  // reference check below then finds nothing.
  const std::string klass = rate > 0 ? shaping_verdict_name(bp.bps, rate) : "unknown";
  const std::string line = rate > 0 ? fmt("%.0fMbit/s", rate * kMbit) : "n/a";
  ctx.emit(fmt("cold=%.0fMbit/s band=%.0f-%.0fMbit/s probes=%d/%d class=%s line=%s", bp.bps * kMbit, bp.lo_bps * kMbit,
               bp.hi_bps * kMbit, n_hist, kHistoryValues, klass.c_str(), line.c_str()));
  std::vector<std::pair<std::string, double>> refs;
  nlohmann::json committed = nlohmann::json::object();
  // Only positive references are added, so a key missing from committed means that no value was
  // stored.
  if (rate > 0) refs.emplace_back("tx_stored", rate);
  if (rec.rx_hwm.bps > 0) refs.emplace_back("rx_hwm", rec.rx_hwm.bps);
  if (rec.tx_hwm.bps > 0) refs.emplace_back("tx_hwm", rec.tx_hwm.bps);
  for (const auto& r : refs) committed[r.first] = r.second;
  const auto clamp = reference_clamp_check(klass, bp.bps, refs);
  nlohmann::json clamped = nullptr;
  // This only informs: the class and the stored burst pass stay as they are.
  if (clamp) {
    ctx.emit(fmt("reference sanity: burst_pass<=%s (%.0fMbit/s) => reference medium-clamped?", clamp->first.c_str(),
                 clamp->second * kMbit));
    clamped = {{"name", clamp->first}, {"bps", clamp->second}};
  }
  return stage_ok({{"burst_pass", burst_pass_json(bp)},
                   {"class", klass},
                   {"line_bps", rate > 0 ? nlohmann::json(rate) : nlohmann::json(nullptr)},
                   {"topup_added", added},
                   {"topup_stop", stop},
                   {"hist_n", n_hist},
                   {"committed", committed},
                   {"reference_clamped", clamped}});
}

}  // namespace lineest
