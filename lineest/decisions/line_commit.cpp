#include "lineest/decisions/line_commit.h"

#include "lineest/analysis/rate_compare.h"
#include "lineest/analysis/stats.h"
#include "lineest/analysis/throughput_evidence.h"
#include "lineest/base/units.h"
#include "lineest/core/estimator.h"
#include "lineest/decisions/commit_store.h"
#include "lineest/decisions/line_follow.h"

#include <algorithm>

namespace lineest {
namespace {

constexpr double kCapTolerance = 1.15;        // a reading up to 15 % over the cap passes unchanged
constexpr double kWirelessCapShare = 0.8;     // Wi-Fi delivers at most 80 % of its PHY rate
constexpr int kIfTypeEthernet = 6;
constexpr int kLineGrade = 3;                 // tier of confident and measured values
constexpr int kLowerBoundTier = 2;            // not "measured": what the line carried at least
constexpr double kSharedDerate = 0.5;         // confidence factor while the line is shared
constexpr double kContestBand = kLineFollowBand;    // a reading this far below the measured line contests it
constexpr double kContestAbove = kLineFollowUpBand;  // and one this far above it
constexpr double kLowClusterShare = 0.75;     // a cluster this far below a line asks a re-measure
constexpr double kMeasuredTxConfidence = 0.9;
constexpr std::size_t kMeasureHistoryN = 5;
constexpr std::size_t kUnwitnessedN = 256;
constexpr double kUnwitnessedS = 86400.0;
constexpr double kMeasureHistoryS = 1800.0;
const char* const kPersistTag = "persist_fp";
const char* const kRestoreTag = "restore";  // a value stored by an earlier run, not a reading of this window
const char* const kSeedTag = "hwm.seed";    // the stored high-water mark seeding the line: stored too

int dir_index(int direction) { return direction == 0 ? 0 : 1; }

// What a stored value keeps of the evidence it went out with.
template <typename Stored>
void stamp(Stored& stored, const ReadingEvidence& ev) {
  stored.stamped = true;
  stored.carried_bps = ev.floor_Bps;  // what the line certainly carried of it
  stored.sent_bps = ev.sent_Bps;
  stored.shared = ev.shared;
  stored.counted_bps = ev.shared ? ev.counted_Bps : 0.0;
}

template <typename Stored>
ReadingEvidence evidence_of(int direction, const Stored& stored) {
  ReadingEvidence ev;
  ev.origin = EvidenceOrigin::stored;
  ev.stamped = stored.stamped;
  ev.floor_Bps = stored.carried_bps;
  ev.sent_Bps = stored.sent_bps;
  ev.sent_is_mean = dir_index(direction) == 0;
  ev.shared = stored.shared;
  ev.counted_Bps = stored.counted_bps;
  return ev;
}

}  // namespace

ReadingEvidence stored_evidence(int direction, const CommittedRate& stored) { return evidence_of(direction, stored); }
ReadingEvidence stored_evidence(int direction, const HighWater& stored) { return evidence_of(direction, stored); }

double merge_measure_history(CandidateHistory& history, double now, double value, std::size_t n, double window_s) {
  history.emplace_back(now, value);
  history.erase(std::remove_if(history.begin(), history.end(),
                               [&](const auto& e) { return now - e.first > window_s; }),
                history.end());
  if (history.size() > n) history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(n));
  std::vector<double> values;
  for (const auto& e : history) values.push_back(e.second);
  return median(std::move(values));
}

LineCommitter::LineCommitter(std::mutex& main_mutex, Services services) : mu_(main_mutex), svc_(std::move(services)) {}

std::optional<CommitLinkFacts> LineCommitter::link_facts() const {
  return svc_.link_facts ? svc_.link_facts() : std::nullopt;
}

void LineCommitter::set_line_event_listener(LineEventListener listener) {
  std::lock_guard g(mu_);
  listener_ = std::move(listener);
}

void LineCommitter::notify_line_event(const std::string& tag, int direction, double value, int tier,
                                      CommitSource source, const std::string& reason, bool flag) {
  LineEventListener l;
  {
    std::lock_guard g(mu_);
    l = listener_;
  }
  if (!l) return;
  l(LineEvent{tag, direction, value * kKbitPerByte, tier, source, reason, flag});
}

