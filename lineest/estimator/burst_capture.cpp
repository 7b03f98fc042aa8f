// Organic burst capture: when the main loop sees organic traffic above the
// trigger, the interface octet counters are polled at a paced 1 kHz for
// Config::burst seconds while (beside upload bursts, when the path has a
// data-path TTL) a probe thread measures the RTT under load. The closed epoch
// goes to the line decisions, then the loop waits out the cool-down.
// Nothing here judges the line; it only records what the counters did.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <latch>
#include <mutex>
#include <system_error>
#include <thread>

#include "lineest/analysis/robust_stats.h"
#include "lineest/base/thread_body.h"
#include "lineest/base/units.h"
#include "lineest/core/capture_handover.h"
#include "lineest/core/tcp_counters.h"
#include "lineest/decisions/downlink_queue.h"
#include "lineest/estimator/epoch_evaluation.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/os/clock.h"
#include "lineest/passive/poll_calibration.h"
#include "lineest/passive/tx_queue_slope.h"
#include "lineest/probes/paced_capture.h"
#include "lineest/probes/probe_series.h"

namespace lineest {
namespace {

constexpr double kCapturePollRate_Hz = 1000.0;  // resolves 1 ms delivery structure of the burst
constexpr int kRttSamplerProbes = 12;
constexpr double kProbeRead_s = 0.25;           // the short cadence read at a burst's start
// A probe waits out a deep uplink queue (old modems hold 400 ms): one that
// gives up sooner sees no queue where the queue is deepest.
constexpr double kRttSamplerTimeout_s = 0.75;
constexpr int kProbePortSpan = 64;
constexpr int kUdpProbeBasePort = 33434;
constexpr double kMinRttRefresh_s = 60.0;       // idle RTT drifts slowly; refresh once a minute of bursts
constexpr double kCooldownPass_s = 0.1;         // the main loop's step
constexpr double kCooldownPublish_s = 1.0;      // the main loop's publication period
constexpr std::size_t kLineBufferBytes = 128;
// An upload's own connections name its resent share once they sent this much
// over the capture (a few dozen full segments): less reads a share of noise.
constexpr std::uint64_t kMinOwnSent_bytes = 100'000;
// How often a capture looks at its path (a link read, a route dump and
// /proc's TCP time-out count, about a tenth of a millisecond, never a wait): a
// route lost for a few tenths still shows, and a cut ends the capture.
constexpr std::int64_t kAttachmentCheck_us = 200'000;
// The TTL probe series of --sat-gate: 8 probes spread over the burst.
constexpr int kSeriesProbes = 8;
constexpr double kSeriesSpacingShare = 0.125;   // an eighth of the burst apart ...
constexpr double kSeriesSpacingLead_s = 0.02;   // ... less the probe's own time
constexpr double kSeriesProbeTimeout_s = 1.0;

// Keeps the polls before cut_us: what came later belongs to another transfer.
void keep_polls_before(PollSeries& series, std::int64_t cut_us) {
  std::size_t n = 0;
  while (n < series.t_us.size() && series.t_us[n] < cut_us) ++n;
  series.t_us.resize(n);
  series.octets.resize(std::min(n, series.octets.size()));
  series.pkts.resize(std::min(n, series.pkts.size()));
  series.late.resize(std::min(n, series.late.size()));
}

std::vector<BacklogSample> sampler_points_as_backlog(const std::vector<RttSamplerPoint>& points) {
  std::vector<BacklogSample> out;
  out.reserve(points.size());
  for (const RttSamplerPoint& p : points) out.push_back({p.ms_since_first, p.rtt_ms, p.tx_octets_since_first});
  return out;
}

}  // namespace

namespace {

// A probe thread of the capture runs on the estimator's clock: it starts only
// once the thread has joined the clock, so a test's clock cannot run through
// the capture before the probes begin.
std::thread start_clock_thread(Clock& clock, std::function<void()> body) {
  std::latch attached(1);
  std::thread thread([&clock, &attached, body = std::move(body)] {
    clock.attach_thread();
    attached.count_down();
    body();
  });
  attached.wait();
  return thread;
}

}  // namespace

void RealEstimator::burst_rtt_sampler(const std::string& target, int ttl, int ifindex, double idle_ms,
                                      double dispersion_ms, double deadline_ms, std::vector<RttSamplerPoint>* out,
                                      std::vector<std::vector<BacklogSample>>* later,
                                      const std::atomic<bool>* handed_over) {
  std::lock_guard probe(probe_mutex_);
  SamplerWindowActs acts;
  acts.now_ms = [this] { return static_cast<double>(clock_->monotonic_us()) / kUsPerMs; };
  acts.window = [&](std::vector<BacklogSample>& window) {
    double t0_ms = 0;
    std::uint32_t tx0 = 0;
    for (int i = 0; i < kRttSamplerProbes; ++i) {
      // A capture that handed over to a download ends its windows with it: the
      // download waits for them.
      if (!is_running() || cancel_requested() || handed_over->load()) return false;
      const IfCounters c = read_counters(ifindex);
      if (!c.ok) return false;
      const double t_ms = acts.now_ms();
      if (i == 0) {
        t0_ms = t_ms;
        tx0 = c.out_octets;
      }
      const int port = kUdpProbeBasePort + (probe_sequence_++ % kProbePortSpan);
      const auto rtt = udp_probe(target, ttl, port, kRttSamplerTimeout_s);
      if (!rtt) return false;
      window.push_back({t_ms - t0_ms, *rtt, static_cast<double>(static_cast<std::uint32_t>(c.out_octets - tx0))});
    }
    return true;
  };
  SamplerWindows windows = sample_uplink_queue(acts, idle_ms, dispersion_ms, deadline_ms);
  for (const BacklogSample& s : windows.kept) out->push_back({s.t_ms, s.rtt_ms, s.bytes});
  *later = std::move(windows.later);
}

void RealEstimator::burst_ttl_series(const std::string& target, int ttl, int ifindex,
                                     std::vector<LoadedRttSample>* out, const std::atomic<bool>* capture_over) {
  std::lock_guard probe(probe_mutex_);
  // Probes after the capture closed would time an idle line: the series ends with it.
  const auto over = [this, capture_over] { return capture_over->load() || !is_running() || cancel_requested(); };
  std::mutex wait_mutex;
  std::condition_variable wait_cv;
  LoadedSeriesActs acts;
  acts.probe = [&](std::uint16_t port) { return udp_probe(target, ttl, port, kSeriesProbeTimeout_s); };
  acts.now_s = [this] { return clock_->steady_s(); };
  acts.sleep_s = [&](double s) {
    std::unique_lock lock(wait_mutex);
    clock_->wait_for(lock, wait_cv, s, over);
  };
  acts.cancelled = over;
  const OctetCounterReader reader = [&]() -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    const IfCounters c = read_counters(ifindex);
    if (!c.ok) return std::nullopt;
    return std::make_pair(c.in_octets, c.out_octets);
  };
  const double spacing = std::max(0.0, config_.burst * kSeriesSpacingShare - kSeriesSpacingLead_s);
  *out = rtt_under_load_series(kSeriesProbes, spacing, reader, kUdpProbeBasePort, acts);
}

