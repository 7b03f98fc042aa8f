#include "lineest/probes/nic_fingerprint_probe.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>
#include <thread>

#include "lineest/analysis/stats.h"
#include "lineest/base/cancel.h"
#include "lineest/base/thread_body.h"
#include "lineest/os/clock.h"
#include "lineest/os/icmp_probe.h"
#include "lineest/os/if_counters.h"
#include "lineest/probes/burst_pass.h"
#include "lineest/probes/counter_law.h"
#include "lineest/probes/probe_primitives.h"

namespace lineest {
namespace {

constexpr int kEchoTimeout_ms = 1500;            // one echo's time-out
constexpr int kEchoTtl = 128;
constexpr double kWatchTail_s = 0.4;             // the watch outlives the echo time-out by this much
constexpr double kExpectedSettle_s = 0.025;      // all expected packets seen and quiet this long: done
constexpr double kAfterReply_s = 0.04;           // quiet this long after the reply: done
constexpr double kMaxSpan_s = 0.025;             // a reply's ticks span at most this (one train)
// A compact ladder is sized for a download line of at least this rate (a
// slower one's byte share affords no ladder): its replies take their time on it.
constexpr double kSlowestLadderLine_Bps = 1e6 / 8;
constexpr double kFragmentPayload_b = 1480;      // IP payload of one fragment
constexpr double kFragmentOverhead_b = 34;       // its IP and Ethernet headers
constexpr double kQuietMaxWait_s = 8.0;          // quiet-line limits of every burst
constexpr double kQuietWindow_ms = 120.0;
constexpr std::uint32_t kQuietMaxOctets = 8000;
constexpr std::uint32_t kQuietMaxPkts = 8;
constexpr double kQuietRetry_s = 0.150;
constexpr double kBetweenAttempts_s = 0.080;
constexpr std::int64_t kMinReplyPkts = 3;        // fewer packets per reply: not a fragment train
constexpr double kFragmentsTolerance = 2.0;      // octets within two fragments' worth
constexpr double kOctetTolerance = 0.05;         // octet-only acceptance
constexpr int kProportionalMinTrials = 3;
constexpr double kProportionalWidth = 0.1;       // ratio within 10 % of the median ratio
constexpr double kProportionalMinSpread = 1.25;  // payloads must span at least this factor
constexpr int kOnsetRounds = 3;
// A compact ladder has one echo of each size, so a reply seen after a pause of
// the polling thread (a busy host) loses its size, and a fit of four sizes or
// fewer reads its slope from the worst pair. Up to three such replies are
// echoed again: on a host whose cores are all taken, half the replies of a
// slow line come late (a 100 ms wait for the reply is long enough for the
// scheduler to take the spinning poller off its core).
constexpr int kCompactSpareEchoes = 3;
constexpr int kQuantumEchoesAgreeing = 2;        // two replies that agree decide the quantum
constexpr double kMaxOnsetPollGap_s = 0.0003;  // a longer pause before a change: no onset, span or step times
constexpr std::int32_t kIcmpHeaderBytes = 8;
constexpr double kUsPerS = 1e6;

double now_s(const FingerprintIo& io) { return io.now ? io.now() : qpc_seconds(); }

void sleep_s(const FingerprintIo& io, double s) {
  if (io.sleep) {
    io.sleep(s);
    return;
  }
  os::sleep_until_monotonic_ns(os::monotonic_ns() + static_cast<std::int64_t>(s * 1e9));
}

double fragment_width(std::int64_t octets, std::int64_t pkts) {
  return std::max(static_cast<double>(octets) / static_cast<double>(std::max<std::int64_t>(pkts, 1)), 1.0);
}

bool line_in_use(const FingerprintIo& io) { return io.busy && io.busy->load(); }

bool quiet(const FingerprintIo& io) {
  if (line_in_use(io)) return false;
  const double wait_s = io.quiet_wait_s > 0 ? io.quiet_wait_s : kQuietMaxWait_s;
  const bool ok = wait_quiet_line(io, wait_s, kQuietWindow_ms, kQuietMaxOctets, kQuietMaxPkts);
  if (!ok && io.busy && !cancel_requested()) io.busy->store(true);
  return ok;
}

TickBurst to_rows(const std::vector<EchoCounterTick>& ticks) {
  TickBurst rows;
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    TickRow r;
    r.d_octets = ticks[i].d_octets;
    r.d_pkts = ticks[i].d_pkts;
    r.has_dt = i > 0;
    r.dt_us = i > 0 ? (ticks[i].t_s - ticks[i - 1].t_s) * kUsPerS : 0.0;
    rows.push_back(r);
  }
  return rows;
}

}  // namespace

