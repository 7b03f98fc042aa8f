// The tx queue slope: the uplink rate from how the first hop's RTT climbs while
// an upload fills the uplink queue.
//   each queued byte delays the next packet by 1 / C, so
//   bytes sent ~ C x (time a probe left the queue)  ->  C = the fitted slope
// The backlog verdict decides whether the queue stood at all (a plateau or an
// RTT that never left the baseline says nothing about C). A clean slope seeds
// the line's estimates only when the epoch's TCP segments prove that the bytes
// it counted left this computer, and no LAN transfer shared the counter. It
// does not commit a line value.
// The sampler reads the queue in windows of a few probes: a window that met no
// standing queue (a sender still opening its window at the upload's start)
// says nothing of the upload after it, so while the capture has room for one
// more window it looks again, and the first window that met a standing queue
// (or else the last one) is the one classified. Once one met it, the sampler
// keeps looking until the capture ends: a probe that meets an empty queue
// while the sender goes on sending below the rate the queue drained at, but at
// most of it, shows the line had room then (a sender that fell back below the
// line after its start), so the queue's stand no longer shows the line held it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lineest/analysis/robust_stats.h"
#include "lineest/netenv/connection_census.h"

namespace lineest {

struct TxSlopeInput {
  std::vector<BacklogSample> samples;  // ms since the first probe, RTT ms, tx bytes since it
  bool probe_ran = false;              // the first-hop probe was started
  bool is_tx = false;
  std::string skip_reason;  // why no probe ran (may be empty)
  int lan_flows = 0;
  bool lan_veto = false;
  std::pair<LanShare, LanShare> shares;  // rx, tx of the epoch (invalid: unknown)
  double witness_segments = -1;          // TCP segments sent in the window; < 0: none
  // The sampler's windows after the classified one met the queue (each with
  // times and bytes since its own first probe).
  std::vector<std::vector<BacklogSample>> later;
  double dp_base_med_ms = 0;
  double dp_base_mad_ms = 0;
  // Whether segments x frame bytes cover claim_Bps over window_us (the line
  // decisions' delivery rule). Empty: nothing counts as delivered.
  std::function<bool(double claim_Bps, double segments, double frame_bytes, std::int64_t window_us)>
      delivery_backed;
};

// The seeded slopes, the newest last, at most 16.
struct TxSlopeHistory {
  std::deque<double> rates_Bps;
  void add(double rate_Bps);
  // The lower quartile (0 with fewer than 6 slopes).
  [[nodiscard]] double low_Bps() const;
};

struct TxSlopeOutcome {
  bool seeded = false;
  double rate_Bps = 0;
  std::string verdict;  // the backlog verdict word; empty without samples
  double excess_lo_ms = 0;  // the lowest RTT above the idle baseline after the first sample
  double tail_ms = 0;       // how far the RTT rose over the second half of the samples
  double drain_Bps = 0;     // the queue's drain while it stood (BacklogVerdict), 0 when none
  double drain_span_ms = 0;
  // What the line carried in the slowest stretch while the queue stood
  // (slowest_standing_drain): below the mean drain where the line slowed
  // during the upload (a boost bucket running dry). 0 when none.
  double slowest_drain_Bps = 0;
  // Probes of the later windows that met an empty queue while the sender sent
  // on at most of its rate; two or more: the line did not hold it throughout.
  int emptied_probes = 0;
  bool emptied = false;
};

// One window of the RTT sampler and the clock between windows.
struct SamplerWindowActs {
  // Appends one window's samples (times and bytes since its own first probe);
  // false when it ended early (a probe unanswered, a counter unread, a stop).
  std::function<bool(std::vector<BacklogSample>&)> window;
  std::function<double()> now_ms;  // the sampler's monotonic clock
};

struct SamplerWindows {
  std::vector<BacklogSample> kept;                // the window to classify
  std::vector<std::vector<BacklogSample>> later;  // the windows after it, once it met the queue
};

// Runs windows until one meets a standing queue (every probe after its first
// above the idle baseline by more than the noise bar), one ends early, or the
// next would end after deadline_ms (judged by the length of the last). kept is
// the window to classify: the one that met the queue, else the last whole one
// (a window that ended early only when it is the first or met the queue).
// After a window met the queue, the windows that follow until the deadline
// (or one ending early) are later.
SamplerWindows sample_uplink_queue(const SamplerWindowActs& acts, double base_ms, double noise_ms,
                                   double deadline_ms);

// The probes of the later windows that met no queue (at most the noise bar
// above the idle baseline) while the sender, until the window's next probe,
// sent at least three quarters of held_Bps, in windows that sent below the
// line (under 93 % of held_Bps: a sender at the line's rate keeps it full,
// whatever queue stands).
int probes_emptied_while_sending(const std::vector<std::vector<BacklogSample>>& later, double base_ms,
                                 double bar_ms, double held_Bps);

// What the line carried in the slowest stretch of the windows (kept, then
// the later ones) while the sender held the queue standing: the bytes sent
// between two probes over the time between their leaving the queue, over
// every stretch whose probes all met the queue (2 ms and 3 noise units above
// the idle baseline), that left it 300 ms or more apart with a hundred full
// frames or more sent between them, the sender sending at least half the
// stretch's rate between every two of its probes (a queue draining after the
// sender stopped reads nothing). Only the probes up to the first that met no
// queue count (kept's first excepted); kept's stretches only where no later
// window gives one (kept may hold the sender's climb into the queue).
// Bytes/s; 0 when no stretch qualifies.
double slowest_standing_drain(const std::vector<BacklogSample>& kept,
                              const std::vector<std::vector<BacklogSample>>& later, double base_ms, double noise_ms);

// Classifies the samples, writes its trace lines through log and, for a seeded
// slope, adds it to history. The caller stores and publishes a seeded rate.
TxSlopeOutcome estimate_tx_queue_slope(const TxSlopeInput& in, TxSlopeHistory& history,
                                       const std::function<void(const std::string&)>& log);

}  // namespace lineest
