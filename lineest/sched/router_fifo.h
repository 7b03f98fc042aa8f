// When the router's uplink queue reading is reused, measured or refused, and how
// a burst-tail result becomes a stored reading and its trace line.
//
// A stored reading (Q bytes, the queue delay D and the drain rate C it was
// computed with) is reused for 30 days when its method suits the seat ("burst_tail"
// on a wired seat, "burst_knee" on a wireless one), and without age limit when a
// wired burst reading meets a wireless seat behind the same gateway (the wired
// reading is the better one). Otherwise a fresh measurement is asked for, with a
// first burst sized from the stored Q.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "lineest/burstq/burst_tail.h"
#include "lineest/probes/band_search.h"
#include "lineest/store/store_records.h"

namespace lineest {

struct FifoValidity {
  bool reuse = false;
  bool wired_on_wireless = false;
  double age_s = -1;
};

[[nodiscard]] FifoValidity router_fifo_validity(const RouterFifo& fifo, bool wireless, double now_s);
// The store's trace sentence without its leading "router uplink FIFO: ".
[[nodiscard]] std::string router_fifo_summary(const RouterFifo& fifo);
// The line "router uplink FIFO: reused (...)".
[[nodiscard]] std::string router_fifo_reused_line(const RouterFifo& fifo, const FifoValidity& v);
// The NIC's timing floor in ms: the counter law's flush time or the coalescing tau.
[[nodiscard]] double nic_rx_tau_ms(const NicRecord& nic);
// Body packets of the first burst: 96 doubled while 1.5 x the stored Q needs more (at most 3072).
[[nodiscard]] int first_burst_packets(const RouterFifo& stored);
// A known seat's one second and no Q to size from: the largest first burst
// (96 doubled, at most 3072) of which one reading's three bursts fit the
// bytes it has. The series doubles its bursts until they overrun the queue,
// and a second of the uplink affords few of them: starting at the size it can
// afford reads a queue of up to two thirds of a burst at once (a 100 ms queue
// of an 8 Mbit/s uplink needs about 100 KB; 96 packets overrun it too little).
[[nodiscard]] int first_burst_packets_within(double budget_bytes);

struct FifoTailInputs {
  std::string host;
  int hop_ttl = 0;
  int if_index = 0;
  std::string flood_host;
  const CommittedRate* tx_committed = nullptr;  // the seat's measured tx line
  double tx_ballpark_Bps = 0;  // the start-up's tx ballpark: the reference when no measured line
  double rx_tau_ms = 0;
  const RouterFifo* stored = nullptr;
};
[[nodiscard]] BurstTailRequest router_fifo_tail_request(const FifoTailInputs& in);
// The series' reference rate (bytes/s) and its source: the measured tx line
// ("measured"), else the tx ballpark ("ballpark"), else none (0, "").
[[nodiscard]] std::pair<double, std::string> router_fifo_reference(const FifoTailInputs& in);

// What a finished burst-tail run means for the store and the trace.
struct FifoTailOutcome {
  bool has_candidate = false;  // a reading to merge
  RouterFifo candidate;
  std::string text;            // "%d clean / %d bursts, C=... (src), stats" (reading) or the refusal line
  bool refused = false;
  bool blocks_pass = false;    // no further burst-tail attempt in this start-up pass
};
// keep: "kept <summary>" or "no stored Q". now_s: Unix seconds of the reading.
// ref_src: the source of the series' reference rate ("measured", "ballpark").
[[nodiscard]] FifoTailOutcome router_fifo_tail_outcome(const BurstTailResult& r, const RouterFifo& stored,
                                                        const std::string& medium, double now_s,
                                                        const std::string& ref_src = "measured");
[[nodiscard]] std::string router_fifo_keep_text(const RouterFifo& stored);
// A stored reading keeps the queue delay D it was read with; its size in bytes
// is D x C for the drain rate C it was converted with. When a better C becomes
// known (a measured tx line, or a ballpark below a fill slope), the same D is
// worth (C' - C) x D more or fewer bytes:  Q' = Q + (C' - C) x D.
// Only a reading taken on the seat's current medium is re-converted.
struct FifoReconversion {
  bool changed = false;
  std::string text;  // the trace line ("re-converted ..." or "kept Q ..."), empty when nothing to say
};
// source: "measured" (a measured tx line was committed) or "ballpark" (the
// start-up tx ballpark landed). Changes fifo in place when it re-converts.
[[nodiscard]] FifoReconversion reconvert_fifo_reading(RouterFifo& fifo, const std::string& seat_medium,
                                                      double rate_Bps, const std::string& source);

// The reading a band search's overflow edge gives (method "overflow_edge"),
// to merge into the stored one. now_s: Unix seconds of the search.
[[nodiscard]] RouterFifo overflow_edge_candidate(const OverflowEdge& edge, double now_s);

}  // namespace lineest

namespace lineest {

// The receive counter at the start of a measurement window (low 32 bits, Unix s).
struct RxWindowSnapshot {
  std::uint32_t rx_octets = 0;
  double t_s = 0;
  bool ok = false;
};

// The receive rate over the window in bytes/s (0 when the read failed or the
// window is too short; an impossible rate counts as 0).
[[nodiscard]] double window_rx_rate(const RxWindowSnapshot& snap, bool read_ok, std::uint32_t rx_octets_now,
                                    double now_s);

}  // namespace lineest