namespace {

std::vector<std::int32_t> sizes_below(const std::vector<std::int32_t>& ladder, std::int32_t max_payload) {
  std::vector<std::int32_t> sizes;
  for (const std::int32_t s : ladder)
    if (!(max_payload > 0 && s >= max_payload)) sizes.push_back(s);
  if (sizes.empty()) sizes = ladder;
  return sizes;
}

}  // namespace

std::vector<std::int32_t> scaled_payload_ladder(double scale) {
  if (!(scale > 0 && scale < 1)) return {std::begin(kEchoPayloadLadder), std::end(kEchoPayloadLadder)};
  std::vector<std::int32_t> sizes;
  const double bottom = std::end(kEchoPayloadLadder)[-1];
  for (const std::int32_t s : kEchoPayloadLadder) {
    const double size = scale >= kCompactLadderScale
                            ? static_cast<double>(s) * scale
                            : kLadderFloorPayload + (static_cast<double>(s) - bottom) * scale;
    sizes.push_back(static_cast<std::int32_t>(std::lround(size)));
  }
  return sizes;
}

LadderPlan ladder_plan(double scale) {
  LadderPlan p;
  p.sizes = scaled_payload_ladder(scale);
  if (scale > 0 && scale < kCompactLadderScale) {
    p.rounds = 1;
    p.quantum_onsets = true;
    p.spare_top_echoes = kCompactSpareEchoes;
    const double datagram = static_cast<double>(p.sizes.front()) + kIcmpHeaderBytes;
    const double reply_b = datagram + kFragmentOverhead_b * std::ceil(datagram / kFragmentPayload_b);
    p.max_span_s = std::max(kMaxSpan_s, reply_b / kSlowestLadderLine_Bps);
  } else {
    p.rounds = kOnsetRounds;
  }
  return p;
}

std::vector<std::int32_t> echo_payload_sizes(std::int32_t max_payload) {
  return sizes_below(scaled_payload_ladder(1.0), max_payload);
}

std::vector<EchoCounterTick> accept_echo_burst(const std::vector<EchoCounterTick>& ticks, std::int64_t k, std::int64_t b) {
  if (ticks.empty()) return {};
  std::int64_t octets = 0, pkts = 0;
  for (const auto& t : ticks) {
    octets += t.d_octets;
    pkts += t.d_pkts;
  }
  const double diff = std::abs(static_cast<double>(octets - b));
  if (k > 0) {
    if (pkts != k || diff > kFragmentsTolerance * fragment_width(b, k)) return {};
  } else if (diff > std::max(kOctetTolerance * static_cast<double>(b), 1.0)) {
    return {};
  }
  if (ticks.back().t_s - ticks.front().t_s > kMaxSpan_s) return {};
  return ticks;
}

ModalObservation modal_observation(const std::vector<EchoObservation>& obs) {
  ModalObservation best;
  for (const auto& p : obs) {
    std::vector<double> cluster;
    const double width = kFragmentsTolerance * fragment_width(p.octets, p.pkts);
    for (const auto& q : obs)
      if (q.pkts == p.pkts && std::abs(static_cast<double>(q.octets - p.octets)) <= width)
        cluster.push_back(static_cast<double>(q.octets));
    if (static_cast<std::int32_t>(cluster.size()) > best.support) {
      best.k = p.pkts;
      best.support = static_cast<std::int32_t>(cluster.size());
      best.b = static_cast<std::int64_t>(std::llround(median_of(cluster)));
    }
  }
  return best;
}

