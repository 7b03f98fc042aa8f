/*
 * Turns cumulative byte counters into the strongest rates seen per direction and window, and files
 * those a certifier accepts. add_sample appends to a thinned history, measures each window ending
 * at the newest sample and hands the results to insert_candidate, which keeps the pending tables
 * free of overlaps. harvest_evidence later takes out the candidates that ended by a cut time and
 * files them in SeatEvidence, counts them as held, or drops them as too weak. The JSON functions
 * write that evidence and read it back through the same insertion rule, so loaded lists keep their
 * cap and order.
 */
#include "lineest/analysis/throughput_evidence.h"

#include <algorithm>
#include <cmath>

#include "lineest/base/units.h"

namespace lineest {
namespace {

constexpr std::int64_t kMaxSampleGapUs = 500'000;       // a longer gap restarts the history
constexpr std::int64_t kMinAppendSpacingUs = 250'000;   // history keeps one sample per 250 ms
constexpr std::int64_t kHistorySpanUs = 41'000'000;     // a 20 s window with its 2x tolerance
constexpr std::size_t kMinHistoryKept = 2;
constexpr std::int64_t kWindowAgeFactor = 2;            // the old end may be at most 2 W old
constexpr const char* kDirKeys[2] = {"rx", "tx"};

bool overlaps(const EvidenceCandidate& a, const EvidenceCandidate& b) {
  // Strict comparisons let neighbours touch: windows 0-1 s and 1-2 s share only an end point and
  // can both be kept.
  return a.t0_us < b.t1_us && b.t0_us < a.t1_us;
}

bool overlaps(const EvidenceEntry& p, const EvidenceEntry& e) {
  // An entry covers t - span_s to t, so with 5 s spans the entries at t = 100 and t = 95 touch
  // without overlapping.
  return p.t - p.span_s < e.t && e.t - e.span_s < p.t;
}

void sort_strongest_first(EvidenceList& list) {
  // Stable, so entries of equal rate keep their insertion order and the later one is cut first
  // when the list is trimmed.
  std::stable_sort(list.begin(), list.end(), [](const EvidenceEntry& a, const EvidenceEntry& b) { return a.bps > b.bps; });
}

template <typename J>
double num(const J& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  return (it != j.end() && it->is_number()) ? it->template get<double>() : 0.0;
}

template <typename J>
int integer(const J& j, const char* key) {
  const double v = num(j, key);
  // Converting a double outside int's range is undefined, so such values become 0. The negated
  // test also catches NaN.
  if (!(v > -2147483648.0 && v < 2147483648.0)) return 0;
  return static_cast<int>(v);
}

// An integer value unchanged, a floating value above 0 truncated, anything else 0.
template <typename J>
std::uint64_t unsigned_value(const J& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end()) return 0;
  // Must come before the signed branch: is_number_integer is also true for unsigned values, and
  // one above INT64_MAX would turn negative there and be read as 0.
  if (it->is_number_unsigned()) return it->template get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->template get<std::int64_t>();
    return v > 0 ? static_cast<std::uint64_t>(v) : 0;
  }
  if (it->is_number_float()) {
    const double v = it->template get<double>();
    if (!(v > 0)) return 0;
    // As a double this literal rounds to 2^64, the first value that no longer fits, so everything
    // from there up saturates instead of overflowing the cast.
    if (v >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
  }
  return 0;
}

// Missing or wrongly typed members keep their defaults, so a partial certificate still loads.
template <typename J>
EvidenceCert cert_from(const J& j) {
  EvidenceCert c;
  if (!j.is_object()) return c;
  if (auto it = j.find("lan_veto"); it != j.end() && it->is_boolean()) c.lan_veto = it->template get<bool>();
  c.n_lan = integer(j, "n_lan");
  if (auto it = j.find("src"); it != j.end() && it->is_string()) c.src = it->template get<std::string>();
  if (auto it = j.find("bl"); it != j.end() && it->is_string()) c.bl = it->template get<std::string>();
  c.bl_arm = integer(j, "bl_arm");
  if (auto it = j.find("rtt"); it != j.end() && it->is_object()) {
    c.rtt_n = integer(*it, "n");
    c.busy = integer(*it, "busy");
    c.max_ms = num(*it, "max_ms");
    c.base_ms = num(*it, "base_ms");
  }
  if (auto it = j.find("wan"); it != j.end() && it->is_object()) {
    // The presence of the object sets the flag, even when both byte counts are absent and read as
    // 0.
    c.wan = true;
    c.wan_rx = unsigned_value(*it, "rx");
    c.wan_tx = unsigned_value(*it, "tx");
  }
  if (auto it = j.find("wifi"); it != j.end() && it->is_boolean()) c.wifi = it->template get<bool>();
  c.lag_s = num(j, "lag_s");
  return c;
}

template <typename J>
SeatEvidence evidence_from(const J& j) {
  SeatEvidence ev;
  if (!j.is_object()) return ev;
  for (int d = 0; d < 2; ++d) {
    auto dir = j.find(kDirKeys[d]);
    if (dir == j.end() || !dir->is_object()) continue;
    for (int w = 0; w < kEvidenceWindows; ++w) {
      auto arr = dir->find(std::to_string(kEvidenceWindowSeconds[w]));
      if (arr == dir->end() || !arr->is_array()) continue;
      for (const auto& item : *arr) {
        if (!item.is_object()) continue;
        EvidenceEntry e;
        e.bps = num(item, "bps");
        e.t = num(item, "t");
        e.span_s = num(item, "span_s");
        e.bytes = unsigned_value(item, "bytes");
        e.other = unsigned_value(item, "other");
        if (auto c = item.find("cert"); c != item.end()) e.cert = cert_from(*c);
        // Going through the insertion rule restores cap, order and non-overlap whatever the stored
        // array holds.
        if (e.bps > 0) insert_dominant_evidence(ev.lists[d][w], e, kEvidenceListCap);
      }
    }
  }
  if (auto held = j.find("held"); held != j.end() && held->is_object()) {
    ev.held[0] = unsigned_value(*held, "rx");
    ev.held[1] = unsigned_value(*held, "tx");
  }
  return ev;
}

}  // namespace

