// The records the line store keeps and their JSON forms in linespeed_fp.json.
// Other subsystems fill them (probing, calibration, decisions, the NIC offload
// query); the store only keeps, writes and reads them.
//
// Conventions: a number never learned is 0 and counts as set when > 0; the four
// coalescing timings are NaN while unset; offload states are -1 until read; texts
// are empty until learned; every time is Unix seconds as a double. Rates are bytes
// per second. Every record is a plain value.
//
// Writers return the insertion-ordered JSON object with the keys in file order;
// readers take the parent object and the key, never throw, and give the default
// record when the member is missing or not an object.
#pragma once

#include <array>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lineest/analysis/band.h"
#include "lineest/analysis/buffer_depth.h"
#include "lineest/analysis/first_byte_fit.h"
#include "lineest/analysis/nic_law.h"
#include "lineest/analysis/throughput_evidence.h"
#include "lineest/store/store_json.h"

namespace lineest {

inline constexpr double kStoreNaN = std::numeric_limits<double>::quiet_NaN();

// JSON forms of the analysis records the store keeps (Band, BurstPass,
// BufferDepth); readers as above.
StoreWriteJson band_to_json(const Band& band);
Band band_from_json(const StoreReadJson& parent, std::string_view key);
StoreWriteJson burst_pass_to_json(const BurstPass& v);
BurstPass burst_pass_from_json(const StoreReadJson& parent, std::string_view key);
StoreWriteJson buffer_depth_to_json(const BufferDepth& v);
BufferDepth buffer_depth_from_json(const StoreReadJson& parent, std::string_view key);


// ---- sub-objects of the seat entry and the seat facts ----

struct CommittedRate {
  double bps = 0;
  double t = 0;
  std::int32_t tier = 0;
  // The evidence the value went out with ("ev": what its transfer carried and
  // sent, bytes/s, 0 unknown; whether others shared the line beside it, and
  // then what the router counted crossing it, ours and theirs, 0 none).
  // stamped is false only for a record read from a file without it, written
  // before values carried their evidence.
  bool stamped = true;
  double carried_bps = 0;
  double sent_bps = 0;
  bool shared = false;
  double counted_bps = 0;
  static StoreWriteJson to_json(const CommittedRate& v);
  static CommittedRate from_json(const StoreReadJson& parent, std::string_view key);
};

struct HighWater {
  double bps = 0;
  double t = 0;
  // The evidence of the reading that set the mark ("ev", as a committed
  // rate's): stamped is false only for a mark read from a file without it,
  // written before marks carried their evidence.
  bool stamped = true;
  double carried_bps = 0;
  double sent_bps = 0;
  bool shared = false;
  double counted_bps = 0;
  static StoreWriteJson to_json(const HighWater& v);
  static HighWater from_json(const StoreReadJson& parent, std::string_view key);
};


struct DemoteRun {
  std::int32_t n = 0;
  double t_first = 0;
  double t_last = 0;
  double max_bps = 0;
  static StoreWriteJson to_json(const DemoteRun& v);
  // Unset (all zero) unless n > 0 and max_bps > 0 after reading.
  static DemoteRun from_json(const StoreReadJson& parent, std::string_view key);
};

struct WanRate {
  double bps = 0;
  std::string seat;
  std::string medium;
  bool clean = false;
  double t = 0;
  static StoreWriteJson to_json(const WanRate& v);
  static WanRate from_json(const StoreReadJson& parent, std::string_view key);
};

struct RxPeak {
  double bps = 0;
  std::vector<double> hist;
  double t = 0;
  std::string method;
  double fit_peak_bps = 0;
  double fit_cir_bps = 0;
  Band knee_b;
  std::int32_t fit_pairs = 0;
  double fit_t = 0;
  bool is_set() const { return bps > 0 || fit_peak_bps > 0; }
  static StoreWriteJson to_json(const RxPeak& v);
  static RxPeak from_json(const StoreReadJson& parent, std::string_view key);
};


// ---- sub-objects of the line entry ----

struct RateLimit {
  bool works = false;
  std::int32_t max_k = 0;
  std::vector<std::pair<std::int32_t, std::int32_t>> samples;  // (train length k, answers n)
  static StoreWriteJson to_json(const RateLimit& v);
  // Samples in the order the parsed object yields them (byte order of the keys).
  static RateLimit from_json(const StoreReadJson& value);
};

struct PathFact {
  std::string nic;
  std::string gateway_ip;
  std::string direction;
  std::string hop_ip;
  std::int32_t hop_ttl = 0;
  double route_t = 0;
  std::int32_t ttl = 0;
  RateLimit ratelimit;
  double t = 0;
  bool valid() const { return !hop_ip.empty() && hop_ttl > 0 && ttl > 0 && t > 0; }
};
StoreWriteJson path_facts_to_json(const std::vector<PathFact>& facts);
std::vector<PathFact> path_facts_from_json(const StoreReadJson& entry, std::string_view key);

struct RouterFifo {
  double q_bytes = 0;
  double q_delay_ms = 0;
  std::string method;
  Band band;
  double t = 0;
  std::string seat;
  std::string medium;
  double c_bps = 0;
  std::string c_src;
  bool is_set() const { return q_bytes > 0 && !method.empty(); }
  // Replaces this record by the candidate unless a stored burst reading outranks it.
  void merge(const RouterFifo& candidate);
  // q_bytes when set and not a "burst_plateau_min" reading, else 0.
  double usable_q_bytes() const;
  // Re-converts a knee or tail FIFO to a better reference rate; true when changed.
  bool rebase(double rate_Bps, const std::string& source);
  static StoreWriteJson to_json(const RouterFifo& v);
  static RouterFifo from_json(const StoreReadJson& parent, std::string_view key);
};

struct TxCbs {
  double cbs_bytes = 0;
  std::string method;
  Band band;
  double drain_bps = 0;
  double t = 0;
  double peak_bps = 0;
  std::string peak_method;
  double peak_t = 0;
  std::string regime;
  std::string seat;
  std::string medium;
  bool is_set() const { return !method.empty(); }
  // Replaces this knee by the candidate unless a fitted knee outranks a bound.
  void merge(const TxCbs& candidate);
  static StoreWriteJson to_json(const TxCbs& v);
  static TxCbs from_json(const StoreReadJson& parent, std::string_view key);
};

// ---- NIC entry sub-objects ----

struct OffloadFeature {
  std::string st;  // "ok", "unavail", "no_row"; empty = not queried
  std::int32_t en4 = -1;
  std::int32_t en6 = -1;
  std::int32_t op4 = -1;
  std::int32_t op6 = -1;
  std::int32_t fr4 = -1;
  std::int32_t fr6 = -1;
  bool per_family = true;  // not written; false for URO ("en", "op", "fr" in en4/op4/fr4)
  static StoreWriteJson to_json(const OffloadFeature& v);
  static OffloadFeature from_json(const StoreReadJson& offloads, std::string_view key,
                                  bool per_family);
};

struct UdpEvt {
  std::string decl;  // "yes", "no", "unknown"
  std::int32_t lvl = 0;
  double t = 0;
  static StoreWriteJson to_json(const UdpEvt& v);
};

struct UdpCap {
  std::string st;
  std::int32_t uro_sup = -1;
  std::int32_t uso_max4 = -1;
  std::int32_t uso_max6 = -1;
  std::int32_t uso_seg4 = -1;
};

struct GlobOffload {
  std::string st;
  std::int32_t rsc = -1;
  std::int32_t task = -1;
  std::int32_t pcf = -1;
};

struct NicOffloads {
  OffloadFeature rsc;
  OffloadFeature lso;
  OffloadFeature uso;
  OffloadFeature uro{"", -1, -1, -1, -1, -1, -1, false};  // URO has no per-family settings
  UdpEvt udp_evt;
  UdpCap udp_cap;
  GlobOffload glob;
  double t = 0;
  static bool present(const NicOffloads& v);
};
StoreWriteJson offloads_to_json(const NicOffloads& offloads);

struct RscBasis {
  std::string verdict;
  std::string reason;
  double k = 0;
  double m = 0;
  double dpkts = 0;
  double doct = 0;
  double n1601 = 0;
  double s1601 = 0;
  double n1602 = 0;
  double s1602 = 0;
  double bb = 0;
  double span_s = 0;
  double t = 0;
};
StoreWriteJson rsc_basis_to_json(const RscBasis& basis);

struct RscNbl {
  std::string verdict;
  std::string reason;
  double kc = 0;
  double dpkts = 0;
  double doct = 0;
  double n1227 = 0;
  double c1227 = 0;
  double exc = 0;
  double ge2 = 0;
  double span_s = 0;
  double t = 0;
};
StoreWriteJson rsc_nbl_to_json(const RscNbl& nbl);

struct UdpOffload {
  std::string rx;
  std::int32_t rx_lvl = 0;
  std::string tx;
  std::int32_t tx_lvl = 0;
  bool ran = false;
  bool lost = false;
  double span_s = 0;
  double dpkts = 0;
  double doct = 0;
  double n1515 = 0;
  double uro_seg = 0;
  double uro_exc = 0;
  double uro_ge2 = 0;
  double uro_b = 0;
  double n1482 = 0;
  double uso_msg = 0;
  double uso_hw = 0;
  double uso_sw = 0;
  double uso_dg = 0;
  double uso_split = 0;
  double t = 0;
  static bool present(const UdpOffload& v) { return !v.rx.empty() || !v.tx.empty(); }
};
StoreWriteJson udp_offload_to_json(const UdpOffload& udp);

struct BasisCert {
  bool rx = false;
  bool tx = false;
  double bpp_rx = 0;
  double bpp_tx = 0;
  double ub = 0;
  double t = 0;
  static bool present(const BasisCert& v) { return v.rx || v.tx; }
};
StoreWriteJson basis_cert_to_json(const BasisCert& cert);

struct OffloadState {
  std::string core;
  std::int32_t core_lvl = 0;
  std::string iface;
  std::int32_t iface_lvl = 0;
  std::string modern;
  std::int32_t modern_lvl = 0;
  bool kw = false;
  std::uint64_t n1226 = 0;
  std::uint64_t n1514 = 0;
  std::uint64_t n1516 = 0;
  std::uint64_t n1613 = 0;
  std::uint64_t n1614 = 0;
  std::uint64_t n1627 = 0;
  std::uint64_t n1628 = 0;
  std::uint64_t undec = 0;
  std::optional<std::int32_t> rsc_dis;
  std::optional<std::int32_t> uro_dis;
  std::optional<std::int32_t> uso_dis;
  std::optional<std::int32_t> sw_rsc4;
  std::optional<std::int32_t> hw_rsc4;
  std::optional<std::int32_t> sw_rsc6;
  std::optional<std::int32_t> hw_rsc6;
  std::optional<std::int32_t> sw_uro;
  std::optional<std::int32_t> hw_uro;
  std::optional<std::int32_t> ind_evt;
  std::optional<std::int32_t> ifidx;
  bool if_mixed = false;
  bool ever_chg = false;
  bool ever_undec = false;
  double t = 0;
  static bool present(const OffloadState& v) {
    return !v.core.empty() || !v.iface.empty() || !v.modern.empty();
  }
};
StoreWriteJson offload_state_to_json(const OffloadState& state);

struct Coalescing {
  double tau_us = kStoreNaN;
  double bunch_us = kStoreNaN;
  double batchgap_us = kStoreNaN;
  double poll_us = kStoreNaN;
  std::int32_t k = 0;
  bool tau_measured = false;  // the tau flag: set by the deep calibration's tau stage
  NicOffloads offloads;
  RscBasis rsc_basis;
  RscNbl rsc_nbl;
  UdpOffload udp_offload;
  BasisCert basis_cert;
  OffloadState offload_state;
  bool present() const;
};

// The counter law and the fingerprint are the probes' records (analysis/nic_law.h).
using CounterLaw = NicLaw;
StoreWriteJson nic_law_to_json(const NicLaw& law);
NicLaw nic_law_from_json(const StoreReadJson& parent, std::string_view key);

struct PollCal {
  double call_cost_us = 0;
  double cadence_min_us = 0;
  double cadence_mod_us = 0;
  double t = 0;
};


// ---- the three records ----

struct RfKneeRefused {
  double t = 0;
  std::string why;
};
struct RfKneeSpent {
  double t = 0;
  double b = 0;
};

// Learned facts a seat shares in shape with its line.
struct SeatFacts {
  double minrtt_ms = 0;
  std::vector<std::pair<double, double>> ballpark;  // (bytes/s, Unix s)
  std::vector<std::pair<double, double>> line_est;
  std::string regime;  // "fast", "slow", empty
  HighWater rx_hwm;
  HighWater tx_hwm;
  BurstPass burst_pass;
  RxPeak rx_peak;
  std::unordered_map<std::string, double> bg_verdict_t;
  RfKneeRefused rf_knee_refused;
  RfKneeSpent rf_knee_spent;
};
void seat_facts_to_json(StoreWriteJson& entry, const SeatFacts& facts);
void seat_facts_from_json(const StoreReadJson& entry, SeatFacts& facts);

struct NicRecord {
  Coalescing coalescing;
  NicFp nic_fp;
  PollCal poll_cal;
};
StoreWriteJson nic_entry_to_json(const NicRecord& nic);
NicRecord nic_entry_from_json(const StoreReadJson& value);

// The echo ladder the line's ISP hop reflected for the rx burst gate: its rungs
// (octets, first counter change after the burst started, last minus first
// change, µs), the hop and when. A known seat holds it again instead of
// sweeping a new one each start.
struct StoredLadder {
  double t = 0;  // Unix s
  std::string hop;
  std::vector<std::array<double, 3>> rungs;
  bool is_set() const { return t > 0 && !rungs.empty(); }
  // Held again for the same hop while no older than max_age_s.
  bool usable(const std::string& at_hop, double now_s, double max_age_s) const;
  static StoreWriteJson to_json(const StoredLadder& v);
  static StoredLadder from_json(const StoreReadJson& parent, std::string_view key);
};

struct LineRecord : SeatFacts {
  std::int32_t ttl = 0;
  RateLimit ratelimit;
  std::vector<PathFact> path_facts;
  double dp_base_min = 0;
  CommittedRate rx_committed;
  CommittedRate tx_committed;
  RouterFifo router_fifo;
  TxCbs tx_cbs;
  WanRate wan_rx;
  WanRate wan_tx;
  StoredLadder rx_ladder;
  // Unix s when a known seat of this line spent its one second of the uplink
  // on a router FIFO reading (0: never): a second it spends once.
  double rf_second_t = 0;
};
LineRecord line_entry_from_json(const StoreReadJson& value);

struct SeatRecord : SeatFacts {
  CommittedRate rx_committed;
  CommittedRate tx_committed;
  double dp_base_min = 0;
  double dp_base_med = 0;
  double dp_base_mad = 0;
  double dp_base_t = 0;
  std::string medium;
  BufferDepth buffer_depth;
  DemoteRun rx_demote_run;
  DemoteRun tx_demote_run;
  SeatEvidence evidence;
};
StoreWriteJson seat_entry_to_json(const SeatRecord& seat);
SeatRecord seat_entry_from_json(const StoreReadJson& value);

}  // namespace lineest