CommitVerdict LineCommitter::commit_line(int direction, double value, double confidence, CommitSource source,
                                         double now, double hwm_max_age, bool hwm_enabled, LineRecord& line, int tier,
                                         int corroborated, bool clean, const std::string& tag,
                                         bool track_small_drop) {
  const int d = dir_index(direction);
  // 1. A reading from before a user clear touches nothing.
  if (svc_.generation_current && !svc_.generation_current()) {
    notify_line_event(tag, d, value, tier, source, "hold:superseded-gen", false);
    return CommitVerdict::hold;
  }
  // 1b. The reading gate: the value and the tier it goes out at, or nothing.
  {
    const bool stored = tag == kRestoreTag || tag == kSeedTag;
    const Outlet outlet = stored                     ? Outlet::restore
                          : tier >= kLineGrade        ? Outlet::line
                          : tier == kLowerBoundTier   ? Outlet::lower_bound
                                                      : Outlet::ballpark;
    const ReadingVerdict g = admit(d, outlet, value, tier);
    if (!g.pass) {
      notify_line_event(tag, d, value, tier, source, "hold:gate", false);
      return CommitVerdict::hold;
    }
    value = g.value_Bps;
    tier = g.tier;
    std::lock_guard lock(mu_);
    OpenReading& r = reading_[d];
    // A cluster's value is no reading of this transfer: its latest stays its own.
    const bool own = r.open && tag != kClusterTag;
    if (own && tier >= kLineGrade) r.line_Bps = value;
    if (own && tier == kLowerBoundTier) r.bound_Bps = std::max(r.bound_Bps, value);
  }
  // 2. Corroboration.
  const bool corr = corroborated < 0 ? source == CommitSource::measured : corroborated != 0;
  // 3. Cap to the attachment.
  double reading = value;
  const std::optional<CommitLinkFacts> link = link_facts();
  const double speed = link ? (d == 0 ? link->rx_Bps : link->tx_Bps) : 0.0;
  double cap = 0;
  if (link && speed > 0) cap = link->wireless ? speed * kWirelessCapShare : speed;
  const bool fast_wired = link && link->if_type == kIfTypeEthernet && speed > 0 && speed > reading;
  if (!fast_wired) {
    const double wan = line_wan_rate(line, d).bps;
    if (wan > 0) cap = cap > 0 ? std::min(cap, wan) : wan;
  }
  if (cap > 0 && above_times(reading, cap, kCapTolerance)) reading = cap;
  // 3b. A shared window: our bytes are not the line's capacity when others used
  // the line meanwhile, nor when LAN bytes sit in our counters.
  bool demoted = false;
  // (A reading of nothing commits nothing: the window has nothing to say of it.)
  if (tier >= 1 && reading > 0 && svc_.line_share && tag != kRestoreTag) {
    const LineShare share = svc_.line_share();
    bool set = false;
    double committed = 0;
    bool repeated = false;
    {
      std::lock_guard g(mu_);
      set = lines_[d].set;
      committed = lines_[d].value;
      if (share.unwitnessed && tier >= kLineGrade) {
        CandidateHistory& seen = unwitnessed_[d];
        repeated = unwitnessed_repeat(seen, now, reading);
        seen.emplace_back(now, reading);
        std::erase_if(seen, [&](const auto& e) { return now - e.first > kUnwitnessedS; });
        if (seen.size() > kUnwitnessedN) seen.erase(seen.begin());
      }
    }
    const SharedCommit rule = shared_commit(d, share, tier, reading, set, committed, repeated);
    const std::string why = line_share_text(d, share);
    if (rule == SharedCommit::hold) {
      if (svc_.log)
        svc_.log(std::string(d == 0 ? "rx" : "tx") + " " + format_mbit(reading) + " held: shared window (" + why +
                 ")" + (set && reading < committed ? " never lowers the line" : ""));
      notify_line_event(tag, d, reading, tier, source, "hold:shared-window", false);
      return CommitVerdict::hold;
    }
    demoted = rule == SharedCommit::lower_bound;
    if (demoted) {
      if (svc_.log)
        svc_.log(std::string(d == 0 ? "rx" : "tx") + " " + format_mbit(reading) + " is a lower bound: shared window (" +
                 why + ")");
      tier = kLowerBoundTier;
    }
  }
  // 4. Tier precedence.
  if (tier >= 1) {
    if (source == CommitSource::passive) {
      bool weaker = false;
      {
        std::lock_guard g(mu_);
        weaker = lines_[d].set && tier < tier_[d] && reading >= lines_[d].value;
      }
      if (weaker) {
        notify_line_event(tag, d, reading, tier, source, "hold:weaker-tier-override", false);
        return CommitVerdict::hold;
      }
    }
    if (tier == 1 || tier == 2) {
      bool outranked = false;
      {
        std::lock_guard g(mu_);
        outranked = lines_[d].set && tier_[d] >= kLineGrade;
      }
      if (outranked) {
        notify_line_event(tag, d, reading, tier, source, "hold:precedence", false);
        return CommitVerdict::hold;
      }
    }
  }
  // 5. Shared-line de-rate.
  bool derate = false;
  {
    std::lock_guard g(mu_);
    derate = svc_.shared_derate && svc_.shared_derate();
  }
  if (derate && svc_.line_shared && svc_.line_shared()) confidence *= kSharedDerate;
  // 6. The fresh high-water mark.
  const double hwm = hwm_enabled ? seat_line_value_fresh(line, d, now, hwm_max_age) : 0.0;
  // 7. The state change.
  CommitVerdict verdict;
  double before = 0;
  {
    std::lock_guard g(mu_);
    before = lines_[d].set ? lines_[d].value : 0.0;
    // A lower bound from a shared window gives way to any measured reading above it.
    const bool supersede_weak = lines_[d].set && (tier_[d] == 1 || tier_[d] == 2) &&
                                (clean || (shared_lower_bound_[d] && tier >= kLineGrade));
    const double held_value = lines_[d].value;
    verdict = apply_line_commit(lines_[d], stepdown_history_[d], reading, confidence, source, now, hwm, corr,
                                supersede_weak, track_small_drop, svc_.unix_ms ? local_stamp(svc_.unix_ms()) : "");
    // The stored value keeps the evidence of the reading that set it.
    if (verdict != CommitVerdict::hold && (verdict != CommitVerdict::refresh || lines_[d].value != held_value)) {
      value_evidence_[d] = reading_[d].open && !probe_[d] ? reading_[d].evidence : ReadingEvidence{};
      if (tier < kLineGrade && demoted) value_evidence_[d].shared = true;
    }
  }
  // 8. A step-down drags the seat's WAN rate and high-water mark along.
  if (verdict == CommitVerdict::down) {
    double new_value = 0;
    {
      std::lock_guard g(mu_);
      new_value = lines_[d].value;
    }
    LineStore* store = svc_.store ? svc_.store() : nullptr;
    const std::string nic = store ? store->cur_nic : std::string();
    if (lower_wan_cap_for_seat(line_wan_rate(line, d), nic, new_value) && svc_.log) {
      svc_.log(std::string(d == 0 ? "rx" : "tx") +
               " WAN cap follows the step-down: per-gateway cap lowered to " + format_mbit(new_value) +
               " (this seat proved it)");
    }
    if (hwm_enabled && store != nullptr) {
      SeatRecord& seat = store->seat_record(seat_key(store->cur_nic, store->cur_line));
      seat.evidence.clear_direction(d);
      const bool current = !svc_.generation_current || svc_.generation_current();
      // The mark keeps the evidence the line value went out with.
      HighWater mark{reading, now};
      {
        std::lock_guard g(mu_);
        stamp(mark, value_evidence_[d]);
      }
      const StoreSaveResult saved = store_line_high_water(line, *store, d, mark, current);
      if (save_failed(saved) && svc_.log) {
        svc_.log(std::string("line store: the ") + (d == 0 ? "rx" : "tx") +
                 " high-water mark could not be saved (" + save_failure_text(saved) + ")");
      }
    }
  }
  // 9. Bookkeeping.
  if (tier >= 1 && (verdict == CommitVerdict::up || verdict == CommitVerdict::down)) {
    std::lock_guard g(mu_);
    shared_lower_bound_[d] = demoted;
  }
  if (tier >= 1) on_line_committed(d, verdict, tier, line, clean, reading);
  if (tier >= kLineGrade && before > 0 && (verdict == CommitVerdict::up || verdict == CommitVerdict::down)) {
    double after = 0;
    {
      std::lock_guard g(mu_);
      after = lines_[d].value;
    }
    if (line_moved_by(before, after) && svc_.line_moved) svc_.line_moved(d, before, after, now);
  }
  // 10. The observer.
  const bool changed = verdict != CommitVerdict::hold &&
                       (tier >= 1 || (verdict == CommitVerdict::down && hwm_enabled));
  notify_line_event(tag, d, reading, tier, source, to_string(verdict), changed);
  return verdict;
}

