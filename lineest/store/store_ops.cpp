// Store operations: open, load and save the file; choose the current seat and
// keep the line's working copy of the seat facts in step with it; merge legacy
// seats; keep a router FIFO or tx knee measured on one medium away from a seat
// on another; forget a line; and the rules by which new FIFO and knee readings
// replace stored ones.
#include <cmath>
#include <cstdio>

#include "lineest/base/units.h"
#include "lineest/store/files.h"
#include "lineest/store/line_identity.h"
#include "lineest/store/json_data_file.h"
#include "lineest/store/line_store.h"

namespace lineest {
namespace {

constexpr const char* kStoreFileName = "linespeed_fp.json";
constexpr std::string_view kUnknownMedium = "unknown";
constexpr std::string_view kWired = "wired";
constexpr std::string_view kWireless = "wireless";
constexpr std::size_t kFifoTextMaxChars = 191;  // the trace sentence's fixed buffer

// Membership decides precedence in RouterFifo::merge: a stored reading by one of these methods is
// not replaced by a reading of another method.
const char* const kBurstFifoMethods[] = {
    "burst_tail",    "burst_plateau", "burst_plateau_min",        "burst_knee",
    "delay_plateau", "loss_onset",    "delay_plateau+loss_onset",
};

bool is_fitted_knee(const std::string& method) {
  return method == "knee_fit" || method == "timeline";
}

// select, forget_line and merge_legacy_seat pass keys through here, so an empty key and the
// placeholder address the same entry.
std::string norm(const std::string& key) {
  return key.empty() ? std::string(kUnknownKeyPart) : key;
}

std::string medium_or_unknown(const std::string& medium) {
  return medium.empty() ? std::string(kUnknownMedium) : medium;
}

bool medium_unset(const std::string& medium) { return medium.empty() || medium == kUnknownMedium; }

}  // namespace

// An empty or "unknown" medium conflicts with nothing; only two known, different media do.
bool medium_conflict(const std::string& a, const std::string& b) {
  return !a.empty() && !b.empty() && a != kUnknownMedium && b != kUnknownMedium && a != b;
}

bool is_burst_fifo_method(const std::string& method) {
  for (const char* m : kBurstFifoMethods) {
    if (method == m) return true;
  }
  return false;
}

std::string router_fifo_text(const RouterFifo& fifo) {
  if (!fifo.is_set()) return {};
  // snprintf cuts a long method name to fit and still terminates the text.
  char buf[kFifoTextMaxChars + 1];
  std::snprintf(buf, sizeof buf, "router uplink FIFO: Q ~%.0f KB (band %.0f-%.0f KB, ~%.1f ms) via %s",
                fifo.q_bytes / kBytesPerKiB, fifo.band.lo / kBytesPerKiB, fifo.band.hi / kBytesPerKiB,
                fifo.q_delay_ms, fifo.method.c_str());
  return buf;
}

// ---- FIFO and knee readings ----

void RouterFifo::merge(const RouterFifo& c) {
  if (!c.is_set()) return;
  // An inverted band marks the candidate as unusable, but only when both edges are set; a zero
  // edge means no bound.
  if (c.band.lo > 0 && c.band.hi > 0 && c.band.lo > c.band.hi) return;
  const bool stored_burst = is_set() && is_burst_fifo_method(method);
  if (!is_burst_fifo_method(c.method) && stored_burst) return;
  // Even a burst reading taken over wireless does not displace a burst reading taken on wired.
  if (c.medium == kWireless && stored_burst && medium == kWired) return;
  *this = c;
}

double RouterFifo::usable_q_bytes() const {
  // A burst_plateau_min reading stays stored and can be printed, but counts as no size here.
  return (is_set() && method != "burst_plateau_min") ? q_bytes : 0;
}

// Corrects a stored queue size when a better line rate becomes known, keeping the measured delay.
// Going from 1,000,000 to 1,250,000 bytes/s with a 20 ms delay adds 250,000 * 20 / 1000 = 5,000
// bytes. Returns false and changes nothing when a condition fails.
bool RouterFifo::rebase(double rate_Bps, const std::string& source) {
  if (!(q_bytes > 0) || (method != "burst_knee" && method != "burst_tail") || !(q_delay_ms > 0) ||
      !(c_bps > 0) || !(rate_Bps > 0)) {
    return false;
  }
  // A measured rate may replace a ballpark or slope rate, and a ballpark only a higher slope rate.
  // Since c_src then becomes the new source, a measured basis is final and cannot be rebased
  // again.
  const bool allowed = (source == "measured" && (c_src == "ballpark" || c_src == "slope")) ||
                       (source == "ballpark" && c_src == "slope" && rate_Bps < c_bps);
  if (!allowed) return false;
  const double delta = (rate_Bps - c_bps) * q_delay_ms / kMsPerS;
  // A lower rate makes delta negative; a size that would reach zero or less is refused before any
  // member changes.
  if (!(q_bytes + delta > 0)) return false;
  q_bytes += delta;
  if (band.hi > 0) {
    band.hi += delta;
    band.lo = std::max(band.lo + delta, 0.0);
  }
  c_bps = rate_Bps;
  c_src = source;
  return true;
}

void TxCbs::merge(const TxCbs& c) {
  if (c.method.empty()) return;
  bool adopt = true;
  // A reading that only bounds the knee replaces a fitted one just where the two contradict. With
  // a stored knee of 100,000 bytes, queue_always with band.hi 80,000 is adopted and with 120,000
  // refused; bound needs band.lo above 100,000. An unset edge does not block adoption.
  if (!is_fitted_knee(c.method) && is_fitted_knee(method) && cbs_bytes > 0) {
    if (c.method == "queue_always") adopt = !(c.band.hi > 0) || c.band.hi < cbs_bytes;
    else if (c.method == "bound") adopt = !(c.band.lo > 0) || c.band.lo > cbs_bytes;
  }
  if (!adopt) return;
  const bool candidate_has_peak = !c.peak_method.empty() && c.peak_bps > 0;
  const bool stored_has_peak = !peak_method.empty() && peak_bps > 0;
  // The peak is kept apart from the knee: a candidate without one takes over the knee fields,
  // while the stored peak, its method, time and regime survive the assignment.
  if (!candidate_has_peak && stored_has_peak) {
    const double keep_bps = peak_bps;
    const std::string keep_method = peak_method;
    const std::string keep_regime = regime;
    const double keep_t = peak_t;
    *this = c;
    peak_bps = keep_bps;
    peak_method = keep_method;
    regime = keep_regime;
    peak_t = keep_t;
    return;
  }
  *this = c;
}

// ---- the file ----

LineStore LineStore::open() {
  LineStore store = load(line_store_path());
  const LineIdentity id = identify_line(0);
  store.select(id.nic, id.line);
  return store;
}

LineStore LineStore::load(const std::string& path) {
  // The generation is read before the file: a clear that lands in between makes
  // this store stale, never the other way round.
  const std::uint64_t generation = store_file_generation();
  JsonDataFile file =
      read_json_data_file(path, kStoreFileName, kStoreFileMax_bytes, KeepAside::yes, LineStore::document_type_fault);
  LineStore store = file.present ? from_document(file.doc) : LineStore{};
  store.load_note_ = std::move(file.note);
  // Carried along so that save() refuses to replace a file whose content was never seen.
  store.unread_ = file.unread;
  store.file_generation_ = generation;
  return store;
}

std::string newer_store_line(int schema) {
  return std::string(kStoreFileName) + " was written by a newer version (schema " + std::to_string(schema) +
         "); not saving over it";
}

StoreSaveResult LineStore::save() {
  // Held across both the generation check and the write; otherwise a clear could fall between them
  // and the old data would be written back.
  std::lock_guard<std::mutex> lock(store_file_mutex());
  if (file_generation_ != store_file_generation()) return StoreSaveResult::dropped_stale;
  if (newer_than_this_build()) return StoreSaveResult::refused_newer;
  if (unread_) return StoreSaveResult::refused_unread;
  // New facts gather in the line's working copy, so they must reach the seat before the store is
  // serialised.
  sync_seat();
  const std::string text = to_json(*this);
  if (text.empty()) return StoreSaveResult::serialize_failed;
  return write_file_atomic(line_store_path(), text) ? StoreSaveResult::written
                                                    : StoreSaveResult::write_failed;
}

RemoveResult LineStore::remove_file() { return remove_data_file(line_store_path()); }

// ---- the current seat ----

void LineStore::select(const std::string& nic_key, const std::string& line_key) {
  const std::string n = norm(nic_key);
  const std::string l = norm(line_key);
  const bool has_current = !cur_nic.empty() || !cur_line.empty();
  // Selecting the same seat again must not go on, as the code below drops the pending readings.
  if (has_current && cur_nic == n && cur_line == l) return;
  // Must run before cur_nic and cur_line change, because it files the working copy under the
  // current keys.
  sync_seat();
  if (has_current) {
    const auto out = line.find(cur_line);
    if (out != line.end()) {
      // A reading set aside for a medium conflict goes back to the line being left if its slot is
      // still empty, so switching seats does not lose it.
      if (pending_fifo.is_set() && !out->second.router_fifo.is_set()) out->second.router_fifo = pending_fifo;
      if (pending_cbs.is_set() && out->second.tx_cbs.method.empty()) out->second.tx_cbs = pending_cbs;
    }
  }
  pending_fifo = RouterFifo{};
  pending_cbs = TxCbs{};
  cur_nic = n;
  cur_line = l;
  cur_medium.clear();
  const std::string key = seat_key(cur_nic, cur_line);
  const bool seat_exists = seat.count(key) > 0;
  const bool legacy_exists = seat.count(std::string(kLegacySeatPrefix) + cur_line) > 0;
  const auto line_it = line.find(cur_line);
  if (!seat_exists && !legacy_exists) {
    if (line_it != line.end()) {
      // The facts the line carries belong to another adapter's seat.
      static_cast<SeatFacts&>(line_it->second) = SeatFacts{};
      reconcile_pending();
    }
    return;
  }
  // s stays in use while merge_legacy_seat erases another entry of the same container, so erasing
  // must leave references to other entries valid.
  SeatRecord& s = seat_record(key);
  cur_medium = s.medium;
  merge_legacy_seat(s, cur_line);
  // From here the line's copy is the working one; sync_seat carries changes back to the seat.
  static_cast<SeatFacts&>(line_record(cur_line)) = static_cast<const SeatFacts&>(s);
  reconcile_pending();
}

void LineStore::sync_seat() {
  if (cur_nic.empty() && cur_line.empty()) return;
  const auto it = line.find(cur_line);
  if (it == line.end()) return;
  LineRecord& l = it->second;
  static_cast<SeatFacts&>(seat_record(seat_key(cur_nic, cur_line))) = static_cast<const SeatFacts&>(l);
  // Only a reading that differs from the stamped one was taken on this seat. Without the
  // comparison each sync would relabel a reading from another seat as this one's.
  if (l.router_fifo.is_set() &&
      (l.router_fifo.t != stamped_fifo.t || l.router_fifo.q_bytes != stamped_fifo.q_bytes)) {
    l.router_fifo.seat = cur_nic;
    l.router_fifo.medium = medium_or_unknown(cur_medium);
    stamped_fifo = l.router_fifo;
  }
  if (l.tx_cbs.is_set() && (l.tx_cbs.t != stamped_cbs.t || l.tx_cbs.cbs_bytes != stamped_cbs.cbs_bytes ||
                            l.tx_cbs.method != stamped_cbs.method)) {
    l.tx_cbs.seat = cur_nic;
    l.tx_cbs.medium = medium_or_unknown(cur_medium);
    stamped_cbs = l.tx_cbs;
  }
}

// Fills only the gaps of s, so the seat's own values win over legacy ones. Returns true when a
// legacy seat existed, even if nothing was copied from it.
bool LineStore::merge_legacy_seat(SeatRecord& s, const std::string& line_key) {
  const auto it = seat.find(std::string(kLegacySeatPrefix) + norm(line_key));
  if (it == seat.end()) return false;
  const SeatRecord& g = it->second;
  if (g.rx_committed.bps > 0 && s.rx_committed.bps == 0) s.rx_committed = g.rx_committed;
  if (g.tx_committed.bps > 0 && s.tx_committed.bps == 0) s.tx_committed = g.tx_committed;
  if (g.dp_base_min > 0 && s.dp_base_min == 0) s.dp_base_min = g.dp_base_min;
  // Median, spread and time move together, decided by the time alone, so they stay from one
  // baseline.
  if (g.dp_base_t > 0 && s.dp_base_t == 0) {
    s.dp_base_med = g.dp_base_med;
    s.dp_base_mad = g.dp_base_mad;
    s.dp_base_t = g.dp_base_t;
  }
  if (g.minrtt_ms > 0 && s.minrtt_ms == 0) s.minrtt_ms = g.minrtt_ms;
  if (!g.regime.empty() && s.regime.empty()) s.regime = g.regime;
  if (!g.ballpark.empty() && s.ballpark.empty()) s.ballpark = g.ballpark;
  if (!g.line_est.empty() && s.line_est.empty()) s.line_est = g.line_est;
  if (g.rx_hwm.bps > 0 && s.rx_hwm.bps == 0) s.rx_hwm = g.rx_hwm;
  if (g.tx_hwm.bps > 0 && s.tx_hwm.bps == 0) s.tx_hwm = g.tx_hwm;
  if (g.burst_pass.bps > 0 && !(s.burst_pass.bps > 0)) s.burst_pass = g.burst_pass;
  if (g.rx_peak.is_set() && !s.rx_peak.is_set()) s.rx_peak = g.rx_peak;
  if (!g.bg_verdict_t.empty() && s.bg_verdict_t.empty()) s.bg_verdict_t = g.bg_verdict_t;
  // Ends the life of g; the legacy values can be handed to one seat only.
  seat.erase(it);
  return true;
}

bool LineStore::fifo_medium_conflict(const RouterFifo& fifo) const {
  // A wired reading holds on any medium, so only a reading from another known medium can conflict
  // with the current one.
  if (fifo.medium == kWired) return false;
  return medium_conflict(fifo.medium, cur_medium);
}

// Moves readings between the line and the pending slots as the medium changes. A conflicting
// reading is parked, and a parked one returns once it fits and the line's slot is empty. A reading
// with no medium then takes the current one.
void LineStore::reconcile_pending() {
  if (cur_nic.empty() && cur_line.empty()) return;
  const auto it = line.find(cur_line);
  if (it == line.end()) return;
  LineRecord& l = it->second;
  if (l.router_fifo.is_set() && fifo_medium_conflict(l.router_fifo)) {
    pending_fifo = l.router_fifo;
    l.router_fifo = RouterFifo{};
  } else if (pending_fifo.is_set() && !l.router_fifo.is_set() && !fifo_medium_conflict(pending_fifo)) {
    l.router_fifo = pending_fifo;
    pending_fifo = RouterFifo{};
  }
  if (l.tx_cbs.is_set() && medium_conflict(l.tx_cbs.medium, cur_medium)) {
    pending_cbs = l.tx_cbs;
    l.tx_cbs = TxCbs{};
  } else if (pending_cbs.is_set() && !l.tx_cbs.is_set() &&
             !medium_conflict(pending_cbs.medium, cur_medium)) {
    l.tx_cbs = pending_cbs;
    pending_cbs = TxCbs{};
  }
  if (!medium_unset(cur_medium)) {
    if (l.router_fifo.is_set() && medium_unset(l.router_fifo.medium)) {
      l.router_fifo.medium = cur_medium;
      if (l.router_fifo.seat.empty()) l.router_fifo.seat = cur_nic;
    }
    if (l.tx_cbs.is_set() && medium_unset(l.tx_cbs.medium)) {
      l.tx_cbs.medium = cur_medium;
      if (l.tx_cbs.seat.empty()) l.tx_cbs.seat = cur_nic;
    }
  }
  // Marks what is now in place as already attributed, so the next sync_seat does not stamp it as
  // new.
  stamped_fifo = l.router_fifo;
  stamped_cbs = l.tx_cbs;
}

void LineStore::set_medium(const std::string& medium) {
  if ((cur_nic.empty() && cur_line.empty()) || medium.empty() || medium == cur_medium) return;
  cur_medium = medium;
  reconcile_pending();
}

// Returns the number of entries removed: a line, its adapter and two seats on that line give 4.
// Nothing is saved here.
int LineStore::forget_line(const std::string& nic_key, const std::string& line_key) {
  const std::string n = norm(nic_key);
  const std::string l = norm(line_key);
  int count = 0;
  count += static_cast<int>(line.erase(l));
  count += static_cast<int>(nic.erase(n));
  // The bar keeps line "b" from matching a seat key that ends in "|ab". Seats of other adapters on
  // this line match too.
  const std::string suffix = "|" + l;
  for (auto it = seat.begin(); it != seat.end();) {
    if (it->first.ends_with(suffix)) {
      it = seat.erase(it);
      ++count;
    } else {
      ++it;
    }
  }
  // Parked readings of the forgotten line would otherwise come back through reconcile_pending or
  // select.
  if ((!cur_nic.empty() || !cur_line.empty()) && cur_line == l) {
    pending_fifo = RouterFifo{};
    pending_cbs = TxCbs{};
    stamped_fifo = RouterFifo{};
    stamped_cbs = TxCbs{};
  }
  return count;
}

void LineStore::lower_minrtt(const std::string& line_key, double ms) {
  if (!(ms > 0)) return;
  LineRecord& l = line_record(line_key);
  // Zero means no value yet, so the first positive reading is taken; after that only a lower one
  // is, and only a change costs a save.
  if (l.minrtt_ms == 0 || l.minrtt_ms > ms) {
    l.minrtt_ms = ms;
    save();
  }
}

}  // namespace lineest
