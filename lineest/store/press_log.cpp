/*
 * Keeps a bounded history of presses in memory and mirrors it to a JSON file. The first append,
 * snapshot or size after set_path reads the file; each append then folds or adds a record and
 * rewrites the whole file. One mutex guards the path, the records and the load note: the public
 * methods take it, while load and save expect it held. press_to_json and press_from_json form a
 * pair in which the writer leaves out unset values and the reader's defaults restore them.
 */
#include "lineest/store/press_log.h"

#include <cmath>
#include <limits>
#include <utility>

#include "lineest/base/units.h"
#include "lineest/store/files.h"
#include "lineest/store/json_data_file.h"
#include "lineest/store/store_json.h"

namespace lineest {
namespace {

using json = nlohmann::json;

constexpr double kTenthKbitPerBit = 100.0;  // bits/s per 0.1 kbit/s
constexpr double kTenthsPerKbit = 10.0;
constexpr int kPressLogVersion = 1;
constexpr std::string_view kRefused = "refused";

// Integers: an integer value unchanged, a floating one rounded to nearest (ties
// to even), both clamped to the target range.
std::int64_t int64_or(const json& o, const char* key, std::int64_t def) {
  const json* m = json_member(o, key);
  if (m == nullptr) return def;
  // This test must come before is_number_integer, which is also true for unsigned values; a count
  // above the int64 maximum would otherwise skip the clamp.
  if (m->is_number_unsigned()) {
    const std::uint64_t u = m->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (m->is_number_integer()) return m->get<std::int64_t>();
  if (m->is_number_float()) {
    const double v = std::nearbyint(m->get<double>());
    if (std::isnan(v)) return def;
    // The bounds are -2^63 and 2^63. They are checked before the cast because converting an
    // out-of-range double to an integer is undefined. The upper test includes equality, since 2^63
    // itself does not fit.
    if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(v);
  }
  return def;
}

// Reads through int64_or, so rounding comes first and the narrower clamp second: 3000000000
// becomes 2147483647 instead of wrapping to a negative number.
std::int32_t int32_or(const json& o, const char* key, std::int32_t def) {
  const std::int64_t v = int64_or(o, key, def);
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

json line_json(const PressLine& l) { return json{{"kbit", l.kbit}, {"tier", l.tier}}; }

PressLine line_from(const json& o) {
  return PressLine{json_double_or(o, "kbit", 0), int32_or(o, "tier", 0)};
}

}  // namespace

double kbit_of(double x) {
  if (!(x > 0) || !std::isfinite(x)) return 0;
  // Rounds in units of 0.1 kbit/s, then scales back: 12345 bytes/s is 98760 bits/s, or 987.6
  // tenths, which rounds to 988 and gives 98.8 kbit/s.
  return std::round(x * kBitsPerByte / kTenthKbitPerBit) / kTenthsPerKbit;
}

// Matches the whole text exactly, so a reason reworded where it is produced turns into "other"
// until its row here is changed too.
std::string press_why_code(const std::string& reason) {
  static const std::pair<const char*, const char*> kCodes[] = {
      {"te unavailable", "no_te"},
      {"foreign traffic (observe-only)", "busy"},
      {"startup calibration", "startup_cal"},
      {"active-duty budget", "duty"},
      {"idle not settled", "idle"},
      {"no headroom", "headroom"},
      {"no strategy available", "no_strategy"},
  };
  for (const auto& [text, code] : kCodes) {
    if (reason == text) return code;
  }
  return "other";
}

json press_to_json(const PressRecord& r) {
  json o = json::object();
  o["t_ms"] = r.t_ms;
  o["dir"] = r.dir;
  o["by"] = r.by;
  o["out"] = r.out;
  // A single press leaves out both keys, and the reader then gives n = 1 and t_last_ms = 0.
  if (r.n > 1) {
    o["n"] = r.n;
    o["t_last_ms"] = r.t_last_ms;
  }
  if (r.dur_ms > 0) o["dur_ms"] = r.dur_ms;
  if (!r.why.empty()) o["why"] = r.why;
  if (!r.act.empty()) o["act"] = r.act;
  if (!r.seat.empty()) o["seat"] = r.seat;
  o["line"] = line_json(r.line);
  // The presence of "after" is itself the flag: the reader sets has_after when it finds the
  // object. "ladder" works the same way.
  if (r.has_after) o["after"] = line_json(r.after);
  if (r.value_kbit > 0) o["value_kbit"] = r.value_kbit;
  if (r.median_kbit > 0) o["median_kbit"] = r.median_kbit;
  if (r.has_ladder) {
    const PressLadder& l = r.ladder;
    json g = json::object();
    g["hop"] = l.hop;
    g["samples"] = l.samples;
    g["rungs"] = l.rungs;
    g["dx_b"] = l.dx_b;
    g["onset_res_us"] = l.onset_res_us;
    if (l.tx_ref_kbit > 0) g["tx_ref_kbit"] = l.tx_ref_kbit;
    if (!l.verdict.empty()) g["verdict"] = l.verdict;
    if (!l.abstain.empty()) g["abstain"] = l.abstain;
    if (l.span_kbit > 0) g["span_kbit"] = l.span_kbit;
    if (l.crossing_kbit > 0) g["crossing_kbit"] = l.crossing_kbit;
    if (l.knee_b > 0) g["knee_b"] = l.knee_b;
    o["ladder"] = std::move(g);
  }
  return o;
}

PressRecord press_from_json(const json& o) {
  PressRecord r;
  // Anything but an object gives a default record, so load filters such entries out before calling
  // this.
  if (!o.is_object()) return r;
  r.t_ms = int64_or(o, "t_ms", 0);
  r.dur_ms = int64_or(o, "dur_ms", 0);
  r.t_last_ms = int64_or(o, "t_last_ms", 0);
  r.n = int32_or(o, "n", 1);
  // A count below 1 has no meaning for a stored press, and append counts upward from this value.
  if (r.n < 1) r.n = 1;
  r.dir = json_string_or(o, "dir", "");
  r.by = json_string_or(o, "by", "");
  r.out = json_string_or(o, "out", "");
  r.why = json_string_or(o, "why", "");
  r.act = json_string_or(o, "act", "");
  r.seat = json_string_or(o, "seat", "");
  if (const json* l = json_object_member(o, "line")) r.line = line_from(*l);
  if (const json* a = json_object_member(o, "after")) {
    r.has_after = true;
    r.after = line_from(*a);
  }
  r.value_kbit = json_double_or(o, "value_kbit", 0);
  r.median_kbit = json_double_or(o, "median_kbit", 0);
  if (const json* g = json_object_member(o, "ladder")) {
    r.has_ladder = true;
    PressLadder& l = r.ladder;
    l.hop = json_string_or(*g, "hop", "");
    l.samples = int32_or(*g, "samples", 0);
    l.rungs = int32_or(*g, "rungs", 0);
    l.dx_b = json_double_or(*g, "dx_b", 0);
    l.onset_res_us = json_double_or(*g, "onset_res_us", 0);
    l.tx_ref_kbit = json_double_or(*g, "tx_ref_kbit", 0);
    l.verdict = json_string_or(*g, "verdict", "");
    l.abstain = json_string_or(*g, "abstain", "");
    l.span_kbit = json_double_or(*g, "span_kbit", 0);
    l.crossing_kbit = json_double_or(*g, "crossing_kbit", 0);
    l.knee_b = json_double_or(*g, "knee_b", 0);
  }
  return r;
}

void PressLog::set_path(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = path;
  // With no path there is nothing to read, so the log counts as loaded. With a path, the next use
  // reads the file. Nothing needs saving first, because append writes at once.
  loaded_ = path.empty();
  records_.clear();
}

void PressLog::load() {
  if (loaded_) return;
  // Set before the read, so there is one attempt per set_path, whether or not it succeeds.
  loaded_ = true;
  records_.clear();
  JsonDataFile file = read_json_data_file(path_, "press_log.json", kPressLogMax_bytes, KeepAside::yes);
  // An empty note does not overwrite an earlier one that nobody has taken yet.
  if (!file.note.empty()) load_note_ = std::move(file.note);
  if (!file.present) return;
  const json& doc = file.doc;
  const json* recs = json_member(doc, "recs");
  if (recs == nullptr || !recs->is_array()) return;
  for (const json& e : *recs) {
    if (!e.is_object()) continue;
    // Trimming from the front while reading keeps the newest entries: of 300 records in a file,
    // the first 44 are dropped.
    records_.push_back(press_from_json(e));
    while (records_.size() > kPressLogMax) records_.pop_front();
  }
}

void PressLog::save() {
  if (path_.empty()) return;
  json recs = json::array();
  for (const PressRecord& r : records_) recs.push_back(press_to_json(r));
  json doc = json::object();
  doc["v"] = kPressLogVersion;
  doc["recs"] = std::move(recs);
  std::string text;
  try {
    // dump throws on invalid UTF-8. The text is built completely before the file is touched, so a
    // failure here leaves the file as it was.
    text = doc.dump();
  } catch (const json::exception&) {
    return;  // a text that is not valid UTF-8: keep the previous file
  }
  (void)write_file_atomic(path_, text);
}

// Does not read the file itself, so a note appears only after another method has triggered the
// load.
std::string PressLog::take_load_note() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(load_note_, std::string());
}

void PressLog::append(const PressRecord& r) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The stored records must be in memory first, because save replaces the whole file with what is
  // held here.
  load();
  if (!records_.empty()) {
    // Only the newest record is compared, so any different press in between starts a new run.
    PressRecord& last = records_.back();
    if (last.out == kRefused && r.out == kRefused && last.dir == r.dir && last.by == r.by &&
        last.why == r.why && last.seat == r.seat) {
      // Three identical refusals end as one record with n = 3, t_ms of the first and t_last_ms of
      // the third, with the line values of the latest. The limit check prevents signed overflow.
      if (last.n < std::numeric_limits<std::int32_t>::max()) ++last.n;
      last.t_last_ms = r.t_ms;
      last.line = r.line;
      last.has_after = r.has_after;
      last.after = r.after;
      save();
      return;
    }
  }
  records_.push_back(r);
  while (records_.size() > kPressLogMax) records_.pop_front();
  save();
}

std::vector<PressRecord> PressLog::snapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  load();
  // Returns a copy, so the caller can walk it without the lock while other threads append.
  return {records_.begin(), records_.end()};
}

std::size_t PressLog::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  load();
  return records_.size();
}

json PressLog::to_json(const std::function<std::string(const std::string&)>& transform) {
  // Works on a snapshot, so transform runs without the mutex held and may call back into this log
  // without deadlock.
  const std::vector<PressRecord> recs = snapshot();
  json arr = json::array();
  for (const PressRecord& r : recs) {
    json o = press_to_json(r);
    // press_to_json has put the raw seat key in, so it is overwritten here. Records without a seat
    // have no such key and gain none.
    if (o.contains("seat")) o["seat"] = transform ? transform(r.seat) : std::string();
    arr.push_back(std::move(o));
  }
  json doc = json::object();
  doc["v"] = kPressLogVersion;
  doc["max"] = static_cast<std::uint64_t>(kPressLogMax);
  doc["recs"] = std::move(arr);
  return doc;
}

}  // namespace lineest