void LineCommitter::on_line_committed(int d, CommitVerdict verdict, int tier, LineRecord& line, bool clean,
                                      double value) {
  if (verdict == CommitVerdict::hold) return;
  if (tier >= kLineGrade) mark_measured_commit(d);
  double measured_tx = 0;
  int new_tier = 0;
  {
    std::lock_guard g(mu_);
    const CommittedLine& rec = lines_[d];
    const double ref = rec.set ? rec.value : value;
    const int old = tier_[d];
    if (verdict == CommitVerdict::up || verdict == CommitVerdict::down) {
      new_tier = tier;
    } else if (verdict == CommitVerdict::refresh) {
      new_tier = value >= ref ? std::max(tier, old) : old;
    } else {
      new_tier = old;
    }
    tier_[d] = new_tier;
    if (d == 1 && new_tier >= kLineGrade && svc_.measured_tx_committed) svc_.measured_tx_committed();
    LineStore* store = svc_.store ? svc_.store() : nullptr;
    if (rec.set && store != nullptr) {
      SeatRecord& seat = store->seat_record(seat_key(store->cur_nic, store->cur_line));
      (d == 0 ? seat.rx_committed : seat.tx_committed) = stored_rate_locked(d);
      if (clean) {
        const std::optional<CommitLinkFacts> link = link_facts();
        const double speed = link ? (d == 0 ? link->rx_Bps : link->tx_Bps) : 0.0;
        if (link && link->if_type == kIfTypeEthernet && rec.value < speed) {
          WanRate& wan = line_wan_rate(line, d);
          if (!(wan.bps > 0) || rec.value >= wan.bps) wan = WanRate{rec.value, store->cur_nic, "wired", true, rec.t};
        }
      }
    }
    // Once the tx line is measured, every commit (either direction) hands it to
    // the router FIFO's stored reading as its drain rate: a reading stored since
    // the last tx commit, or kept while the seat was on another medium, follows
    // it at the next commit instead of waiting for the next measured upload.
    if (lines_[1].set && tier_[1] >= kLineGrade) measured_tx = lines_[1].value;
  }
  if (measured_tx > 0 && svc_.reconvert_router_fifo) (void)svc_.reconvert_router_fifo(line, measured_tx);
  if (svc_.persist) svc_.persist(kPersistTag, d, value, new_tier, CommitSource::passive, false);
}

