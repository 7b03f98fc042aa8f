/*
 * Turns one evaluated epoch into a JSON document and back, and runs a stored one through the
 * estimator again. Writing goes from the record to JSON to a file; reading goes the other way, and
 * a document that breaks a rule yields an empty optional instead of a half-filled record. A replay
 * sets the estimator's hooks, note, loop facts and meter before the evaluation, then picks out the
 * trace lines that were added. The recorder copies its inputs when built and writes the file when
 * destroyed, so its lifetime must enclose the evaluation.
 */
#include "lineest/estimator/epoch_record.h"

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "lineest/estimator/epoch_evaluation.h"
#include "lineest/gateway/gateway_views.h"
#include "lineest/gateway/gateway_wan_meter.h"
#include "lineest/os/env.h"
#include "lineest/store/files.h"
#include "lineest/store/json_data_file.h"

namespace lineest {
namespace {

using nlohmann::json;

// readTrace gives at most this many lines; a replay writes a handful.
constexpr std::size_t kTraceReadLines = 1000;
constexpr std::size_t kStampLength = 11;  // "[HH:MM:SS] "

// Integer members take JSON integers within the member's range only: a float or
// an out-of-range number would convert with undefined behaviour, so the record is
// refused instead (like a member of the wrong type).
template <typename T>
T integer(const json& v) {
  // The unsigned test comes first because the library also counts unsigned values as integers, and
  // one above the signed 64-bit maximum would change its value if read as signed. For T = uint8_t,
  // 300 fails in_range and falls through to the throw; so does -1 in the signed branch, and 3.0
  // matches neither branch.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (std::in_range<T>(u)) return static_cast<T>(u);
  } else if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (std::in_range<T>(i)) return static_cast<T>(i);
  }
  throw std::out_of_range("epoch record: an integer member is not an integer in range");
}

// Only an absent key gives the fallback. A key that is present with null, a float or an
// out-of-range number still throws through integer(), so a damaged value isn't mistaken for an old
// record.
template <typename T>
T integer_or(const json& object, const char* key, T fallback) {
  const auto it = object.find(key);
  return it == object.end() ? fallback : integer<T>(*it);
}

template <typename T>
std::vector<T> integers(const json& v) {
  // Without this check a lone number would pass as a series of one, since the library iterates
  // over a scalar as a single element.
  if (!v.is_array()) throw std::out_of_range("epoch record: a series is not an array");
  std::vector<T> out;
  out.reserve(v.size());
  for (const json& e : v) out.push_back(integer<T>(e));
  return out;
}

json series_json(const PollSeries& s) {
  return json{{"t_us", s.t_us}, {"octets", s.octets}, {"pkts", s.pkts}, {"late", s.late}};
}

// The four arrays are parallel: index i in each belongs to the same poll, so unequal lengths give
// false. By then s is already overwritten, and the caller must drop it. Four empty arrays pass.
bool series_from(const json& j, PollSeries& s) {
  s.t_us = integers<std::int64_t>(j.at("t_us"));
  s.octets = integers<std::int64_t>(j.at("octets"));
  s.pkts = integers<std::int64_t>(j.at("pkts"));
  s.late = integers<std::uint8_t>(j.at("late"));
  const std::size_t n = s.t_us.size();
  return s.octets.size() == n && s.pkts.size() == n && s.late.size() == n;
}

// A WAN meter holding a record's reads: its history answers as the live meter's.
class RecordedWanMeter : public WanMeterView {
 public:
  explicit RecordedWanMeter(const std::vector<WanRead>& reads) {
    // The history entry takes done_ms last, while the file's rows carry it second; both orders are
    // positional, so a change to either has to be made by hand here or in reads_json and
    // reads_from.
    for (const WanRead& r : reads) history_.push_back({r.t_ms, r.total_rx, r.total_tx, r.done_ms});
  }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> window_bytes(std::int64_t t0_ms,
                                                                     std::int64_t t1_ms) override {
    const WanDelta d = wan_window_delta(history_, t0_ms, t1_ms);
    // A window the history can't answer becomes an empty result, which keeps it apart from a
    // window in which zero bytes passed.
    if (!d.ok) return std::nullopt;
    return std::make_pair(d.rx, d.tx);
  }
  std::optional<WanReadSpan> window_span(std::int64_t t0_ms, std::int64_t t1_ms) override {
    return wan_window_span(history_, t0_ms, t1_ms);
  }
  std::vector<WanRead> reads_within(std::int64_t t0_ms, std::int64_t t1_ms) override {
    return wan_reads_within(history_, t0_ms, t1_ms);
  }