bool RealEstimator::capture_burst(const MainLoopArgs& args, bool tx, bool hwm, double* last_active,
                                  double backoff_max_secs, int* backoff_level, double* backoff_until,
                                  bool* handed_over) {
  if (handed_over) *handed_over = false;
  const int ifindex = args.ifindex;
  ++captures_;
  capture_tx_dir_ = tx;
  // 1. The epoch note opens with the burst's direction.
  trace_.set_note("burst on #" + std::to_string(ifindex) + (tx ? " (tx/upload)" : " (rx/download)"));
  // 2. A missing or month-old counter cadence: a short probe read first.
  if (!store_.cur_nic.empty()) {
    const PollCal& cal = store_.nic_record(store_.cur_nic).poll_cal;
    if (older_than_30_days(cal.cadence_min_us, clock_->unix_s() - cal.t)) {
      const PacedPoll probe = deps_.paced_poll ? deps_.paced_poll(ifindex, kProbeRead_s, 0.0)
                                               : paced_counter_poll(static_cast<std::uint32_t>(ifindex), kProbeRead_s, 0.0);
      calibrate_poll(probe, tx ? 1 : 0, true);
    }
  }

  // 3-5. The RTT sampler runs beside bursts (uploads: the uplink queue and its
  // drain; downloads: whether the downlink queue stood) on a path with a data-path
  // TTL (the start-up gate's stands in for a dp_ttl of 0) and
  // a seat with an idle dp-RTT baseline and its dispersion: without them there
  // is nothing to read a queue against. With --sat-gate and a dp TTL the TTL
  // probe series runs instead.
  const int ttl2 = args.dp_ttl;
  bool eligible = false;
  std::string skip_reason;
  double idle_ms = 0, dispersion_ms = 0;
  if (!config_.no_probes && (!config_.sat_gate || args.dp_ttl == 0) && ifindex != 0) {
    const auto seat = store_.seat.find(seat_key(store_.cur_nic, store_.cur_line));
    idle_ms = seat != store_.seat.end() ? seat->second.dp_base_med : 0.0;
    dispersion_ms = seat != store_.seat.end() ? seat->second.dp_base_mad : 0.0;
    skip_reason = shared_line_unavailable_reason(ttl2 > 0, idle_ms, dispersion_ms, false);
    eligible = skip_reason.empty();
  }
  std::vector<RttSamplerPoint> sampler_points;
  std::vector<std::vector<BacklogSample>> sampler_later;
  // The sampler says when it is done, so the capture can wait for it on the
  // clock before it joins (a join alone would hold a test's clock still).
  std::mutex sampler_mutex;
  std::condition_variable sampler_cv;
  bool sampler_done = false;
  std::atomic<bool> sampler_handed_over{false};
  const auto wait_for_sampler = [&] {
    // A window still running at the capture's end ends within its probes' timeouts.
    std::unique_lock lock(sampler_mutex);
    clock_->wait_for(lock, sampler_cv, kRttSamplerProbes * kRttSamplerTimeout_s + 1.0, [&] { return sampler_done; });
  };
  // A capture that ends early (an exception) ends the sampler's windows as a
  // hand-over does, waits for it and joins it before what it writes to goes.
  ScopedThread probe_thread([&] {
    sampler_handed_over.store(true);
    wait_for_sampler();
  });
  if (eligible) {
    // The sampler looks again while the capture runs: its windows end with it.
    const double capture_end_ms =
        static_cast<double>(clock_->monotonic_us()) / kUsPerMs + config_.burst * kMsPerS;
    try {
      probe_thread.own(start_clock_thread(*clock_, [&, capture_end_ms] {
        run_thread_body("burst RTT sampler", [this](const std::string& line) { log(line); }, [&] {
          burst_rtt_sampler(args.target, ttl2, ifindex, idle_ms, dispersion_ms, capture_end_ms, &sampler_points,
                            &sampler_later, &sampler_handed_over);
        });
        {
          std::lock_guard done(sampler_mutex);
          sampler_done = true;
        }
        sampler_cv.notify_all();
      }));
    } catch (const std::system_error&) {
      // No thread to be had: the burst is captured without RTT samples.
    }
  }
  // 6. With --sat-gate and a dp TTL the TTL probe series times the data path
  // under load instead, for downloads and uploads alike.
  std::vector<LoadedRttSample> series_samples;
  std::atomic<bool> capture_over{false};
  // The series ends with the capture, also with one that ends early.
  ScopedThread series_thread([&] { capture_over.store(true); });
  if (config_.sat_gate && args.dp_ttl != 0 && !config_.no_probes && !args.target.empty()) {
    try {
      series_thread.own(start_clock_thread(*clock_, [&] {
        run_thread_body("burst TTL series", [this](const std::string& line) { log(line); },
                        [&] { burst_ttl_series(args.target, args.dp_ttl, ifindex, &series_samples, &capture_over); });
      }));
    } catch (const std::system_error&) {
      // No thread to be had: the burst is captured without dp-RTT samples.
    }
  }

  // 7-8. Publish the burst, then the paced capture.
  publish_sample(!tx, tx);
  note_capture_lan_flows(ifindex);
  capture_start_ms_ = clock_->unix_ms();
  capture_start_qpc_ = clock_->monotonic_us();
  backoff_watch_.capture_opened();
  CapturedEpoch epoch;
  epoch.tx = tx;
  const double period_us = kUsPerS / kCapturePollRate_Hz;
  // The counters just before the first poll: the own byte history's base.
  const IfCounters capture_base = read_counters(ifindex);
  // The capture ends early when its transfer is over and one in the other
  // direction has begun: that one is captured next, from its start.
  CaptureTrigger levels;
  {
    std::lock_guard g(mutex_);
    levels = capture_trigger_;
    const double setting_Bps = setup_.trigger_mbit * kBytesPerMbit;
    if (!(levels.rx_Bps > 0)) levels.rx_Bps = setting_Bps;
    if (!(levels.tx_Bps > 0)) levels.tx_Bps = setting_Bps;
  }
  CaptureHandover handover(tx, levels.rx_Bps, levels.tx_Bps, capture_start_qpc_);
  // The RTT sampler probes on through the capture: its probes and their
  // answers are no traffic of the line's (they would hide the idle before the
  // next transfer).
  std::uint64_t own_rx = own_probe_rx_octets_.load();
  std::uint64_t own_tx = own_probe_tx_octets_.load();
  // The path is looked at while the capture runs: a route lost and back
  // within it still cut its transfer short, and a cut capture ends at once.
  std::int64_t attachment_seen_us = -1;
  // What the transfer's own connections send and resend is counted from the
  // capture's first look at its sockets to its last.
  sent_tally_.open(clock_->monotonic_us());
  sockets_looked_us_ = -1;
  const PollStop stop = [this, &handover, &own_rx, &own_tx, &attachment_seen_us](
                            std::int64_t t_us, std::int64_t rx, std::int64_t tx_octets) {
    if (attachment_seen_us < 0 || t_us - attachment_seen_us >= kAttachmentCheck_us) {
      attachment_seen_us = t_us;
      watch_path();
      if (path_watch_.cut_now() != PathCut::none) return true;
    }
    const std::uint64_t r = own_probe_rx_octets_.load();
    const std::uint64_t t = own_probe_tx_octets_.load();
    const auto own_r = static_cast<std::int64_t>(r - own_rx);
    const auto own_t = static_cast<std::int64_t>(t - own_tx);
    own_rx = r;
    own_tx = t;
    return handover.add(t_us, rx, tx_octets, own_r, own_t);
  };
  if (deps_.watched_poll) {
    epoch.poll = deps_.watched_poll(ifindex, config_.burst, period_us, stop);
  } else if (deps_.paced_poll) {
    epoch.poll = deps_.paced_poll(ifindex, config_.burst, period_us);
  } else {
    epoch.poll = paced_counter_poll(static_cast<std::uint32_t>(ifindex), config_.burst, period_us, {}, stop);
  }
  if (handover.taken_over()) log_handover(handover, tx, true);

  feed_capture_bytes(epoch.poll, capture_base);
  // The capture's polls into each direction's transfer run (the close read then only rebases).
  transfer_runs_.set_triggers(levels.rx_Bps, levels.tx_Bps);
  transfer_runs_.add_capture(epoch.poll.rx, epoch.poll.tx, capture_start_qpc_, clock_->monotonic_us());
  sockets_looked_us_ = -1;
  watch_path();  // the path as the capture closes
  sent_tally_.close();

  // 9-10. Close the span, join the probe thread.
  IfCounters end_counters;
  double end_s = 0;
  {
    const IfCounters c = read_counters(ifindex);
    capture_end_qpc_ = clock_->monotonic_us();
    end_counters = c;
    end_s = clock_->steady_s();
    feed_counter_history(c, capture_end_qpc_);
    // How long the line has been quiet at the capture's end: the back-off
    // set after it tells a finished transfer from one still running.
    backoff_watch_.capture_closed(c, clock_->steady_s(),
                                  capture_quiet_tail_s(epoch.poll.rx, epoch.poll.tx, capture_start_qpc_,
                                                       capture_end_qpc_, backoff_watch_.floor_Bps()));
    // The span is the polling itself, not the evaluation that follows it.
    feed_usage_capture_span(capture_start_qpc_, capture_end_qpc_);
  }
  if (handover.taken_over()) sampler_handed_over.store(true);
  if (probe_thread.joinable()) {
    wait_for_sampler();
    probe_thread.join();
  }
  capture_over.store(true);
  series_thread.join();
  for (const LoadedRttSample& v : series_samples) {
    epoch.dp_rtt_ms.push_back(v.rtt_ms);
    epoch.dp_rx_Bps.push_back(v.rx_Bps);
    epoch.dp_tx_Bps.push_back(v.tx_Bps);
  }

  // The epoch is the captured transfer's: a transfer the other way that took
  // over is no part of it (its bytes would make the epoch look mixed) and is
  // captured next. The own byte history above has had the whole poll.
  if (handover.taken_over()) {
    keep_polls_before(epoch.poll.rx, handover.begun_us());
    keep_polls_before(epoch.poll.tx, handover.begun_us());
  }

  // 11. TCP segments sent (and resent) during the capture.
  burst_tcp_out_segs_ = -1.0;
  burst_tcp_resent_segs_ = -1.0;
  std::uint32_t out4 = 0, out6 = 0, re4 = 0, re6 = 0;
  if (tcp_stats_ok_ && read_tcp_segment_counters(&out4, &out6, &re4, &re6)) {
    burst_tcp_out_segs_ = static_cast<double>(static_cast<std::uint32_t>(out6 - tcp_out_segs_v6_)) +
                          static_cast<double>(static_cast<std::uint32_t>(out4 - tcp_out_segs_v4_));
    burst_tcp_resent_segs_ = static_cast<double>(static_cast<std::uint32_t>(re6 - tcp_retrans_v6_)) +
                             static_cast<double>(static_cast<std::uint32_t>(re4 - tcp_retrans_v4_));
  }
  // An upload's own connections say what it resent, in bytes, over the
  // capture: the namespace's counters also hold other programs' segments and
  // the sender's start before the capture.
  if (tx) take_own_resent_share();

  // 12. Cancelled: the epoch is not evaluated.
  if (cancel_requested()) {
    trace_.take_note();
    publish_sample(false, false);
    return false;
  }

  // 13. How well the capture kept its pace, and what it shows of the NIC's cadence.
  trace_poll_pace(epoch.poll);
  calibrate_poll(epoch.poll, tx ? 1 : 0, false);
  take_fine_preroll(epoch.poll);

  // 14. Timing record.
  EpochTiming timing;
  timing.close_unix_s = clock_->unix_s();
  timing.close_steady_s = clock_->steady_s();
  timing.start_ms = capture_start_ms_;
  timing.end_ms = clock_->unix_ms();
  {
    std::lock_guard g(mutex_);
    timing.min_rtt_ms = min_ping_ms_;
    timing.trigger_Bps = capture_trigger_.of(tx) > 0 ? capture_trigger_.of(tx) : setup_.trigger_mbit * kBytesPerMbit;
  }
  timing.end_qpc = capture_end_qpc_;
  timing.start_qpc = capture_start_qpc_;
  // An epoch captured while the tx top-up's own flood ran is kept from the tx ranker.
  timing.top_up = active_measurement_running_.load();

  // 15. The tx queue slope from the RTT sampler's points; its verdict travels
  // with the epoch. A download's probes read its own queue at the line.
  if (!tx) {
    const DownlinkQueue q = read_downlink_queue(sampler_points_as_backlog(sampler_points), idle_ms, dispersion_ms,
                                                config_.sat_rtt_min_infl_ms);
    timing.downlink_queue_stood = q.stood;
    timing.downlink_queue_judged = q.judged;
    if (q.judged) note(downlink_queue_text(q));
  } else {
    const EpochStepHooks& hooks = epoch_state().hooks;
    const bool lan = !sampler_points.empty() && hooks.lan_veto_active && hooks.lan_veto_active();
    // A census that could not read every table is no evidence: no LAN flows.
    const int lan_flows = lan ? std::max(0, count_lan_flows(ifindex)) : 0;
    estimate_tx_queue_slope(sampler_points, sampler_later, eligible, tx, skip_reason, lan_flows, lan, timing);
  }

  // 16. Hand-off: on the per-flow tier the epoch waits for the byte lane; on
  // the counter tier an epoch whose transfer still runs at the close waits for
  // its end (a cut or a stall anywhere in it voids it), unless the other
  // direction took over or its path is already known to have failed it; the
  // others are evaluated now.
  bool per_flow = false;
  {
    std::lock_guard g(mutex_);
    per_flow = flow_source_ == "etw_per_flow";
  }
  EpochHold hold;
  hold.dir = tx ? 1 : 0;
  hold.transfer_start_us = transfer_start_us(hold.dir, capture_start_qpc_);
  // On the per-flow tier the byte lane's own wait stands (its flow ticks follow
  // the epoch's end), also between two lane windows, when the source reads
  // "counters" for a step.
  hold.transfer = !per_flow && !flow_tier_seeded() && !handover.taken_over() &&
                  capture_transfer_running(tx ? epoch.poll.tx : epoch.poll.rx, levels.of(tx), capture_start_qpc_,
                                           capture_end_qpc_) &&
                  !path_watch_.disturbance(hold.transfer_start_us, capture_end_qpc_);
  hold.lane = per_flow;
  if (capture_end_qpc_ > capture_start_qpc_) {
    hold.rate_Bps = static_cast<double>(series_bytes(tx ? epoch.poll.tx : epoch.poll.rx)) /
                    (static_cast<double>(capture_end_qpc_ - capture_start_qpc_) / kUsPerS);
  }
  if (hold.lane || hold.transfer) {
    stash_pending_epoch(std::move(epoch), args, hwm, timing, last_active, backoff_max_secs, backoff_level,
                        backoff_until, hold);
  } else {
    // A held epoch is decided first, on its own line: this one's note waits meanwhile.
    if (pending_epoch_held()) {
      std::string note_so_far = trace_.take_note();
      supersede_pending_epoch(last_active, backoff_max_secs, backoff_level, backoff_until);
      trace_.set_note(std::move(note_so_far));
    }
    settle_disturbance(timing, hold.transfer_start_us, capture_end_qpc_);
    handover_waiting_ = handover.taken_over();
    const bool committed = evaluate_epoch(epoch, args, hwm, last_active, timing);
    handover_waiting_ = false;
    passive_capture_backoff(committed, backoff_max_secs, backoff_level, backoff_until);
  }

  // 17. The loop's base read becomes this one.
  {
    const IfCounters c = read_counters(ifindex);
    feed_counter_history(c, clock_->monotonic_us());
    sampler_.rebase(c, clock_->steady_s());
  }

  // The other direction took over: its transfer is captured at once, with the
  // idle time the poll saw before it as its onset's gap. A minimum RTT read
  // beside it would time a loaded line, and a cool-down would let its start pass.
  const auto hand_over = [&] {
    onset_gap_us_ = handover.idle_before_s() * kUsPerS;
    onset_dir_ = tx ? 1 : 2;
    onset_unix_s_ = clock_->unix_s();
    publish_sample(false, false);
    if (handed_over) *handed_over = true;
    return true;
  };
  if (handover.taken_over()) return hand_over();

  // 18. Minimum-RTT refresh.
  const double now = clock_->steady_s();
  if (min_ping_ms_ <= 0 || now - last_min_rtt_s_ > kMinRttRefresh_s) {
    measure_min_rtt(args.target, args.dp_ttl, false);
    std::string reason;
    const bool quiet = ifindex != 0 && !check_foreign_traffic(ifindex, &reason);
    check_dp_rtt_baseline(quiet);
    last_min_rtt_s_ = now;
  }

  // 19. Publish and cool down.
  publish_sample(false, false);
  if (wait_polling(config_.cooldown, tx, last_active, backoff_max_secs, backoff_level, backoff_until, &handover,
                   end_counters, end_s)) {
    return false;
  }
  if (handover.taken_over()) return hand_over();
  return true;
}

