// The estimator's side of the commit gate: it binds the gate to the estimator's
// main mutex, clear generation, measured interface, settings, shared-line
// monitor and trace log, and copies committed values into the live sample.
#include "lineest/estimator/epoch_evaluation.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/netenv/link_facts.h"

namespace lineest {
namespace {

// What a transfer carried at least: shown below the measured tier.
constexpr int kLowerBoundTier = 2;
// Goes with kLowerBoundTier on every lower-bound commit, whatever transfer the value came from.
constexpr double kLowerBoundConfidence = 0.5;

}  // namespace

// The gate reaches the estimator through these callbacks only as they are bound here. They capture
// this, so the gate must not call them after the estimator is gone.
LineCommitter::Services RealEstimator::commit_services() {
  LineCommitter::Services s;
  // Turns false once clear_generation_ has moved away from startup_generation_, which lets the
  // gate recognise a pass overtaken by a clear.
  s.generation_current = [this] { return clear_generation_.load() == startup_generation_; };
  s.link_facts = [this]() -> std::optional<CommitLinkFacts> {
    CommitLinkFacts f;
    // A failed link query yields no facts at all, so the gate does not see a half-filled struct.
    if (!interface_link(ifindex_, &f.rx_Bps, &f.wireless, &f.if_type, &f.tx_Bps)) return std::nullopt;
    return f;
  };
  s.shared_derate = [this] { return setup_.shared_derate; };
  // No monitor counts as an unshared line. That is also the answer during a deep calibration,
  // which resets shared_line_ while it runs.
  s.line_shared = [this] { return shared_line_ ? shared_line_->line_shared() : false; };
  s.line_share = [this] { return line_share_now(); };
  s.log = [this](const std::string& line) { log(line); };
  s.note = [this](const std::string& text) { note(text); };
  s.steady_now_s = [this] { return clock_->steady_s(); };
  s.unix_ms = [this] { return clock_->unix_ms(); };
  s.store = [this]() -> LineStore* { return &store_; };
  s.measured_tx_committed = [this] { wake_paced_knee_locked("a MEASURED tx line was committed"); };
  s.line_moved = [this](int direction, double from_Bps, double to_Bps, double now) {
    line_moved(direction, from_Bps, to_Bps, now);
  };
  s.reconvert_router_fifo = [this](LineRecord& line, double tx_Bps) {
    return reconvert_router_fifo(line, tx_Bps, "measured");
  };
  s.persist = [this](const std::string& tag, int direction, double value, int tier, CommitSource source,
                     bool notify) {
    // The listener hears whether the save could land, unless the caller keeps it quiet.
    if (notify) persist(tag, direction, value, tier, static_cast<int>(source));
    else persist_quietly();
  };
  return s;
}

// Takes the normal commit path with fixed arguments: tier 2, confidence 0.5, passive source, one
// corroboration, not clean, no tag and no tracking of small drops.
CommitVerdict RealEstimator::commit_lower_bound(int direction, double value, double now, double hwm_max_age,
                                               bool hwm_enabled, LineRecord& line) {
  const CommitVerdict verdict = commit_line(direction, value, kLowerBoundConfidence, CommitSource::passive, now,
                                            hwm_max_age, hwm_enabled, line, kLowerBoundTier, 1, false, "", false);
  // The mark follows the commit and is skipped on hold, so a value the gate held back does not
  // label the line as a lower bound.
  if (verdict != CommitVerdict::hold) commit_.mark_lower_bound(direction);
  return verdict;
}

// The gate decides; the live sample is refreshed only when the verdict is not hold.
// publish_line_values() takes mutex_ itself, so it runs after the gate has returned.
CommitVerdict RealEstimator::commit_line(int direction, double value, double confidence, CommitSource source,
                                         double now, double hwm_max_age, bool hwm_enabled, LineRecord& line,
                                         int tier, int corroborated, bool clean, const std::string& tag,
                                         bool track_small_drop) {
  const CommitVerdict v = commit_.commit_line(direction, value, confidence, source, now, hwm_max_age, hwm_enabled,
                                              line, tier, corroborated, clean, tag, track_small_drop);
  if (v != CommitVerdict::hold) publish_line_values();
  return v;
}

CommitVerdict RealEstimator::commit_measured_tx(const std::string& tag, double value, double now,
                                                double hwm_max_age, bool hwm_enabled, LineRecord& line,
                                                double* combined_out) {
  const CommitVerdict v = commit_.commit_measured_tx(tag, value, now, hwm_max_age, hwm_enabled, line, combined_out);
  if (v != CommitVerdict::hold) publish_line_values();
  // Runs on hold as well: the measurement took place even if its value was not taken over.
  // Direction 1 is tx.
  note_measured_commit(1);
  return v;
}

std::string RealEstimator::commit_verdict_text(int direction, CommitVerdict verdict) {
  return commit_.commit_verdict_text(direction, verdict);
}

CommittedLine RealEstimator::committed_line(int direction) { return commit_.committed_line(direction); }

bool RealEstimator::has_committed_line(int direction) { return commit_.committed_line(direction).set; }

bool RealEstimator::check_low_cluster(int direction, double value, const std::string& detail,
                                      const std::function<void(const std::string&)>& note) {
  return commit_.check_low_cluster(direction, value, detail, note);
}

double RealEstimator::mark_measured_commit(int direction) { return commit_.mark_measured_commit(direction); }

// Opens a reading in the gate for one direction; shared(), read() and guard() fill in its
// evidence, and the destructor closes it. The scope holds a reference to the estimator and must
// end before it does.
RealEstimator::ReadingScope::ReadingScope(RealEstimator& estimator, int direction, const EpochDecisionInput& epoch)
    : estimator_(estimator), direction_(direction) {
  ReadingEvidence evidence;
  evidence.origin = EvidenceOrigin::transfer;
  // Without timing the disturbed field keeps its default.
  if (epoch.timing != nullptr) evidence.disturbed = epoch.timing->cut_by;
  estimator_.commit_.open_reading(direction_, evidence);
}

// Runs on every way out of the scope, early returns included. Closing comes before publishing, so
// the sample is copied from the gate's state after the reading.
RealEstimator::ReadingScope::~ReadingScope() {
  estimator_.commit_.close_reading(direction_);
  estimator_.publish_line_values();
}

// The counted rate is kept only while others use the line: shared(false, 5e6) stores 0, which also
// wipes the figure of an earlier call.
void RealEstimator::ReadingScope::shared(bool others, double counted_Bps) {
  estimator_.commit_.update_reading(direction_, [&](ReadingEvidence& e) {
    e.shared = others;
    e.counted_Bps = others ? counted_Bps : 0.0;
  });
}

// An upload's carried rate doubles as its floor, while a download gets floor 0 and has its sent
// rate flagged as a mean. With 9e6 carried, floor_Bps is 9e6 for an upload and 0 for a download.
void RealEstimator::ReadingScope::read(double sent_Bps, double carried_Bps, bool paced, bool upload) {
  estimator_.commit_.update_reading(direction_, [&](ReadingEvidence& e) {
    e.sent_Bps = sent_Bps;
    e.sent_is_mean = !upload;
    e.carried_Bps = carried_Bps;
    e.floor_Bps = upload ? carried_Bps : 0.0;
    e.paced = paced;
  });
}

// The first non-empty reason stays, together with its bucket flag; later calls change nothing, so
// callers should report the decisive guard first.
void RealEstimator::ReadingScope::guard(const std::string& why, bool bucket) {
  estimator_.commit_.update_reading(direction_, [&](ReadingEvidence& e) {
    if (!e.guard.empty()) return;
    e.guard = why;
    e.guard_bucket = bucket;
  });
}

// Copies under mutex_ because sample_ is shared with other users of that lock. It does not call
// publish_sample().
void RealEstimator::publish_line_values() {
  std::lock_guard lock(mutex_);
  commit_.copy_line_values_locked(sample_);
}

}  // namespace lineest
