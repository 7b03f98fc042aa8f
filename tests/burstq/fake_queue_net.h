// A scripted network for the burst-queue engines: a host link that sends at
// host_Bps into a router's tail-drop FIFO of cap_bytes drained at C_Bps; a
// marker that finds a packet's room waits behind the queue and is answered base_ms after it
// leaves. Time moves by tick_ms at every clock read, so the engines' busy loops
// advance it; nothing sleeps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "lineest/burstq/bq_net.h"
#include "lineest/burstq/burst_schedule.h"
#include "lineest/burstq/burst_tail.h"

namespace lineest::testing {

struct QueueLine {
  double C_Bps = 1e6;
  double cap_bytes = 100000;
  double base_ms = 30;
  double host_Bps = 1e8;  // the host's link: a body send takes 1514 / host_Bps
  double tick_ms = 0.002;
};

class FakeQueueNet : public BqkNet {
 public:
  FakeQueueNet(const QueueLine& line, double& clock_ms, std::uint64_t& out_octets)
      : line_(line), t_(clock_ms), octets_(out_octets) {}
  double now_ms() override { return t_ += line_.tick_ms; }
  bool send(std::int64_t, std::int32_t kind, double& t_send_ms, double& t_done_ms) override {
    t_send_ms = now_ms();
    drain_to(t_);
    if (bqk_is_body_kind(kind)) {
      t_ += kBqBodyWireBytes / line_.host_Bps * 1000;
      octets_ += static_cast<std::uint64_t>(kBqBodyWireBytes);
      samples_.push_back({t_, octets_});
      drain_to(t_);
      if (backlog_ + kBqBodyWireBytes <= line_.cap_bytes) backlog_ += kBqBodyWireBytes;
    } else {
      octets_ += kMarkerBytes;
      samples_.push_back({t_, octets_});
      if (backlog_ + kBqBodyWireBytes <= line_.cap_bytes) {  // a full queue has no slot for a marker either
        answers_.push_back(t_ + backlog_ / line_.C_Bps * 1000 + line_.base_ms);
        backlog_ += kMarkerBytes;
      }
    }
    t_done_ms = t_;
    return true;
  }
  void poll_completions(std::uint32_t, std::vector<BqkCompletion>&) override {}
  // A FIFO answers in send order, so the answer times are already sorted.
  std::uint64_t te_count() override {
    return static_cast<std::uint64_t>(std::upper_bound(answers_.begin(), answers_.end(), t_) - answers_.begin());
  }
  double te_time_ms(std::uint64_t i) override { return answers_[static_cast<std::size_t>(i)]; }
  bool octets(std::uint64_t& out, std::uint64_t& in) override {
    out = octets_;
    in = 0;
    return true;
  }
  void wait_until(double t_ms) override { t_ = std::max(t_, t_ms); }
  double link_bytes_per_s() override { return line_.host_Bps; }
  double wall_ms() override { return t_; }
  bool cancelled() override { return false; }
  void on_body_start(double) override {}
  void on_body_end() override {}
  bool octet_samples(std::vector<OctetSample>& out) override {
    out = samples_;
    return true;
  }

 private:
  static constexpr double kMarkerBytes = 43;
  void drain_to(double t) {
    backlog_ = std::max(0.0, backlog_ - (t - drained_at_) * line_.C_Bps / 1000);
    drained_at_ = t;
  }
  QueueLine line_;
  double& t_;
  std::uint64_t& octets_;
  double backlog_ = 0;
  double drained_at_ = 0;
  std::vector<double> answers_;
  std::vector<OctetSample> samples_;
};

// The series' view over the same line: hop probes answer base_ms (or fail as
// scripted), sleeps move the clock, each burst runs on a fresh FakeQueueNet.
class FakeSeriesIo : public BqSeriesIo {
 public:
  explicit FakeSeriesIo(const QueueLine& line) : line_(line) {}
  double now_s() override { return (t_ += line_.tick_ms) / 1000; }
  double hop_rtt_ms(double) override {
    t_ += line_.base_ms;
    if (probe_index_ < static_cast<int>(probe_script.size())) return probe_script[probe_index_++];
    return line_.base_ms;
  }
  double out_octets() override { return static_cast<double>(octets_); }
  void sleep_ms(double ms) override { t_ += ms; }
  bool cancelled() override { return false; }
  BurstRun run_bursts(const BurstPlan& plan, BurstDetail* detail) override {
    plans.push_back(plan);
    FakeQueueNet net(line_, t_, octets_);
    return run_burst_schedule(net, plan, detail);
  }
  std::vector<double> probe_script;  // answers of the first hop probes (-1 = none)
  std::vector<BurstPlan> plans;

 private:
  QueueLine line_;
  double t_ = 1000;
  std::uint64_t octets_ = 0;
  int probe_index_ = 0;
};

}  // namespace lineest::testing