void SeatEvidence::clear_direction(int direction) {
  if (direction != 0 && direction != 1) return;
  for (auto& l : lists[direction]) l.clear();
  held[direction] = 0;
}

bool SeatEvidence::any() const {
  // Held counts alone make the evidence non-empty, even with every list empty.
  if (held[0] != 0 || held[1] != 0) return true;
  for (const auto& dir : lists) {
    for (const auto& l : dir) {
      if (!l.empty()) return true;
    }
  }
  return false;
}

void ThroughputWindows::reset() {
  history_.clear();
  has_last_ = false;
  for (auto& dir : tables_) {
    for (auto& t : dir) t.clear();
  }
  // The lowest possible time lets a candidate with any later start pass the watermark test in
  // harvest_evidence.
  watermark_ = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()};
}

void ThroughputWindows::clear_history() {
  history_.clear();
  has_last_ = false;
}

void ThroughputWindows::raise_watermark(int direction, std::int64_t t_us) {
  if (direction != 0 && direction != 1) return;
  // The mark only moves forward; an earlier time leaves it unchanged.
  watermark_[direction] = std::max(watermark_[direction], t_us);
}

void ThroughputWindows::insert_candidate(const EvidenceCandidate& c) {
  if (c.dir < 0 || c.dir > 1 || c.window < 0 || c.window >= kEvidenceWindows) return;
  auto& table = tables_[c.dir][c.window];
  for (const auto& e : table) {
    // A tie goes to the candidate already there. The table is not touched until the whole scan has
    // passed, so a rejected candidate removes nothing.
    if (overlaps(c, e) && e.rate >= c.rate) return;
  }
  table.erase(std::remove_if(table.begin(), table.end(), [&](const EvidenceCandidate& e) { return overlaps(c, e); }),
              table.end());
  table.push_back(c);
  // The table may briefly hold one too many; the weakest then goes, which can be the candidate
  // just added. Among equal rates the earliest in the table goes.
  if (table.size() > kCandidateTableCap) {
    auto weakest = table.begin();
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (it->rate < weakest->rate) weakest = it;
    }
    table.erase(weakest);
  }
}