bool observations_agree(const std::vector<EchoObservation>& obs) {
  if (obs.size() < 2) return false;
  const EchoObservation& last = obs.back();
  const double x = fragment_width(last.octets, last.pkts);
  int matches = 0;
  for (const auto& q : obs)
    if (q.pkts == last.pkts && std::abs(static_cast<double>(q.octets - last.octets)) <= kFragmentsTolerance * x)
      ++matches;
  return matches >= 2;
}

std::int32_t payload_proportional_count(const std::vector<FingerprintTrial>& trials) {
  std::vector<std::pair<std::int32_t, double>> ratios;
  for (const auto& t : trials)
    if (t.echoes_answered > 0 && t.payload > 0 && t.b_obs > 0)
      ratios.emplace_back(t.payload, static_cast<double>(t.b_obs) / t.payload);
  if (static_cast<int>(ratios.size()) < kProportionalMinTrials) return 0;
  std::vector<double> r;
  for (const auto& [p, x] : ratios) r.push_back(x);
  const double a = median_of(r);
  if (!(a > 0)) return 0;
  std::set<std::int32_t> payloads;
  for (const auto& [p, x] : ratios)
    if (std::abs(x - a) <= kProportionalWidth * a) payloads.insert(p);
  const auto count = static_cast<std::int32_t>(payloads.size());
  if (count >= kProportionalMinTrials &&
      static_cast<double>(*payloads.rbegin()) < kProportionalMinSpread * static_cast<double>(*payloads.begin()))
    return 0;
  return count;
}

OnsetSummary onset_summary(const std::vector<EchoBurst>& bursts, double max_span_s) {
  OnsetSummary s;
  std::vector<double> onsets, spans, octets, per_pkt;
  for (const auto& b : bursts) {
    if (b.ticks.empty()) continue;
    const double span = b.ticks.back().t_s - b.ticks.front().t_s;
    const double onset = b.ticks.front().t_s - b.t0_s;
    std::int64_t o = 0, p = 0;
    for (const auto& t : b.ticks) {
      o += t.d_octets;
      p += t.d_pkts;
    }
    if (span > max_span_s || onset < 0 || o <= 0) continue;
    onsets.push_back(onset * kUsPerS);
    spans.push_back(span * kUsPerS);
    octets.push_back(static_cast<double>(o));
    if (p > 0) per_pkt.push_back(static_cast<double>(o) / static_cast<double>(p));
  }
  if (onsets.empty()) return s;
  s.ok = true;
  s.count = static_cast<std::int32_t>(onsets.size());
  s.burst_octets = std::round(median_of(octets));
  s.octets_per_pkt = per_pkt.empty() ? 0.0 : round_tenth(median_of(per_pkt));
  for (std::size_t i = 0; i < onsets.size(); ++i) s.samples.push_back({s.burst_octets, onsets[i], spans[i]});
  return s;
}

bool echo_polled_on_time(const std::vector<EchoCounterTick>& ticks, double max_gap_s) {
  return std::all_of(ticks.begin(), ticks.end(), [&](const EchoCounterTick& t) { return t.poll_gap_s <= max_gap_s; });
}

// ---- I/O ----

