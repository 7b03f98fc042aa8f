/*
 * Sends one burst through a BqkNet and turns it into a timeline measured from just before the
 * first marker. run_burst_schedule builds a Schedule for a single call, and its run goes through
 * body, tail markers, drain, settle and timeline in that order, because later phases build on
 * times fixed by earlier ones. The phases share the record list, whose index is the sequence
 * number handed to the back end, and the count of sends still without a completion. Late
 * completions reach the records only through harvest, so the waiting loops keep calling it.
 */
#include "lineest/burstq/burst_schedule.h"

#include <algorithm>
#include <cstddef>

namespace lineest {
namespace {

constexpr int kRecordReserveExtra = 1024;     // markers and tail beyond the body packets
constexpr int kTailMarkers = 3;               // markers after the body phase
constexpr int kMaxBodyFailures = 5000;        // failed body sends before the body phase gives up
constexpr double kTailWaitMs = 3000.0;        // longest wait for a tail marker's completion
constexpr double kDrainLimitMs = 2000.0;      // longest wait for outstanding completions
constexpr std::uint32_t kDrainPollMs = 10;    // one harvest wait while draining
constexpr double kSettleQuietMs = 50.0;       // no new answer this long ends the settle wait
constexpr double kSettleMinMs = 400.0;        // the settle wait's deadline is at least this after u
constexpr double kSettleMaxMs = 3000.0;       // and never more than this after u
constexpr double kMsPerS = 1000.0;

struct Record {
  std::int32_t kind = 0;  // 1 marker, 0 body
  double send_ms = 0;
  // Negative while no completion is known; run then uses the start of the drain in its place.
  double done_ms = -1;
};

class Schedule {
 public:
  Schedule(BqkNet& net, const BurstPlan& plan) : net_(net), plan_(plan) {
    records_.reserve(static_cast<std::size_t>(std::max(plan.packets, 0)) + kRecordReserveExtra);
  }

  void harvest(std::uint32_t timeout_ms) {
    list_.clear();
    net_.poll_completions(timeout_ms, list_);
    for (const BqkCompletion& c : list_) {
      // Sequence numbers index records_, so a completion that matches no record is dropped.
      if (c.seq < 0 || c.seq >= static_cast<std::int64_t>(records_.size())) continue;
      records_[static_cast<std::size_t>(c.seq)].done_ms = c.t_done_ms;
      if (pending_ > 0) --pending_;
    }
  }

  // Appends a record on success; false when the back end refused or failed.
  bool send(std::int32_t kind) {
    double t_send = 0, t_done = -1;
    // A refused send adds no record, so the next attempt reuses its number and numbers stay equal
    // to indexes.
    const auto seq = static_cast<std::int64_t>(records_.size());
    if (!net_.send(seq, kind == 1 ? 1 : 0, t_send, t_done)) return false;
    records_.push_back({kind, t_send, t_done});
    if (t_done < 0) ++pending_;
    return true;
  }

  BurstRun run(BurstDetail* detail);