void ThroughputWindows::add_sample(std::int64_t t_us, std::uint64_t rx_total, std::uint64_t tx_total,
                                   std::int64_t ref_us) {
  if (has_last_) {
    std::int64_t from = t_us;
    // With a reference time the gap is measured up to it instead of to the sample. Last sample at
    // 10.0 s, new one at 10.8 s, reference 10.3 s: the gap is 0.3 s and the history survives,
    // where 0.8 s would restart it.
    if (ref_us >= 0 && ref_us < t_us) from = std::max(ref_us, last_.t_us);
    // Restarting on a falling counter or a time that does not advance keeps the history
    // increasing, which the unsigned subtractions and the division by age below rely on. Pending
    // candidates and watermarks are kept.
    const bool restart = t_us <= last_.t_us || rx_total < last_.rx || tx_total < last_.tx ||
                         from - last_.t_us > kMaxSampleGapUs;
    if (restart) clear_history();
  }
  has_last_ = true;
  last_ = {t_us, rx_total, tx_total};
  // last_ is already updated, so gap and counter checks see every sample, while the history and
  // the window search advance only at the wider spacing.
  if (!history_.empty() && t_us - history_.back().t_us < kMinAppendSpacingUs) return;
  history_.push_back(last_);
  while (history_.size() > kMinHistoryKept && t_us - history_[1].t_us >= kHistorySpanUs) history_.pop_front();
  if (history_.size() < 2) return;
  const CounterSample& newest = history_.back();
  for (int w = 0; w < kEvidenceWindows; ++w) {
    const std::int64_t w_us = static_cast<std::int64_t>(kEvidenceWindowSeconds[w]) * 1'000'000;
    const CounterSample* old = nullptr;
    // Walks back from the second newest sample, so the first hit is the shortest span that still
    // covers the window.
    for (std::size_t i = history_.size() - 1; i-- > 0;) {
      if (newest.t_us - history_[i].t_us >= w_us) {
        old = &history_[i];
        break;
      }
    }
    if (old == nullptr) continue;
    const std::int64_t age = newest.t_us - old->t_us;
    // After sparse samples the nearest old end can be too far back: for the 5 s window an age of
    // 10 s is accepted, 10.25 s is not.
    if (age > kWindowAgeFactor * w_us) continue;
    const std::uint64_t d_rx = newest.rx - old->rx;
    const std::uint64_t d_tx = newest.tx - old->tx;
    for (int dir = 0; dir < 2; ++dir) {
      const std::uint64_t delta = dir == 0 ? d_rx : d_tx;
      if (delta == 0) continue;
      EvidenceCandidate c;
      c.dir = dir;
      c.window = w;
      c.t0_us = old->t_us;
      c.t1_us = newest.t_us;
      c.bytes = delta;
      c.other = dir == 0 ? d_tx : d_rx;
      // 2,500,000 bytes over an age of 1,250,000 us give 2,000,000 bytes/s; the real age is the
      // divisor, not the nominal window.
      c.rate = static_cast<double>(delta) * kUsPerS / static_cast<double>(age);
      insert_candidate(c);
    }
  }
}

bool evidence_admits(const EvidenceList& list, const EvidenceEntry& entry, std::size_t cap) {
  if (!(entry.bps > 0) || cap == 0) return false;
  std::size_t k = 0;
  std::optional<double> weakest_other;
  for (const auto& p : list) {
    if (overlaps(p, entry)) {
      // One overlapping entry at least as strong is enough to refuse.
      if (!(p.bps < entry.bps)) return false;
      ++k;
    } else if (!weakest_other || p.bps < *weakest_other) {
      weakest_other = p.bps;
    }
  }
  // The k overlapped entries would be removed, so their places count as free. With five stored and
  // a cap of 5, overlapping one weaker entry leaves four and admits; overlapping none requires
  // beating the weakest.
  return list.size() - k < cap || !weakest_other || entry.bps > *weakest_other;
}

bool insert_dominant_evidence(EvidenceList& list, const EvidenceEntry& entry, std::size_t cap) {
  if (!evidence_admits(list, entry, cap)) return false;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const EvidenceEntry& p) { return overlaps(p, entry); }),
             list.end());
  list.push_back(entry);
  sort_strongest_first(list);
  // The list is sorted strongest first, so the trim drops the weakest.
  if (list.size() > cap) list.resize(cap);
  return true;
}