FingerprintIo interface_fingerprint_io(int ifindex) {
  FingerprintIo io;
  auto reader = std::make_shared<std::optional<os::LinkCounterReader>>(os::LinkCounterReader::open(ifindex));
  io.read = [reader](RxCounterRead& out) {
    if (!*reader) return false;
    os::LinkCounters c;
    if ((*reader)->read(c) != 0) return false;
    out.octets = static_cast<std::uint32_t>(c.rx_bytes);
    out.unicast_pkts = static_cast<std::uint32_t>(c.rx_packets - std::min(c.rx_multicast, c.rx_packets));
    return true;
  };
  io.echo = [](std::uint32_t dest_be, const std::vector<std::uint8_t>& payload, int timeout_ms,
               std::atomic<double>* sent_s) {
    os::IcmpEchoRequest req;
    req.destination_be = dest_be;
    req.ttl = kEchoTtl;
    req.timeout_ms = timeout_ms;
    req.payload = payload;
    req.sequence = next_echo_sequence();
    req.cancelled = [] { return cancel_requested(); };
    req.before_send = [sent_s] {
      echo_requests_sent.fetch_add(1);
      if (sent_s) sent_s->store(qpc_seconds());
    };
    const os::IcmpAnswer a = os::send_icmp_echo(req);
    if (sent_s && a.sent_mono_ns > 0) sent_s->store(static_cast<double>(a.sent_mono_ns) / 1e9);
    return a.kind == os::IcmpAnswerKind::echo_reply;
  };
  return io;
}

bool wait_quiet_line(const FingerprintIo& io, double max_wait_s, double window_ms, std::uint32_t max_octets,
                     std::uint32_t max_pkts) {
  const double start = now_s(io);
  for (;;) {
    if (now_s(io) > start + max_wait_s || cancel_requested()) return false;
    RxCounterRead a, b;
    if (!io.read(a)) return false;
    sleep_s(io, window_ms / 1000.0);
    if (!io.read(b)) return false;
    if (static_cast<std::uint32_t>(b.octets - a.octets) <= max_octets &&
        static_cast<std::uint32_t>(b.unicast_pkts - a.unicast_pkts) <= max_pkts)
      return true;
    sleep_s(io, kQuietRetry_s);
  }
}

bool echo_burst_with_counter_watch(const FingerprintIo& io, std::uint32_t dest_be,
                                   const std::vector<std::uint8_t>& payload, std::int64_t expected_pkts,
                                   std::vector<EchoCounterTick>& ticks, int timeout_ms, double* sent_s) {
  ticks.clear();
  if (sent_s) *sent_s = 0;
  RxCounterRead base;
  if (!io.read(base)) return false;
  std::atomic<bool> answered{false};
  std::atomic<bool> done{false};
  std::atomic<double> sent{0};
  std::thread sender([&] {
    run_thread_body("fingerprint echo", {}, [&] { answered = io.echo(dest_be, payload, timeout_ms, &sent); });
    done = true;
  });
  const double start = now_s(io);
  const double limit = start + (timeout_ms / 1000.0 + kWatchTail_s);
  std::int64_t counted = 0;
  double last_change = -1;
  double done_seen = -1;
  // A change is known to have come after the start of the read before the one
  // that saw it: the gap runs from there, so a pause between a read and its
  // time stamp counts as surely as one between reads.
  double last_read_start = now_s(io);
  for (;;) {
    const double t = now_s(io);
    if (t > limit || cancel_requested()) break;
    if (expected_pkts != 0 && counted >= expected_pkts && last_change >= 0 && t - last_change > kExpectedSettle_s)
      break;
    if (done.load()) {
      if (done_seen < 0) done_seen = t;
      if (t - std::max(last_change, done_seen) > kAfterReply_s) break;
    }
    // Nothing of the reply comes before its request leaves: the reads begin
    // then, however late the sender thread starts.
    if (sent.load() <= 0 && !done.load()) {
      last_read_start = now_s(io);
      continue;
    }
    RxCounterRead cur;
    const double read_start = now_s(io);
    if (!io.read(cur)) continue;
    const double read_at = now_s(io);
    const double gap = read_at - last_read_start;
    last_read_start = read_start;
    if (cur.octets != base.octets || cur.unicast_pkts != base.unicast_pkts) {
      EchoCounterTick tick;
      tick.t_s = read_at;
      tick.poll_gap_s = gap;
      tick.d_octets = static_cast<std::uint32_t>(cur.octets - base.octets);
      tick.d_pkts = static_cast<std::uint32_t>(cur.unicast_pkts - base.unicast_pkts);
      ticks.push_back(tick);
      counted += tick.d_pkts;
      last_change = tick.t_s;
      base = cur;
    }
  }
  sender.join();
  if (sent_s) *sent_s = sent.load();
  return answered.load();
}