CommitVerdict LineCommitter::commit_measured_tx(const std::string& tag, double value, double now, double hwm_max_age,
                                                bool hwm_enabled, LineRecord& line, double* combined_out) {
  double combined = 0;
  {
    std::lock_guard g(mu_);
    combined = merge_measure_history(tx_measure_history_, now, value, kMeasureHistoryN, kMeasureHistoryS);
  }
  if (combined_out) *combined_out = combined;
  // A burst of our own is a measurement with its own evidence, also when it
  // tops up an epoch's upload: the epoch's transfer does not bound it.
  {
    std::lock_guard g(mu_);
    probe_[1] = true;
  }
  const CommitVerdict verdict = commit_line(1, combined, kMeasuredTxConfidence, CommitSource::measured, now,
                                            hwm_max_age, hwm_enabled, line, kLineGrade, -1, false, tag, true);
  {
    std::lock_guard g(mu_);
    probe_[1] = false;
  }
  line.line_est.emplace_back(combined, now);
  if (svc_.persist) svc_.persist(tag, 1, combined, kLineGrade, CommitSource::measured, true);
  return verdict;
}

std::string LineCommitter::commit_verdict_text(int direction, CommitVerdict verdict) {
  std::lock_guard g(mu_);
  return lineest::commit_verdict_text(verdict, lines_, dir_index(direction), held_[dir_index(direction)]);
}