 private:
  std::deque<WanHistoryEntry> history_;
};

// Each read becomes a bare row of start, done, rx total and tx total: t_ms 1000, done_ms 1012,
// totals 5000 and 700 give [1000,1012,5000,700]. reads_from relies on this order, as the rows
// carry no keys.
json reads_json(const std::vector<WanRead>& reads) {
  json out = json::array();
  for (const WanRead& r : reads) out.push_back(json::array({r.t_ms, r.done_ms, r.total_rx, r.total_tx}));
  return out;
}

std::vector<WanRead> reads_from(const json& j) {
  if (!j.is_array()) throw std::out_of_range("epoch record: the WAN reads are not an array");
  std::vector<WanRead> out;
  for (const json& r : j) {
    // The size is checked before indexing because operator[] on a const JSON array does no bounds
    // check of its own.
    if (!r.is_array() || r.size() != 4) throw std::out_of_range("epoch record: a WAN read is not four integers");
    out.push_back({integer<std::int64_t>(r[0]), integer<std::int64_t>(r[1]), integer<std::uint64_t>(r[2]),
                   integer<std::uint64_t>(r[3])});
  }
  return out;
}

}  // namespace

// Keys written here are the ones epoch_record_from_json looks up, so a renamed key must change in
// both. A new member needs a default in the reader, or files already written under the same
// version are refused.
json epoch_record_to_json(const EpochRecord& r) {
  const auto& e = r.epoch;
  const auto& t = r.timing;
  const auto& a = r.args;
  json doc;
  doc["version"] = kEpochRecordVersion;
  doc["made_by"] = r.made_by;
  doc["note"] = r.note;
  doc["epoch"] = json{{"tx", e.tx},
                      {"dp_rtt_ms", e.dp_rtt_ms},
                      {"dp_rx_Bps", e.dp_rx_Bps},
                      {"dp_tx_Bps", e.dp_tx_Bps},
                      {"median_gap_us", e.poll.median_gap_us},
                      {"timer", static_cast<int>(e.poll.timer)},
                      {"period_us", e.poll.period_us},
                      {"rx", series_json(e.poll.rx)},
                      {"tx_series", series_json(e.poll.tx)}};
  doc["timing"] = json{{"replayed", t.flag},       {"close_unix_s", t.close_unix_s}, {"close_steady_s", t.close_steady_s},
                       {"start_ms", t.start_ms},   {"end_ms", t.end_ms},             {"min_rtt_ms", t.min_rtt_ms},
                       {"trigger_Bps", t.trigger_Bps}, {"top_up", t.top_up},         {"end_qpc", t.end_qpc},
                       {"start_qpc", t.start_qpc},
                       {"verdict", t.verdict}, {"backlog_excess_ms", t.backlog_excess_ms},
                       {"backlog_tail_ms", t.backlog_tail_ms}, {"backlog_drain_Bps", t.backlog_drain_Bps},
                       {"backlog_drain_span_ms", t.backlog_drain_span_ms}, {"backlog_emptied", t.backlog_emptied},
                       {"backlog_drain_slowest_Bps", t.backlog_drain_slowest_Bps},
                       {"downlink_queue_stood", t.downlink_queue_stood},
                       {"downlink_queue_judged", t.downlink_queue_judged}};
  // The path watch is not recorded: its verdict is, so a replay discards as the run did.
  if (!t.cut_by.empty()) doc["timing"]["cut_by"] = t.cut_by;
  doc["args"] = json{{"ifindex", a.ifindex},
                     {"target", a.target},
                     {"dp_ttl", a.dp_ttl},
                     {"gate_idle_ms", a.gate_idle_ms},
                     {"gate_idle_mad_ms", a.gate_idle_mad_ms},
                     {"gate_ok", a.gate_ok},
                     {"seat_floor_known", a.seat_floor_known},
                     {"seat_floor_ms", a.seat_floor_ms},
                     {"coalescing", a.coalescing},
                     {"hwm_fresh_s", a.hwm_fresh_s}};
  doc["hwm"] = r.hwm;
  doc["loop"] = json{{"pre_idle_gap_us", r.loop.pre_idle_gap_us},
                     {"pre_idle_dir", r.loop.pre_idle_dir},
                     {"pre_idle_unix_s", r.loop.pre_idle_unix_s},
                     {"preroll", r.loop.preroll},
                     {"meter_watched", r.loop.meter_watched},
                     {"path_rtt_ms", r.loop.path_rtt_ms}};
  // The two counts are written together or not at all: 40 sent with -1 resent writes neither, and
  // the reader then gives -1 for both. Zero is a real count and is written.
  if (r.loop.sent_segments >= 0 && r.loop.resent_segments >= 0) {
    doc["loop"]["sent_segments"] = r.loop.sent_segments;
    doc["loop"]["resent_segments"] = r.loop.resent_segments;
  }
  // Left out when unset, so that the reader can tell "no scripted answer" from a scripted false.
  if (r.wan_meter_lan_local) doc["wan_meter_lan_local"] = *r.wan_meter_lan_local;
  if (!r.wan_reads.empty()) doc["wan_reads"] = reads_json(r.wan_reads);
  doc["expected_trace"] = r.expected_trace;
  return doc;
}