void probe_packet_quantum(const FingerprintIo& io, std::uint32_t dest_be, const std::vector<std::uint8_t>& payload,
                          double start_s, double budget_s, std::int32_t& k, std::int64_t& b, bool& ok,
                          FingerprintTrial* trial, std::vector<EchoBurst>* onsets) {
  std::vector<EchoObservation> obs;
  std::int32_t sent = 0, answered_count = 0;
  for (int attempt = 0; attempt < kQuantumAttempts; ++attempt) {
    if (now_s(io) - start_s > budget_s || cancel_requested() || line_in_use(io)) break;
    if (quiet(io)) {
      ++sent;
      std::vector<EchoCounterTick> ticks;
      const double t0 = now_s(io);
      double sent_at = 0;
      if (echo_burst_with_counter_watch(io, dest_be, payload, 0, ticks, kEchoTimeout_ms, &sent_at)) {
        ++answered_count;
        if (onsets && !ticks.empty() && echo_polled_on_time(ticks, kMaxOnsetPollGap_s))
          onsets->push_back({std::max(t0, sent_at), ticks});
        EchoObservation o;
        for (const auto& t : ticks) {
          o.pkts += t.d_pkts;
          o.octets += t.d_octets;
        }
        obs.push_back(o);
        if (observations_agree(obs)) break;
      }
      sleep_s(io, kBetweenAttempts_s);
    }
  }
  const ModalObservation m = modal_observation(obs);
  k = static_cast<std::int32_t>(m.k);
  b = m.b;
  ok = m.support >= 2 && m.k >= kMinReplyPkts;
  if (trial) {
    std::set<std::pair<std::int64_t, std::int64_t>> distinct;
    for (const auto& o : obs) distinct.insert({o.pkts, o.octets});
    trial->echoes_sent = sent;
    trial->echoes_answered = answered_count;
    trial->distinct_totals = static_cast<std::int32_t>(distinct.size());
    trial->k_obs = k;
    trial->b_obs = b;
    trial->ok = ok;
  }
}

NicFingerprint probe_nic_fingerprint(int ifindex, const std::string& reflector, int repetitions, double budget_s,
                                     std::int32_t max_payload, double size_scale) {
  if (ifindex <= 0) return empty_nic_fingerprint(unix_time_s());
  return probe_nic_fingerprint(interface_fingerprint_io(ifindex), reflector, repetitions, budget_s, max_payload,
                               size_scale);
}