CommittedLine LineCommitter::committed_line(int direction) {
  std::lock_guard g(mu_);
  return lines_[dir_index(direction)];
}

int LineCommitter::tier(int direction) {
  std::lock_guard g(mu_);
  return tier_[dir_index(direction)];
}

void LineCommitter::set_held_candidate(int direction, double value, bool cluster) {
  const int d = dir_index(direction);
  // 0 clears the held value; anything else is a reading held back, gated.
  if (value > 0) {
    const ReadingVerdict g = admit(d, Outlet::held, value);
    value = g.pass ? g.value_Bps : 0.0;
  }
  std::lock_guard lock(mu_);
  held_[d] = value;
  if (value > 0 && !cluster && reading_[d].open && !(reading_[d].line_Bps > 0)) reading_[d].line_Bps = value;
}

double LineCommitter::held_candidate(int direction) {
  std::lock_guard g(mu_);
  return held_[dir_index(direction)];
}

bool LineCommitter::check_low_cluster(int direction, double value, const std::string& detail,
                                      const std::function<void(const std::string&)>& note) {
  const int d = dir_index(direction);
  {
    std::lock_guard g(mu_);
    if (!(lines_[d].set && tier_[d] >= kLineGrade && below_times(value, lines_[d].value, kLowClusterShare))) {
      return false;
    }
    remeasure_request_[d] = true;
  }
  if (note) {
    note("reproducible low cluster " + format_mbit(value) + " << committed: scheduling re-measure [" + detail + "]");
  }
  return true;
}

void LineCommitter::edit_locked(
    int direction, const std::function<void(CommittedLine& line, int& tier, CandidateHistory& stepdown)>& edit) {
  const int d = dir_index(direction);
  std::lock_guard g(mu_);
  edit(lines_[d], tier_[d], stepdown_history_[d]);
}

double LineCommitter::mark_measured_commit(int direction) {
  const double now = svc_.steady_now_s ? svc_.steady_now_s() : 0.0;
  std::lock_guard g(mu_);
  last_measured_commit_s_[dir_index(direction)] = now;
  return now;
}

double LineCommitter::last_measured_commit_s(int direction) {
  std::lock_guard g(mu_);
  return last_measured_commit_s_[dir_index(direction)];
}

void LineCommitter::forget_measure_history(int direction) {
  std::lock_guard g(mu_);
  if (dir_index(direction) == 1) tx_measure_history_.clear();
}

bool LineCommitter::take_remeasure_request(int direction) {
  std::lock_guard g(mu_);
  return std::exchange(remeasure_request_[dir_index(direction)], false);
}

void LineCommitter::mark_lower_bound(int direction) {
  std::lock_guard g(mu_);
  const int d = dir_index(direction);
  if (lines_[d].set && tier_[d] < kLineGrade) shared_lower_bound_[d] = true;
}

void LineCommitter::set_contested(int direction, double reading) {
  const int d = dir_index(direction);
  if (reading > 0) {
    const ReadingVerdict g = admit(d, Outlet::contest, reading);
    reading = g.pass ? g.value_Bps : 0.0;
  }
  std::lock_guard lock(mu_);
  contested_[d] = reading > 0 && lines_[d].set ? reading : 0.0;
}

void LineCommitter::reset_line_state() {
  std::lock_guard g(mu_);
  lines_ = {};
  reading_ = {};
  latest_ = {};
  value_evidence_ = {};
  contested_ = {};
  tier_ = {0, 0};
  remeasure_request_ = {false, false};
  shared_lower_bound_ = {false, false};
}

void LineCommitter::reset_for_clear() {
  std::lock_guard g(mu_);
  lines_ = {};
  reading_ = {};
  latest_ = {};
  value_evidence_ = {};
  tier_ = {0, 0};
  remeasure_request_ = {false, false};
  shared_lower_bound_ = {false, false};
  contested_ = {};
  stepdown_history_ = {};
  tx_measure_history_.clear();
  unwitnessed_ = {};
}