// Members fetched with at() are required; those fetched with value() or integer_or() have a
// default for records that lack them. A default covers absence only: a present member of the wrong
// type still refuses the whole record.
std::optional<EpochRecord> epoch_record_from_json(const json& doc) {
  try {
    EpochRecord r;
    // The version must match exactly.
    if (integer<int>(doc.at("version")) != kEpochRecordVersion) return std::nullopt;
    r.made_by = doc.value("made_by", "");
    r.note = doc.value("note", "");
    const json& e = doc.at("epoch");
    r.epoch.tx = e.at("tx").get<bool>();
    r.epoch.dp_rtt_ms = e.value("dp_rtt_ms", std::vector<double>{});
    r.epoch.dp_rx_Bps = e.value("dp_rx_Bps", std::vector<double>{});
    r.epoch.dp_tx_Bps = e.value("dp_tx_Bps", std::vector<double>{});
    const std::size_t n_dp = r.epoch.dp_rtt_ms.size();
    // The RTT count sets the length. With 5 RTTs and no rates, both rate series become five zeros;
    // if just one differs in length, both are replaced, so the three stay parallel.
    if (r.epoch.dp_rx_Bps.size() != n_dp || r.epoch.dp_tx_Bps.size() != n_dp) {
      // Older records carry the RTTs alone: no rates, no pairs.
      r.epoch.dp_rx_Bps.assign(n_dp, 0.0);
      r.epoch.dp_tx_Bps.assign(n_dp, 0.0);
    }
    r.epoch.poll.median_gap_us = e.at("median_gap_us").get<double>();
    r.epoch.poll.timer = static_cast<PaceTimerKind>(integer_or<int>(e, "timer", 2));
    r.epoch.poll.period_us = e.at("period_us").get<double>();
    // The uplink series is keyed "tx_series" because "tx" in the same object already holds the
    // epoch's direction flag.
    if (!series_from(e.at("rx"), r.epoch.poll.rx) || !series_from(e.at("tx_series"), r.epoch.poll.tx))
      return std::nullopt;
    const json& t = doc.at("timing");
    r.timing.flag = t.at("replayed").get<bool>();
    r.timing.close_unix_s = t.at("close_unix_s").get<double>();
    r.timing.close_steady_s = t.value("close_steady_s", 0.0);
    r.timing.start_ms = integer<std::int64_t>(t.at("start_ms"));
    r.timing.end_ms = integer<std::int64_t>(t.at("end_ms"));
    r.timing.min_rtt_ms = t.at("min_rtt_ms").get<double>();
    r.timing.trigger_Bps = t.at("trigger_Bps").get<double>();
    // Taking the type from the field itself keeps the range check right if the field's type
    // changes.
    r.timing.top_up = integer_or<decltype(r.timing.top_up)>(t, "top_up", 0);
    r.timing.end_qpc = integer<std::int64_t>(t.at("end_qpc"));
    r.timing.start_qpc = integer_or<std::int64_t>(t, "start_qpc", 0);
    r.timing.verdict = t.value("verdict", "");
    r.timing.backlog_excess_ms = t.value("backlog_excess_ms", 0.0);
    r.timing.backlog_tail_ms = t.value("backlog_tail_ms", 0.0);
    r.timing.backlog_drain_Bps = t.value("backlog_drain_Bps", 0.0);
    r.timing.backlog_drain_span_ms = t.value("backlog_drain_span_ms", 0.0);
    r.timing.backlog_emptied = t.value("backlog_emptied", false);
    r.timing.backlog_drain_slowest_Bps = t.value("backlog_drain_slowest_Bps", 0.0);
    r.timing.downlink_queue_stood = t.value("downlink_queue_stood", false);
    r.timing.downlink_queue_judged = t.value("downlink_queue_judged", false);
    r.timing.cut_by = t.value("cut_by", "");
    const json& a = doc.at("args");
    r.args.ifindex = integer_or<decltype(r.args.ifindex)>(a, "ifindex", 0);
    r.args.target = a.value("target", "");
    r.args.dp_ttl = integer_or<decltype(r.args.dp_ttl)>(a, "dp_ttl", 0);
    r.args.gate_idle_ms = a.value("gate_idle_ms", 0.0);
    r.args.gate_idle_mad_ms = a.value("gate_idle_mad_ms", 0.0);
    r.args.gate_ok = a.value("gate_ok", false);
    r.args.seat_floor_known = a.value("seat_floor_known", false);
    r.args.seat_floor_ms = a.value("seat_floor_ms", 0.0);
    r.args.coalescing = a.value("coalescing", -1.0);
    r.args.hwm_fresh_s = a.value("hwm_fresh_s", 0.0);
    r.hwm = doc.value("hwm", false);
    // Without a "loop" object the facts keep their struct defaults; with one that lacks the
    // segment counts, those become -1.
    if (doc.contains("loop")) {
      const json& l = doc.at("loop");
      r.loop.pre_idle_gap_us = l.value("pre_idle_gap_us", 0.0);
      r.loop.pre_idle_dir = l.value("pre_idle_dir", 0);
      r.loop.pre_idle_unix_s = l.value("pre_idle_unix_s", 0.0);
      r.loop.preroll = l.value("preroll", std::int64_t{0});
      r.loop.meter_watched = l.value("meter_watched", false);
      r.loop.path_rtt_ms = l.value("path_rtt_ms", 0.0);
      r.loop.sent_segments = l.value("sent_segments", -1.0);
      r.loop.resent_segments = l.value("resent_segments", -1.0);
    }
    if (doc.contains("wan_meter_lan_local")) r.wan_meter_lan_local = doc.at("wan_meter_lan_local").get<bool>();
    if (doc.contains("wan_reads")) r.wan_reads = reads_from(doc.at("wan_reads"));
    r.expected_trace = doc.value("expected_trace", std::vector<std::string>{});
    return r;
  } catch (const json::exception&) {
    // Reached for a key missing from at() and for a wrong type met by get() or value().
    return std::nullopt;
  } catch (const std::out_of_range&) {
    // The helpers above throw the standard out_of_range, which isn't part of the JSON library's
    // exception family, so it needs its own handler.
    return std::nullopt;
  }
}