 private:
  BqkNet& net_;
  const BurstPlan& plan_;
  std::vector<Record> records_;
  std::vector<BqkCompletion> list_;
  int pending_ = 0;
};

// Gives the counter value of the latest sample at or before x, scanning the whole list so order
// does not matter. If x lies before all samples the first one is used, and an empty list gives 0.
double lookup(const std::vector<OctetSample>& s, double x) {
  if (s.empty()) return 0;
  const OctetSample* best = nullptr;
  for (const OctetSample& o : s) {
    if (o.t_ms <= x && (best == nullptr || o.t_ms >= best->t_ms)) best = &o;
  }
  return static_cast<double>((best != nullptr ? best : &s.front())->out_octets);
}

BurstRun Schedule::run(BurstDetail* detail) {
  BurstRun out;
  const double t0 = net_.now_ms();
  send(1);
  double marker_due = t0 + plan_.marker_spacing_ms;

  // ---- body phase ----
  int body_left = std::max(plan_.packets, 0);
  int body_sent = 0;
  double body_bytes = 0;
  double body_start = -1;
  double last_body_send = -1;
  int failures = 0;
  while (body_left > 0) {
    if (net_.cancelled()) break;
    const double now = net_.now_ms();
    if (now >= marker_due) {
      send(1);
      // Keeps the fixed grid but never repays missed markers in a clump. With 0.5 ms spacing and a
      // marker due at 10.0, sending at 10.1 makes the next due at 10.5, while sending at 12.0
      // makes it due at 12.25.
      marker_due = std::max(now + plan_.marker_spacing_ms / 2, marker_due + plan_.marker_spacing_ms);
      continue;
    }
    // The window must be at least 1 or no body packet could leave; burst_tail_series replaces
    // smaller values with its default.
    if (pending_ < plan_.max_in_flight) {
      if (body_start < 0) body_start = now;
      // A packet may go once the pace has earned the bytes already sent. At 1514000 bytes/s two
      // sent packets are 3028 bytes, so the third waits until 2 ms after body_start; the first
      // goes at once.
      if (plan_.pace_rate <= 0 || (now - body_start) * plan_.pace_rate / kMsPerS >= body_bytes) {
        if (send(0)) {
          --body_left;
          ++body_sent;
          body_bytes += kBqBodyWireBytes;
          last_body_send = records_.back().send_ms;
          continue;
        }
        // Failures add up over the whole body phase, and a success does not reset them.
        if (++failures > kMaxBodyFailures) break;
      }
    }
    harvest(0);
  }
  const std::size_t tail_first = records_.size();

  // ---- tail markers ----
  bool tail_sent = false;
  for (int a = 0; a < kTailMarkers; ++a) {
    if (net_.cancelled()) break;
    // Each further tail marker waits for the previous one to complete, or for kTailWaitMs, and
    // then for the tail gap, so the tail markers do not leave as one clump.
    if (tail_sent) {
      const std::size_t last = records_.size() - 1;
      while (records_[last].done_ms < 0 && net_.now_ms() - records_[last].send_ms < kTailWaitMs &&
             !net_.cancelled()) {
        harvest(0);
      }
      const double from = std::max(records_[last].done_ms, records_[last].send_ms) + plan_.tail_gap_ms;
      while (net_.now_ms() < from && !net_.cancelled()) harvest(0);
    }
    if (send(1)) {
      tail_sent = true;
      continue;
    }
    harvest(0);
    if (send(1)) tail_sent = true;
  }
  const auto tail_count = static_cast<std::int32_t>(records_.size() - tail_first);

  // ---- drain ----
  const double drain_start = net_.now_ms();
  while (pending_ > 0 && net_.now_ms() - drain_start < kDrainLimitMs) harvest(kDrainPollMs);

  // ---- the marker of the last answer and the end of the body ----
  double u = drain_start;
  double t_body = t0;
  for (const Record& r : records_) {
    // Sends that never completed count as done when the drain began. u ends up as the time of the
    // last marker in send order, t_body as the latest body completion, or t0 if no body packet was
    // sent.
    const double x = r.done_ms >= 0 ? r.done_ms : drain_start;
    if (r.kind == 1) u = x;
    else t_body = std::max(t_body, x);
  }
  double H = 0;
  double expected_drain = 0;
  if (plan_.pace_rate > 0 && plan_.pace_factor > 0 && t_body > t0) {
    const double excess = plan_.pace_factor > 1 ? plan_.pace_factor - 1 : 0;
    // The pace is pace_factor times the line rate, so when the body has left, the bottleneck still
    // needs (factor - 1) times the sending time. For 96 packets at 3000000 bytes/s and factor 3
    // that is 48.4 ms x 2 = 96.9 ms, plus one idle round trip after t_body.
    H = plan_.packets * kBqBodyWireBytes / plan_.pace_rate * kMsPerS * excess + t_body + plan_.rtt_before_ms;
    expected_drain = H - t0;
  }

  // ---- settle: wait for the last answers ----
  const double deadline = std::min(u + kSettleMaxMs, std::max(H + kSettleQuietMs, u + kSettleMinMs));
  std::uint64_t count = net_.te_count();
  double last_change = net_.now_ms();
  for (;;) {
    harvest(0);
    const double now = net_.now_ms();
    const std::uint64_t c = net_.te_count();
    if (c != count) {
      count = c;
      last_change = now;
    }
    // Silence alone is not enough: a full queue may still hold answers, so the wait also runs to
    // the expected drain end H.
    if (now - last_change > kSettleQuietMs && now - u > kSettleQuietMs && now >= H) break;
    if (now > deadline || net_.cancelled()) break;
  }
  const double duration = net_.now_ms() - t0;
  const std::uint64_t final_count = net_.te_count();
  std::vector<OctetSample> samples;
  net_.octet_samples(samples);

  // ---- the timeline ----
  const double base = lookup(samples, t0);
  double first_move = -1;
  for (const OctetSample& s : samples) {
    if (s.t_ms > t0 && static_cast<double>(s.out_octets) > base) {
      first_move = s.t_ms;
      break;
    }
  }
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const Record& r = records_[i];
    if (r.kind != 1) continue;
    double x = r.done_ms >= 0 ? r.done_ms : drain_start;
    // analyze_burst recognises tail markers by a completion at or after the body's end, so a tail
    // marker must not appear earlier than t_body.
    if (i >= tail_first && t_body > t0) x = std::max(x, t_body);
    out.markers.push_back({x - t0, lookup(samples, x) - base});
  }
  for (std::uint64_t i = 0; i < final_count; ++i) {
    const double t = net_.te_time_ms(i);
    // Answers stamped before t0 cannot belong to this burst.
    if (t >= t0) out.te_ms.push_back(t - t0);
  }
  if (first_move >= 0 && t_body > t0) {
    // Timed from the first counter movement, not from t0, so the start-up delay does not lower the
    // rate: 145344 octets in 40 ms give 3633600 bytes/s.
    out.egress_rate = t_body > first_move ? (lookup(samples, t_body) - base) / ((t_body - first_move) / kMsPerS) : 0;
  }
  // Stays 0 without a body, which analyze_burst reads as no body timing.
  if (t_body > t0) out.last_body_done_ms = t_body - t0;

  if (detail != nullptr) {
    detail->packets = plan_.packets;
    detail->body_sent = body_sent;
    detail->tail_markers = tail_count;
    detail->tail_marker_send_ms.clear();
    for (std::size_t i = tail_first; i < records_.size(); ++i) {
      detail->tail_marker_send_ms.push_back(records_[i].send_ms - t0);
    }
    detail->tail_gap_ms = plan_.tail_gap_ms;
    if (body_sent > 0) detail->last_body_send_ms = last_body_send - t0;
    detail->expected_drain_ms = expected_drain;
    detail->duration_ms = duration;
  }
  return out;
}

}  // namespace

BurstRun run_burst_schedule(BqkNet& net, const BurstPlan& plan, BurstDetail* detail) {
  Schedule s(net, plan);
  return s.run(detail);
}

}  // namespace lineest