void LineCommitter::copy_line_values_locked(Sample& sample) const {
  const CommittedLine& rx = lines_[0];
  const CommittedLine& tx = lines_[1];
  // A contested measured line is no measurement: a reading below it shows as
  // the lower bound, and under one above it the line's own value is the bound.
  // A bound or ballpark the line no longer reaches shows the reading below it.
  const auto shown = [&](int d) {
    const CommittedLine& c = lines_[d];
    const double reading = contested_[d];
    const bool line_grade = tier_[d] >= kLineGrade;
    const bool contested = c.set && reading > 0 &&
                           (reading < kContestBand * c.value || (line_grade && reading > kContestAbove * c.value));
    return std::pair{contested ? std::min(reading, c.value) : c.value, contested || (c.set && tier_[d] < kLineGrade)};
  };
  const auto [rx_value, rx_bound] = shown(0);
  const auto [tx_value, tx_bound] = shown(1);
  sample.max_rx = rx.set ? rx_value * kKbitPerByte : 0.0;
  sample.max_rx_ts = rx.set ? static_cast<std::int64_t>(rx.t * kMsPerS) : 0;
  sample.max_rx_ballpark = rx.set && rx_bound;
  sample.max_tx = tx.set ? tx_value * kKbitPerByte : 0.0;
  sample.max_tx_ts = tx.set ? static_cast<std::int64_t>(tx.t * kMsPerS) : 0;
  sample.max_tx_ballpark = tx.set && tx_bound;
  sample.rx_cand = latest_[0].value_Bps * kKbitPerByte;
  sample.rx_cand_ts = latest_[0].unix_ms;
  sample.rx_cand_bound = latest_[0].bound;
  sample.tx_cand = latest_[1].value_Bps * kKbitPerByte;
  sample.tx_cand_ts = latest_[1].unix_ms;
  sample.tx_cand_bound = latest_[1].bound;
}

// ---- the reading gate ----

void LineCommitter::say(int d, const std::string& text) {
  if (text.empty()) return;
  bool open = false;
  {
    std::lock_guard g(mu_);
    open = reading_[d].open && reading_[d].evidence.origin == EvidenceOrigin::transfer;
  }
  // Inside a transfer's decision the sentence joins its line; else it is one of its own.
  if (open && svc_.note) svc_.note(text);
  else if (svc_.log) svc_.log(text);
}

void LineCommitter::open_reading(int direction, const ReadingEvidence& evidence) {
  std::lock_guard g(mu_);
  OpenReading& r = reading_[dir_index(direction)];
  r = OpenReading{};
  r.open = true;
  r.evidence = evidence;
}

void LineCommitter::update_reading(int direction, const std::function<void(ReadingEvidence&)>& update) {
  std::lock_guard g(mu_);
  OpenReading& r = reading_[dir_index(direction)];
  if (r.open && update) update(r.evidence);
}

void LineCommitter::close_reading(int direction) {
  const int d = dir_index(direction);
  std::lock_guard g(mu_);
  OpenReading& r = reading_[d];
  if (!r.open) return;
  // The transfer's newest reading: the value it offered the line, else the
  // bound it stated (a bound shows as a bound), else what else it read. A
  // transfer that gave none leaves the row's latest as it was.
  // (A bound under the measured line tells nothing the line does not: the
  // row's latest stays what it was.)
  const bool measured = lines_[d].set && tier_[d] >= kLineGrade;
  Latest next;
  if (r.line_Bps > 0) {
    next.value_Bps = r.line_Bps;
  } else if (r.bound_Bps > 0) {
    if (!(measured && r.bound_Bps < lines_[d].value)) next = Latest{r.bound_Bps, true, 0};
  } else if (r.proposed_Bps > 0) {
    next = Latest{r.proposed_Bps, r.proposed_bound, 0};
  }
  if (next.value_Bps > 0) {
    // The outcome is shown as the transfer's evidence lets it out: beside
    // others our share is a bound of what the router counted crossing the line.
    const ReadingVerdict g =
        gate_reading(r.evidence, Outlet::latest, next.value_Bps, 0, GateLine{lines_[d].set, lines_[d].value, tier_[d]});
    if (g.pass) {
      next.value_Bps = g.value_Bps;
      next.bound = next.bound || r.evidence.shared;
      next.unix_ms = svc_.unix_ms ? svc_.unix_ms() : 0;
      latest_[d] = next;
    }
  }
  r = OpenReading{};
}

void LineCommitter::forget_reading(int direction) {
  std::lock_guard g(mu_);
  reading_[dir_index(direction)] = OpenReading{};
}