// Adds to the counters in result without resetting them. Every candidate taken out of a table is
// gone afterwards, whether stored, held or dropped.
void harvest_evidence(ThroughputWindows& windows, HarvestResult& result, std::int64_t cut_us, std::int64_t now_us,
                      double now_s, SeatEvidence& evidence, const EvidenceCertifier& certifier) {
  for (int dir = 0; dir < 2; ++dir) {
    for (int w = 0; w < kEvidenceWindows; ++w) {
      auto& table = windows.table(dir, w);
      std::vector<EvidenceCandidate> taken, stay;
      // Candidates ending after the cut stay pending for a later harvest.
      for (const auto& c : table) (c.t1_us > cut_us ? stay : taken).push_back(c);
      table = std::move(stay);
      // Strongest first, so a weaker overlapping candidate is refused instead of being certified,
      // stored and then replaced.
      std::stable_sort(taken.begin(), taken.end(),
                       [](const EvidenceCandidate& a, const EvidenceCandidate& b) { return a.rate > b.rate; });
      EvidenceList& list = evidence.lists[dir][w];
      for (EvidenceCandidate c : taken) {
        ++result.considered;
        // Maps the microsecond clock to Unix time through the pair now_us and now_s: with now_s =
        // 1000, a window that ended 1,500,000 us ago ends at 998.5.
        c.t1_s = now_s - static_cast<double>(now_us - c.t1_us) / kUsPerS;
        c.t0_s = now_s - static_cast<double>(now_us - c.t0_us) / kUsPerS;
        EvidenceEntry e;
        e.bps = c.rate;
        e.t = c.t1_s;
        e.span_s = static_cast<double>(c.t1_us - c.t0_us) / kUsPerS;
        e.bytes = c.bytes;
        e.other = c.other;
        if (!(e.bps > 0)) continue;
        // Checked before the certifier runs, so held counts only candidates that were strong
        // enough to be filed.
        if (!evidence_admits(list, e, kEvidenceListCap)) continue;  // dominated or not strong enough
        // The whole window must lie after the watermark; one starting exactly on it is held
        // without asking the certifier.
        if (c.t0_us > windows.watermark(dir)) {
          // An empty certifier certifies nothing, so the candidate is held.
          std::optional<EvidenceCert> cert = certifier ? certifier(c) : std::nullopt;
          if (cert) {
            e.cert = *cert;
            if (insert_dominant_evidence(list, e, kEvidenceListCap)) {
              ++result.stored;
              result.changed = true;
            }
          } else {
            ++evidence.held[dir];
            ++result.held;
            result.changed = true;
          }
        } else {
          ++evidence.held[dir];
          ++result.held;
          result.changed = true;
        }
      }
    }
  }
}

// Optional groups are left out when they carry no data, and cert_from then reads them back as
// defaults.
nlohmann::ordered_json evidence_cert_to_json(const EvidenceCert& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["lan_veto"] = c.lan_veto;
  j["n_lan"] = c.n_lan;
  j["src"] = c.src;
  if (!c.bl.empty()) {
    j["bl"] = c.bl;
    if (c.bl_arm > 0) j["bl_arm"] = c.bl_arm;
  }
  if (c.rtt_n > 0) {
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    r["n"] = c.rtt_n;
    r["busy"] = c.busy;
    r["max_ms"] = c.max_ms;
    if (c.base_ms > 0) {
      r["base_ms"] = c.base_ms;
      // Derived for readers of the JSON and ignored when loading: max 48 ms over base 20 ms gives
      // 28, and a maximum below the base gives 0.
      r["infl_ms"] = c.max_ms - c.base_ms > 0 ? c.max_ms - c.base_ms : 0.0;
    }
    j["rtt"] = std::move(r);
  }
  if (c.wan) j["wan"] = nlohmann::ordered_json{{"rx", c.wan_rx}, {"tx", c.wan_tx}};
  j["wifi"] = c.wifi;
  j["lag_s"] = c.lag_s;
  return j;
}

EvidenceCert evidence_cert_from_json(const nlohmann::json& json) { return cert_from(json); }
EvidenceCert evidence_cert_from_json(const nlohmann::ordered_json& json) { return cert_from(json); }
SeatEvidence evidence_from_json(const nlohmann::json& json) { return evidence_from(json); }
SeatEvidence evidence_from_json(const nlohmann::ordered_json& json) { return evidence_from(json); }

// Windows without entries are written as empty arrays, so the layout is the same for any evidence.
nlohmann::ordered_json evidence_to_json(const SeatEvidence& ev) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (int d = 0; d < 2; ++d) {
    nlohmann::ordered_json dir = nlohmann::ordered_json::object();
    for (int w = 0; w < kEvidenceWindows; ++w) {
      nlohmann::ordered_json arr = nlohmann::ordered_json::array();
      for (const auto& e : ev.lists[d][w]) {
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["bps"] = e.bps;
        item["t"] = e.t;
        item["span_s"] = e.span_s;
        item["bytes"] = e.bytes;
        item["other"] = e.other;
        item["cert"] = evidence_cert_to_json(e.cert);
        arr.push_back(std::move(item));
      }
      dir[std::to_string(kEvidenceWindowSeconds[w])] = std::move(arr);
    }
    j[kDirKeys[d]] = std::move(dir);
  }
  j["held"] = nlohmann::ordered_json{{"rx", ev.held[0]}, {"tx", ev.held[1]}};
  return j;
}

nlohmann::ordered_json evidence_snapshot_json(const SeatEvidence& evidence) {
  nlohmann::ordered_json j = evidence_to_json(evidence);
  j["n"] = kEvidenceListCap;
  // Repeats the values of kEvidenceWindowSeconds as literals; a change to the windows has to be
  // made in both places.
  j["t_s"] = nlohmann::ordered_json::array({1, 5, 20});
  return j;
}

}  // namespace lineest