std::optional<EpochRecord> read_epoch_record(const std::string& path, std::string* why) {
  const JsonDataFile file = read_json_data_file(path, path, kEpochRecordMax_bytes, KeepAside::no);
  if (!file.present) {
    // The file reader's own note is preferred as the reason; the general text serves only when it
    // left none.
    if (why != nullptr) *why = file.note.empty() ? path + ": no such file, or empty" : file.note;
    return std::nullopt;
  }
  auto record = epoch_record_from_json(file.doc);
  if (!record && why != nullptr) *why = path + ": not an epoch record";
  return record;
}

bool write_epoch_record(const std::string& path, const EpochRecord& record) {
  return write_file_atomic(path, epoch_record_to_json(record).dump(2) + "\n");
}

std::string unstamped_trace_line(const std::string& line) {
  // Only the length and punctuation are tested, not the digits. "[12:34:56] rx" gives "rx", and a
  // line of exactly 11 matching characters gives an empty string. The length test must stay first,
  // as it guards the indexing.
  const bool stamped = line.size() >= kStampLength && line[0] == '[' && line[3] == ':' && line[6] == ':' &&
                       line[9] == ']' && line[10] == ' ';
  return stamped ? line.substr(kStampLength) : line;
}

std::vector<std::string> replay_epoch_record(RealEstimator& est, const EpochRecord& record) {
  EpochEvaluationState& st = est.epoch_state();
  // Both branches assign the hook, because an earlier replay on the same estimator may have left
  // its answer there. The lambda holds the answer by value since it can outlive the record; this
  // function doesn't restore the hooks afterwards.
  if (record.wan_meter_lan_local) {
    const bool answer = *record.wan_meter_lan_local;
    st.hooks.lan_local_by_wan_meter = [answer](std::int64_t, std::int64_t, std::int64_t, const std::string&) {
      return answer;
    };
  } else {
    st.hooks.lan_local_by_wan_meter = nullptr;
  }
  // A record carries no census of its own: the live LAN step would read this machine's tables.
  st.hooks.lan_step = nullptr;
  st.hooks.lan_traces = nullptr;
  // Counted before the note is set and the evaluation runs, so it marks where new lines begin: 12
  // before and 15 after return indices 12 to 14.
  const std::size_t before = est.readTrace(kTraceReadLines).size();
  // A copy, as the record is const and the replay flag must be set whatever the file says.
  EpochTiming timing = record.timing;
  timing.flag = true;
  double last_active = 0;
  est.trace().set_note(record.note);
  est.set_loop_facts(record.loop);
  // A record with the meter's reads replays with them; one without, with no meter.
  std::unique_ptr<WanMeterView> live = est.exchange_wan_meter(
      record.wan_reads.empty() ? nullptr : std::make_unique<RecordedWanMeter>(record.wan_reads));
  est.evaluate_epoch(record.epoch, record.args, record.hwm, &last_active, timing);
  // Hands the estimator its own meter back; the recorded one comes out as the return value and is
  // destroyed here.
  est.exchange_wan_meter(std::move(live));
  const std::vector<std::string> after = est.readTrace(kTraceReadLines);
  std::vector<std::string> lines;
  for (std::size_t i = std::min(before, after.size()); i < after.size(); ++i)
    lines.push_back(unstamped_trace_line(after[i]));
  return lines;
}