ReadingVerdict LineCommitter::admit(int direction, Outlet outlet, double value, int tier,
                                     const ReadingEvidence* own) {
  const int d = dir_index(direction);
  ReadingEvidence evidence = own != nullptr ? *own : ReadingEvidence{};
  GateLine line;
  {
    std::lock_guard g(mu_);
    if (own == nullptr && reading_[d].open && !probe_[d]) {
      evidence = reading_[d].evidence;
      // What the transfer said of itself as a whole so far is its floor.
      evidence.floor_Bps = std::max(evidence.floor_Bps, reading_[d].bound_Bps);
    }
    line = GateLine{lines_[d].set, lines_[d].value, tier_[d]};
  }
  const ReadingVerdict verdict = gate_reading(evidence, outlet, value, tier, line);
  say(d, gate_text(d, outlet, value, verdict));
  return verdict;
}

double LineCommitter::state_bound(int direction, double value) {
  const int d = dir_index(direction);
  const ReadingVerdict g = admit(d, Outlet::lower_bound, value, kLowerBoundTier);
  if (!g.pass) return 0.0;
  std::lock_guard lock(mu_);
  if (reading_[d].open) reading_[d].bound_Bps = std::max(reading_[d].bound_Bps, g.value_Bps);
  return g.value_Bps;
}

void LineCommitter::propose_latest(int direction, double value, bool bound, bool estimate) {
  const int d = dir_index(direction);
  ReadingEvidence estimated;
  estimated.origin = EvidenceOrigin::estimate;
  const ReadingVerdict g = estimate ? admit(d, Outlet::latest, value, 0, &estimated) : admit(d, Outlet::latest, value);
  if (!g.pass) return;
  std::lock_guard lock(mu_);
  OpenReading& r = reading_[d];
  // Beside others a reading is our share: what the line carried at least.
  if (r.open && r.evidence.shared) bound = true;
  if (r.open) {
    r.proposed_Bps = g.value_Bps;
    r.proposed_bound = bound;
    return;
  }
  latest_[d] = Latest{g.value_Bps, bound, svc_.unix_ms ? svc_.unix_ms() : 0};
}

bool LineCommitter::lower_locked(int direction, double target,
                                 const std::function<bool(double gated, CommittedLine& line, int& tier,
                                                          CandidateHistory& stepdown)>& edit) {
  const int d = dir_index(direction);
  const ReadingVerdict g = admit(d, Outlet::follow, target);
  if (!g.pass || !edit) return false;
  LineStore* store = svc_.store ? svc_.store() : nullptr;
  std::lock_guard lock(mu_);
  if (!edit(g.value_Bps, lines_[d], tier_[d], stepdown_history_[d])) return false;
  value_evidence_[d] = reading_[d].open && !probe_[d] ? reading_[d].evidence : ReadingEvidence{};
  if (store != nullptr && lines_[d].set) {
    SeatRecord& seat = store->seat_record(seat_key(store->cur_nic, store->cur_line));
    (d == 0 ? seat.rx_committed : seat.tx_committed) = stored_rate_locked(d);
  }
  return true;
}

CommittedRate LineCommitter::stored_rate_locked(int d) const {
  CommittedRate c{lines_[d].value, lines_[d].t, tier_[d]};
  stamp(c, value_evidence_[d]);
  return c;
}

std::optional<HighWater> LineCommitter::admit_mark(int direction, double value, double t) {
  const int d = dir_index(direction);
  const ReadingVerdict g = admit(d, Outlet::mark, value);
  if (!g.pass) return std::nullopt;
  HighWater mark{g.value_Bps, t};
  std::lock_guard lock(mu_);
  stamp(mark, reading_[d].open && !probe_[d] ? reading_[d].evidence : ReadingEvidence{});
  return mark;
}

HighWater LineCommitter::restore_mark(int direction, const HighWater& stored) {
  if (stored.bps == 0) return stored;  // no mark kept
  const int d = dir_index(direction);
  const ReadingEvidence ev = stored_evidence(d, stored);
  const ReadingVerdict g = admit(d, Outlet::mark, stored.bps, 0, &ev);
  if (!g.pass) return HighWater{};
  HighWater mark = stored;
  mark.bps = g.value_Bps;
  return mark;
}

}  // namespace lineest
