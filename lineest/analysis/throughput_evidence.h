// Throughput evidence: the strongest rates a seat has carried over fixed windows
// of 1, 5 and 20 s per direction, each with the circumstances it was seen under.
//   candidate rate = (total_new - total_old) * 1e6 / (t_new_us - t_old_us), where
//   the old sample is the newest one at least W old and at most 2 W old
//   per (direction, window): at most 8 pending candidates, at most 5 stored
//   entries, intervals never overlap, a weaker entry never shadows a stronger one
// It says nothing about whether a rate is the line's capacity: the certifier
// supplied by the caller decides which candidates may be filed.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lineest {

struct CounterSample {
  std::int64_t t_us = 0;
  std::uint64_t rx = 0;  // cumulative bytes
  std::uint64_t tx = 0;
};

struct EvidenceCandidate {
  int dir = 0;     // 0 rx, 1 tx
  int window = 0;  // 0 = 1 s, 1 = 5 s, 2 = 20 s
  std::int64_t t0_us = 0;
  std::int64_t t1_us = 0;
  double t0_s = 0;  // Unix seconds, filled at harvest
  double t1_s = 0;
  std::uint64_t bytes = 0;
  std::uint64_t other = 0;
  double rate = 0;  // bytes/s
};

struct EvidenceCert {
  bool lan_veto = false;
  int n_lan = 0;
  std::string src;  // "etw" or "counters"
  std::string bl;   // "clean", "contam", "unk", "-", or empty
  int bl_arm = 0;
  int rtt_n = 0;
  int busy = 0;
  double max_ms = 0;
  double base_ms = 0;
  bool wan = false;
  std::uint64_t wan_rx = 0;
  std::uint64_t wan_tx = 0;
  bool wifi = false;
  double lag_s = 0;
  bool operator==(const EvidenceCert&) const = default;
};

struct EvidenceEntry {
  double bps = 0;
  double t = 0;       // end of the window, Unix seconds
  double span_s = 0;  // window length, seconds
  std::uint64_t bytes = 0;
  std::uint64_t other = 0;
  EvidenceCert cert;
  bool operator==(const EvidenceEntry&) const = default;
};

constexpr int kEvidenceWindows = 3;
constexpr std::array<int, kEvidenceWindows> kEvidenceWindowSeconds = {1, 5, 20};
constexpr std::size_t kEvidenceListCap = 5;
constexpr std::size_t kCandidateTableCap = 8;

using EvidenceList = std::vector<EvidenceEntry>;

struct SeatEvidence {
  std::array<std::array<EvidenceList, kEvidenceWindows>, 2> lists;  // [direction][window]
  std::array<std::uint64_t, 2> held{0, 0};
  void clear_direction(int direction);
  bool any() const;
  bool operator==(const SeatEvidence&) const = default;
};

struct HarvestResult {
  bool changed = false;
  int stored = 0;
  int held = 0;
  int considered = 0;
};

class ThroughputWindows {
 public:
  ThroughputWindows() { reset(); }
  void add_sample(std::int64_t t_us, std::uint64_t rx_total, std::uint64_t tx_total, std::int64_t ref_us = -1);
  void raise_watermark(int direction, std::int64_t t_us);
  void reset();
  // Empties only the history (an invalid counter read).
  void clear_history();
  void insert_candidate(const EvidenceCandidate& c);

  const std::deque<CounterSample>& history() const { return history_; }
  const std::vector<EvidenceCandidate>& table(int dir, int window) const { return tables_[dir][window]; }
  std::vector<EvidenceCandidate>& table(int dir, int window) { return tables_[dir][window]; }
  std::int64_t watermark(int dir) const { return watermark_[dir]; }

 private:
  std::deque<CounterSample> history_;
  bool has_last_ = false;
  CounterSample last_;
  std::array<std::array<std::vector<EvidenceCandidate>, kEvidenceWindows>, 2> tables_;
  std::array<std::int64_t, 2> watermark_{};
};

using EvidenceCertifier = std::function<std::optional<EvidenceCert>(const EvidenceCandidate&)>;

void harvest_evidence(ThroughputWindows& windows, HarvestResult& result, std::int64_t cut_us, std::int64_t now_us,
                      double now_s, SeatEvidence& evidence, const EvidenceCertifier& certifier);
bool evidence_admits(const EvidenceList& list, const EvidenceEntry& entry, std::size_t cap);
bool insert_dominant_evidence(EvidenceList& list, const EvidenceEntry& entry, std::size_t cap);

nlohmann::ordered_json evidence_cert_to_json(const EvidenceCert& cert);
EvidenceCert evidence_cert_from_json(const nlohmann::json& json);
EvidenceCert evidence_cert_from_json(const nlohmann::ordered_json& json);
nlohmann::ordered_json evidence_to_json(const SeatEvidence& evidence);
SeatEvidence evidence_from_json(const nlohmann::json& json);
SeatEvidence evidence_from_json(const nlohmann::ordered_json& json);
nlohmann::ordered_json evidence_snapshot_json(const SeatEvidence& evidence);

}  // namespace lineest