EpochRecorder::EpochRecorder(const CapturedEpoch& epoch, const MainLoopArgs& args, bool hwm, const EpochTiming& timing,
                             const EpochLoopFacts& loop, const std::string& note,
                             std::function<std::vector<WanRead>()> wan_reads) {
  const auto dir = os::env_value(kEpochRecordDirEnv);
  // With no folder named, record_ stays empty, which is what tells the destructor to do nothing.
  if (!dir || dir->empty()) return;
  EpochRecord& r = record_.emplace();
  r.made_by = "recorded by the estimator (TEQO_EPOCH_RECORD_DIR)";
  r.note = note;
  r.epoch = epoch;
  r.timing = timing;
  r.timing.flag = true;
  r.args = args;
  r.hwm = hwm;
  r.loop = loop;
  // The epoch's end time is the only thing that tells files apart: end_ms 5000 gives
  // epoch_5000.json, and a second epoch with the same end would use the same path.
  path_ = *dir + "/epoch_" + std::to_string(timing.end_ms) + ".json";
  wan_reads_ = std::move(wan_reads);
}

EpochRecorder::~EpochRecorder() {
  if (!record_) return;
  try {
    // The callback runs at destruction, so whatever it refers to must outlive this object. The
    // expected trace and the scripted meter answer aren't filled in by the recorder.
    if (wan_reads_) record_->wan_reads = wan_reads_();
    (void)write_epoch_record(path_, *record_);
  } catch (const std::exception&) {
    // A record is a diagnostic: failing to write one never ends the evaluation.
  }
}

}  // namespace lineest