void RealEstimator::take_own_resent_share() {
  const std::optional<SentTally::Totals> own = sent_tally_.totals();
  if (!own || own->mss == 0 || own->sent_bytes < kMinOwnSent_bytes) return;
  const double mss = own->mss;
  const double share = static_cast<double>(own->resent_bytes) / static_cast<double>(own->sent_bytes);
  std::string counters = "unread";
  if (burst_tcp_out_segs_ > 0 && burst_tcp_resent_segs_ >= 0) {
    char c[64];
    std::snprintf(c, sizeof c, "%.1f %% of the segments", 100.0 * burst_tcp_resent_segs_ / burst_tcp_out_segs_);
    counters = c;
  }
  char buf[200];
  std::snprintf(buf, sizeof buf, "tx resent: %.1f %% of the %.2f MB its own %d connection%s sent (the namespace's: %s)",
                100.0 * share, static_cast<double>(own->sent_bytes) * 1e-6, own->sockets, own->sockets == 1 ? "" : "s",
                counters.c_str());
  note(buf);
  // In segments of its own size, as the decisions count them.
  burst_tcp_out_segs_ = static_cast<double>(own->sent_bytes) / mss;
  burst_tcp_resent_segs_ = static_cast<double>(own->resent_bytes) / mss;
}

void RealEstimator::log_handover(const CaptureHandover& handover, bool captured_tx, bool in_capture) {
  char buf[kLineBufferBytes];
  std::snprintf(buf, sizeof buf, "%s %.1f s%s: %s took over from the %s (line idle %.1f s before it)",
                in_capture ? "capture ended after" : "cool-down ended", handover.at_s(),
                in_capture ? "" : " after the capture began", captured_tx ? "a download" : "an upload", captured_tx ? "upload" : "download",
                handover.idle_before_s());
  log(buf);
}