NicFingerprint probe_nic_fingerprint(const FingerprintIo& io, const std::string& reflector, int repetitions,
                                     double budget_s, std::int32_t max_payload, double size_scale) {
  const LadderPlan plan = ladder_plan(size_scale);
  const std::vector<std::int32_t>& ladder_all = plan.sizes;
  const std::vector<std::int32_t> payloads = sizes_below(ladder_all, max_payload);
  const double t_begin = unix_time_s();
  const std::uint32_t dest = ipv4_from_text(reflector);
  RxCounterRead probe_read;
  if (dest == 0 || !io.read || !io.echo || !io.read(probe_read)) return empty_nic_fingerprint(t_begin);
  const double start = now_s(io);
  const auto budget_spent = [&] { return now_s(io) - start > budget_s || cancel_requested() || line_in_use(io); };

  std::vector<FingerprintTrial> trials;
  std::int32_t chosen = 0;
  std::int64_t k = 0, b = 0;
  std::vector<EchoBurst> quantum_onsets;  // of the payload phase 1 chose
  // 1. Packet resolution, largest payload first.
  for (const std::int32_t size : payloads) {
    if (budget_spent()) break;
    const std::vector<std::uint8_t> payload = echo_payload(size);
    FingerprintTrial trial;
    trial.payload = size;
    std::int32_t kk = 0;
    std::int64_t bb = 0;
    bool ok = false;
    std::vector<EchoBurst> onsets;
    probe_packet_quantum(io, dest, payload, start, budget_s, kk, bb, ok, &trial,
                         plan.quantum_onsets ? &onsets : nullptr);
    if (ok) trial.role = "pkt";
    trials.push_back(trial);
    if (ok) {
      chosen = size;
      k = kk;
      b = bb;
      quantum_onsets = std::move(onsets);
      break;
    }
  }
  if (chosen == 0) {
    if (payload_proportional_count(trials) >= kProportionalMinTrials) {
      FingerprintTrial* best = nullptr;
      for (auto& t : trials)
        if (t.echoes_answered > 0 && t.b_obs > 0 && (!best || t.payload > best->payload)) best = &t;
      best->role = "byte";
      chosen = best->payload;
      k = 0;
      b = best->b_obs;
    } else {
      NicFingerprint fp = empty_nic_fingerprint(t_begin);
      fp.trials = std::move(trials);
      return fp;
    }
  }
  const double frag_unit_b = k >= 1 ? std::round(static_cast<double>(chosen + kIcmpHeaderBytes) / k) : 0.0;

  // The onset ladder: the ladder sizes up to the chosen payload.
  std::vector<std::int32_t> ladder_sizes;
  for (const std::int32_t s : ladder_all)
    if (s <= chosen) ladder_sizes.push_back(s);
  // Echoes beyond the planned ones (a reply seen after a pause of the polling
  // thread, or one the counters did not resolve) are sent only while all echoes
  // stay within the probe's worst case: 4 per size in phase 1, the
  // classification bursts and the rounds of the onset ladder. A compact
  // ladder's allowance is its plan: two quantum echoes of the top size, one
  // echo of each other size and its spare top-size echoes.
  double echo_bytes_left = 0;
  if (plan.spare_top_echoes >= 0 && !ladder_sizes.empty()) {
    echo_bytes_left = (kQuantumEchoesAgreeing + plan.spare_top_echoes) * static_cast<double>(ladder_sizes.front());
    for (std::size_t i = 1; i < ladder_sizes.size(); ++i)
      echo_bytes_left += plan.rounds * static_cast<double>(ladder_sizes[i]);
  } else {
    for (const std::int32_t s : payloads) echo_bytes_left += kQuantumAttempts * static_cast<double>(s);
    for (const std::int32_t s : ladder_sizes) echo_bytes_left += plan.rounds * static_cast<double>(s);
  }
  for (const auto& t : trials) echo_bytes_left -= static_cast<double>(t.echoes_sent) * t.payload;
  double ladder_rounds_bytes = 0;  // kept for the ladder's own rounds
  for (const std::int32_t s : ladder_sizes) ladder_rounds_bytes += plan.rounds * static_cast<double>(s);

  // 2. Classification bursts. A reply whose counter changes were read after a
  // pause of the polling thread (a busy host descheduled it) has merged steps
  // and stretched gaps: a law or a burst-pass rate read from it would be wrong,
  // so it is not kept. While fewer bursts than the classifiers need show two or
  // more counter changes, the echo is sent again within the allowance.
  std::vector<TickBurst> bursts;
  const std::vector<std::uint8_t> chosen_payload = echo_payload(chosen);
  int resolved = 0;  // kept bursts of two or more counter changes
  const auto classification_echo = [&] {
    if (!quiet(io)) return false;
    std::vector<EchoCounterTick> ticks;
    const bool answered = echo_burst_with_counter_watch(io, dest, chosen_payload, k, ticks, kEchoTimeout_ms);
    if (!answered || !echo_polled_on_time(ticks, kMaxOnsetPollGap_s)) return true;
    const std::vector<EchoCounterTick> kept = accept_echo_burst(ticks, k, b);
    if (kept.empty()) return true;
    if (kept.size() >= 2) ++resolved;
    bursts.push_back(to_rows(kept));
    return true;
  };
  for (int i = 0; i < repetitions; ++i) {
    if (budget_spent()) break;
    classification_echo();
  }
  while (repetitions > 0 && resolved < kMinLawBursts &&
         echo_bytes_left - ladder_rounds_bytes >= static_cast<double>(chosen) && !budget_spent()) {
    if (classification_echo()) echo_bytes_left -= static_cast<double>(chosen);
  }

  // 3. Onset ladder. An echo whose
  // reply was seen after a pause of the polling thread has no onset or span: it
  // is not kept, and its size is echoed once more after the rounds while the
  // allowance holds it.
  std::vector<std::vector<EchoBurst>> by_size(ladder_sizes.size());
  if (!ladder_sizes.empty() && ladder_sizes.front() == chosen) by_size.front() = std::move(quantum_onsets);
  int ladder_echoes = 0, ladder_echoes_late = 0;
  const auto onset_echo = [&](std::size_t i) {
    if (!quiet(io)) return;
    const std::vector<std::uint8_t> payload = echo_payload(ladder_sizes[i]);
    echo_bytes_left -= static_cast<double>(ladder_sizes[i]);
    EchoBurst burst;
    burst.t0_s = now_s(io);
    double sent = 0;
    if (!echo_burst_with_counter_watch(io, dest, payload, 0, burst.ticks, kEchoTimeout_ms, &sent) ||
        burst.ticks.empty())
      return;
    ++ladder_echoes;
    if (!echo_polled_on_time(burst.ticks, kMaxOnsetPollGap_s)) {
      ++ladder_echoes_late;
      return;
    }
    if (sent > burst.t0_s) burst.t0_s = sent;  // the onset runs from the send
    by_size[i].push_back(std::move(burst));
  };
  // A size that already holds more samples than the rounds so far (the
  // quantum echoes of the top size) sits a round out.
  for (int round = 0; round < plan.rounds; ++round) {
    for (std::size_t i = 0; i < ladder_sizes.size(); ++i) {
      if (budget_spent()) break;
      if (static_cast<int>(by_size[i].size()) > round) continue;
      onset_echo(i);
    }
  }
  // A compact ladder's spare echoes may go to one size again when its second
  // reply came late too.
  const int repeat_passes = std::max(plan.rounds, plan.spare_top_echoes);
  for (int pass = 0; pass < repeat_passes; ++pass) {
    for (std::size_t i = 0; i < ladder_sizes.size(); ++i) {
      if (budget_spent()) break;
      if (static_cast<int>(by_size[i].size()) >= plan.rounds) continue;
      if (echo_bytes_left < static_cast<double>(ladder_sizes[i])) continue;
      onset_echo(i);
    }
  }
  // What a compact ladder's spares leave goes to second echoes of the sizes
  // below the top (which has its two quantum echoes), smallest first: the fit
  // keeps each size's earliest onset, and one reply held up a millisecond by
  // the line or the host moves the slope of a ladder 9000 bytes wide by a tenth
  // of a 2 Mbit/s line's share of it.
  if (plan.spare_top_echoes > 0) {
    for (std::size_t i = ladder_sizes.size(); i-- > 1;) {
      if (budget_spent()) break;
      if (static_cast<int>(by_size[i].size()) >= kQuantumEchoesAgreeing) continue;
      if (echo_bytes_left < static_cast<double>(ladder_sizes[i])) continue;
      onset_echo(i);
    }
  }
  std::vector<LadderSample> ladder;
  for (std::size_t j = ladder_sizes.size(); j-- > 0;) {  // ascending size
    if (by_size[j].empty()) continue;
    const OnsetSummary s = onset_summary(by_size[j], plan.max_span_s);
    if (!s.ok) continue;
    ladder.insert(ladder.end(), s.samples.begin(), s.samples.end());
    auto it = std::find_if(trials.begin(), trials.end(),
                           [&](const FingerprintTrial& t) { return t.payload == ladder_sizes[j]; });
    if (it == trials.end()) {
      FingerprintTrial t;
      t.payload = ladder_sizes[j];
      trials.push_back(t);
      it = trials.end() - 1;
    }
    it->onset_bursts = s.count;
    it->onset_min_us = s.samples.front().onset_us;
    it->span_min_us = s.samples.front().span_us;
    for (const auto& x : s.samples) {
      it->onset_min_us = std::min(it->onset_min_us, x.onset_us);
      it->span_min_us = std::min(it->span_min_us, x.span_us);
    }
    it->burst_octets = s.burst_octets;
    it->octets_per_pkt = s.octets_per_pkt;
  }

  std::vector<double> totals;
  for (const auto& burst : bursts) {
    if (burst.size() < 2) continue;
    double sum = 0;
    for (const auto& r : burst) sum += static_cast<double>(r.d_octets);
    totals.push_back(sum);
  }
  if (totals.empty()) {
    NicFingerprint fp = empty_nic_fingerprint(t_begin);
    fp.trials = std::move(trials);
    fp.ladder = std::move(ladder);
    fp.ladder_echoes = ladder_echoes;
    fp.ladder_echoes_late = ladder_echoes_late;
    return fp;
  }
  const double frame_wire = k != 0 ? median_of(totals) / static_cast<double>(k) : 0.0;
  const double t = unix_time_s();
  NicFingerprint fp;
  static_cast<NicFp&>(fp) = build_nic_fp(bursts, frame_wire, chosen, frag_unit_b, t);
  fp.burst_pass = burst_pass_from_bursts(bursts, fp.byte_law, 0, t);
  fp.trials = std::move(trials);
  fp.ladder = std::move(ladder);
  fp.ladder_echoes = ladder_echoes;
  fp.ladder_echoes_late = ladder_echoes_late;
  return fp;
}

