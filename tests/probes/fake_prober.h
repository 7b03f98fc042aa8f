// A scripted ActiveProber: trains and overflow probes answer from queues the
// test fills, time moves only when the code under test sleeps or probes.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "lineest/probes/ttl_train.h"

namespace lineest::testing_support {

struct TrainCall {
  std::string destination;
  int ttl = 0;
  int count = 0;
  int payload = 0;
  bool early_stop = false;
};

class FakeProber : public ActiveProber {
 public:
  // Answers of send_ttl_train; when empty, `train_rule` (if set) answers, else nothing.
  std::deque<TtlTrainResult> trains;
  std::function<TtlTrainResult(const TrainCall&)> train_rule;
  std::deque<OverflowProbeResult> overflows;
  // Answers overflow probes once `overflows` is empty (given the burst's frames).
  std::function<OverflowProbeResult(int frames)> overflow_rule;
  TtlSeriesResult series;
  std::vector<TrainCall> train_calls;
  std::vector<int> overflow_frames;
  int series_calls = 0;
  double now_steady = 0;
  double now_unix = 1.7e9;
  double train_cost_s = 0.01;  // each probe act takes this long
  int cancel_after_trains = -1;

  TtlTrainResult send_ttl_train(const std::string& destination, int ttl, int count, int payload_bytes,
                                double /*timeout_s*/, bool early_stop) override {
    train_calls.push_back({destination, ttl, count, payload_bytes, early_stop});
    advance(train_cost_s);
    if (!trains.empty()) {
      TtlTrainResult r = trains.front();
      trains.pop_front();
      return r;
    }
    return train_rule ? train_rule(train_calls.back()) : TtlTrainResult{};
  }
  OverflowProbeResult burst_overflow_probe(const std::string&, int, int, int frames, double, const std::string&,
                                           int) override {
    overflow_frames.push_back(frames);
    advance(train_cost_s);
    if (overflows.empty()) return overflow_rule ? overflow_rule(frames) : OverflowProbeResult{};
    OverflowProbeResult r = overflows.front();
    overflows.pop_front();
    return r;
  }
  // Answers marked bursts (given the plan); none without it.
  std::function<MarkedBurst(const MarkedBurstPlan&)> marked_rule;
  std::vector<MarkedBurstPlan> marked_plans;
  MarkedBurst marked_burst(const std::string&, int, int, const MarkedBurstPlan& plan, const std::string&,
                           int) override {
    marked_plans.push_back(plan);
    advance(train_cost_s);
    return marked_rule ? marked_rule(plan) : MarkedBurst{};
  }
  TtlSeriesResult ttl_probe_series(const std::string&, const std::vector<int>&, int) override {
    ++series_calls;
    return series;
  }
  void sleep_s(double s) override { advance(s); }
  bool cancelled() override {
    return cancel_after_trains >= 0 && static_cast<int>(train_calls.size()) >= cancel_after_trains;
  }
  double unix_now_s() override { return now_unix; }
  double steady_s() override { return now_steady; }

  void advance(double s) {
    now_steady += s;
    now_unix += s;
  }
};

// A train of n answers spaced gap_us apart, the first at first_ms.
inline TtlTrainResult train_of(int n, double gap_us, double first_ms = 1.0) {
  TtlTrainResult r;
  for (int i = 0; i < n; ++i) r.te_times_ms.push_back(first_ms + i * gap_us / 1000.0);
  r.te_count = n;
  return r;
}

inline TtlTrainResult answers(int n) { return train_of(n, 10.0); }

inline OverflowProbeResult overflow(double excess_ms, double rate_Bps) {
  OverflowProbeResult r;
  r.incomplete = false;
  r.has_excess = true;
  r.excess_ms = excess_ms;
  r.has_rate = excess_ms > 0.3 && rate_Bps > 0;
  r.rate_Bps = r.has_rate ? rate_Bps : 0;
  return r;
}

// A burst whose drain gives no rate: one that left the host late, or one the
// host sent no faster than the line (no queue built).
inline OverflowProbeResult unread_overflow(double excess_ms, bool late_send, bool sender_paced) {
  OverflowProbeResult r = overflow(excess_ms, 0);
  r.late_send = late_send;
  r.sender_paced = sender_paced;
  return r;
}

}  // namespace lineest::testing_support