std::pair<bool, bool> RealEstimator::poll_step(std::int64_t qpc_now, double* last_active) {
  if (!pending_epoch_held()) return {false, false};
  bool restart = false;
  {
    std::lock_guard g(mutex_);
    restart = restart_requested_;
  }
  if (restart) {
    drop_pending_epoch("reset requested");
    return {false, false};
  }
  // The byte lane's newest event time from the per-flow capture; without a
  // running capture it is unknown (0) and a held epoch is released by the time-out.
  lane_stamp_seen_ = lane_time_us();
  const std::optional<bool> outcome = release_pending_epoch(lane_stamp_seen_, qpc_now, last_active);
  if (!outcome) return {false, false};
  return {*outcome, true};
}

// The cool-down keeps the live readout current: each pass reads the counters
// into the history, and once a second the live rates are published, as the main
// loop does; a readout frozen at the burst's rate would outlast the transfer.
// It keeps the loop from taking the captured transfer again at once; a
// transfer in the other direction is not that one, and an upload that follows
// a download within a second or two would be over before a full cool-down
// ends, so it ends the cool-down.
bool RealEstimator::wait_polling(double seconds, bool captured_tx, double* last_active, double backoff_max_secs,
                                 int* backoff_level, double* backoff_until, CaptureHandover* handover,
                                 const IfCounters& base, double base_t_s) {
  const double deadline = clock_->steady_s() + seconds;
  IfCounters last = base;
  double last_t_s = base_t_s;
  std::uint64_t own_rx = own_probe_rx_octets_.load();
  std::uint64_t own_tx = own_probe_tx_octets_.load();
  double last_pub = clock_->steady_s();
  for (;;) {
    ++loop_passes_;
    if (pending_epoch_held()) {
      const auto [outcome, released] = poll_step(clock_->monotonic_us(), last_active);
      if (released) passive_capture_backoff(outcome, backoff_max_secs, backoff_level, backoff_until);
    }
    const double remaining = deadline - clock_->steady_s();
    if (remaining <= 0) return false;
    if (wait_for(std::min(remaining, kCooldownPass_s))) return true;
    watch_path_when_due();
    if (ifindex_ > 0) {
      const IfCounters c = read_counters(ifindex_);
      feed_counter_history(c, clock_->monotonic_us());
      backoff_watch_.read(c, clock_->steady_s());
      if (handover && c.ok) {
        const double now_s = clock_->steady_s();
        const double dt_s = now_s - last_t_s;
        const std::uint64_t own_r = own_probe_rx_octets_.load();
        const std::uint64_t own_t = own_probe_tx_octets_.load();
        const auto own_rx_d = static_cast<double>(own_r - own_rx);
        const auto own_tx_d = static_cast<double>(own_t - own_tx);
        own_rx = own_r;
        own_tx = own_t;
        if (last.ok && dt_s > 0) {
          const double rx = static_cast<std::uint32_t>(c.in_octets - last.in_octets);
          const double tx = static_cast<std::uint32_t>(c.out_octets - last.out_octets);
          handover->step(dt_s, rx / dt_s, tx / dt_s, own_rx_d / dt_s, own_tx_d / dt_s);
        } else {
          handover->gap();
        }
        last = c;
        last_t_s = now_s;
        if (handover->taken_over()) {
          log_handover(*handover, captured_tx, false);
          return false;
        }
      }
      if (backoff_watch_.other_direction_transfer(captured_tx)) {
        char buf[kLineBufferBytes];
        std::snprintf(buf, sizeof buf, "cool-down ended after %.1f s: %s began after the %s capture",
                      seconds - (deadline - clock_->steady_s()), captured_tx ? "a download" : "an upload",
                      captured_tx ? "upload" : "download");
        log(buf);
        return false;
      }
    }
    if (clock_->steady_s() - last_pub >= kCooldownPublish_s) {
      last_pub = clock_->steady_s();
      publish_sample(false, false);
    }
  }
}

}  // namespace lineest