EchoCeiling probe_echo_ceiling(const FingerprintIo& io, const std::string& reflector, double budget_s) {
  EchoCeiling c;
  const std::uint32_t dest = ipv4_from_text(reflector);
  if (dest == 0 || !io.echo) return c;
  const double start = now_s(io);
  const std::int32_t top = kEchoPayloadLadder[0];
  const std::int32_t floor = std::end(kEchoPayloadLadder)[-1];
  bool top_sent = false, top_answered = false, floor_answered = false;
  int floor_sent = 0;
  for (;;) {
    std::int32_t payload = top;
    if (top_sent) {
      if (top_answered || floor_answered || floor_sent >= 2) break;
      payload = floor;
    }
    if (payload < 1 || now_s(io) - start > budget_s || cancel_requested()) break;
    const bool answered = io.echo(dest, echo_payload(payload), kEchoTimeout_ms, nullptr);
    ++c.probes;
    if (!top_sent) {
      top_sent = true;
      top_answered = answered;
    } else {
      ++floor_sent;
      floor_answered = floor_answered || answered;
    }
  }
  c.secs = now_s(io) - start;
  if (top_answered) {
    c.verdict = "top rung answered";
  } else if (floor_answered) {
    c.verdict = "ladder floor answered";
  } else if (c.probes == 0) {
    c.verdict = "not probed";
  } else if (floor_sent >= 2) {
    c.verdict = "silent at ladder floor";
    c.usable = false;
    c.silent_payload = floor;
  } else {
    c.verdict = "undecided";
  }
  if (top_sent && !top_answered) c.silent_max = top;
  if (floor_sent > 0 && !floor_answered) c.silent_max = std::max(c.silent_max, floor);
  return c;
}

}  // namespace lineest
