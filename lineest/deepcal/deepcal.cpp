/*
 * Runs the calibration stages in table order against a byte budget and turns each outcome into a
 * trace line, a report record and an entry in the context's results. run_deepcal opens the store
 * and finds the line first, because every later counter read uses the interface index found there.
 * It then hands each row to run_row, which plans, runs and charges the stage. Stages share one
 * DeepCalContext, so a later stage can read what an earlier one left in it. A cancel between rows
 * or a fatal stage ends in abort, which writes the partial report; otherwise finish_deepcal_report
 * completes it. The caller's outcome is filled on both paths.
 */
#include "lineest/deepcal/deepcal.h"

#include <cmath>
#include <cstdio>
#include <exception>

#include "lineest/analysis/stats.h"
#include "lineest/deepcal/deepcal_report.h"
#include "lineest/deepcal/stage_table.h"
#include "lineest/os/clock.h"

namespace lineest {
namespace {

constexpr double kBytesPerMiB = 1048576.0;
constexpr double kAmbientWindowS = 0.25;     // the quiet-line look before each active stage
constexpr double kBitsPerByte = 8.0;
constexpr double kBitsPerMbit = 1e6;
constexpr double kCounterWrap = 4294967296.0;  // the interface octet counters are 32-bit
constexpr const char* kCgnVpnNote = " (CGN/VPN: reads the wrong queue?)";
constexpr const char* kOrganicHint = " \u2014 optionally start a download now";
constexpr const char* kCancelReason = "cancelled by user";

// Output beyond 511 characters is cut, so a long reason or list of ids loses its tail instead of
// overrunning the buffer.
std::string fmt(const char* format, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

// Adding 2^32 before the fmod makes one wrap come out right: before 4294967000 and after 704 give
// 1000 bytes. Whole multiples of 2^32 between the two reads cannot be seen, so the result stays
// below 4 GiB.
double counter_delta(std::uint32_t before, std::uint32_t after) {
  return std::fmod(static_cast<double>(after) - static_cast<double>(before) + kCounterWrap, kCounterWrap);
}

void log_line(const DeepCalCallbacks& cb, const std::string& line) {
  if (cb.log) cb.log(line);
}

std::string start_line(const DeepCalOptions& o) {
  if (o.stage_ids.empty()) {
    return fmt("[deepcal] start: v%d budget=%.1fMB est=2-4min stages=%d", kDeepCalVersion, o.budget_mb,
               kDeepCalStages);
  }
  std::string ids;
  for (const auto& id : o.stage_ids) ids += (ids.empty() ? "" : ",") + id;
  return fmt("[deepcal] start: v%d background stage%s=%s budget=%.1fMB%s%s", kDeepCalVersion,
             o.stage_ids.size() > 1 ? "s" : "", ids.c_str(), o.budget_mb, o.reason.empty() ? "" : " reason=",
             o.reason.c_str());
}

// An empty list selects every row. Preflight passes any list, since later rows depend on the facts
// it leaves in the context, such as the CGN and VPN flags that emit reads.
bool listed(const DeepCalOptions& o, const std::string& id) {
  if (o.stage_ids.empty() || id == "preflight") return true;
  for (const auto& s : o.stage_ids) {
    if (s == id) return true;
  }
  return false;
}

// Fills only the empty members, so a test can replace one and keep the real rest, and a second
// pass changes nothing. flood_permit is left as it came, because an empty one has a meaning of its
// own: it refuses floods.
DeepCalSystem complete(DeepCalSystem s) {
  if (!s.clock) s.clock = real_clock();
  if (!s.read_counters) {
    s.read_counters = [](int ifindex) {
      return ifindex > 0 ? read_if_counters(static_cast<std::uint32_t>(ifindex)) : IfCounters{};
    };
  }
  if (!s.open_store) s.open_store = [] { return LineStore::open(); };
  if (!s.identify) s.identify = [] { return identify_line(0); };
  if (!s.run_stage) s.run_stage = [](const std::string& id, DeepCalContext& c) { return run_stage(id, c); };
  return s;
}

// One row: plan, budget check, run, charge, trace, record. False when the run ends.
bool run_row(int index, const DeepCalStage& row, DeepCalContext& ctx) {
  const std::string id = row.id;
  const DeepCalCallbacks& cb = ctx.callbacks;
  std::string text = std::to_string(index) + "/" + std::to_string(kDeepCalStages) + " " + row.label;
  if (id == "organic") text += kOrganicHint;
  if (cb.progress) cb.progress(index, text);
  ctx.stage_id = id;
  // Makes emit add the CGN/VPN note to the lines of this stage. Preflight is left out although it
  // may be an active row.
  ctx.queue_stage = row.active && id != "preflight";
  // An unlisted row has already reported progress, but it gets no record, no cost line and no
  // entry in results.
  if (!listed(ctx.options, id)) return true;

  // Sampled before the counter snapshot below, so the bytes that cross in this quarter second are
  // not charged to the stage. A passive row keeps -1, which later suppresses the ambient figure.
  const double ambient = row.active ? ambient_rate(ctx.system, ctx.ifindex, kAmbientWindowS) : -1.0;
  ctx.stage_counters = ctx.read_counters();
  const double t_start = ctx.wall_seconds();
  StageResult result = stage_ok();
  bool skip = false;
  // Cleared before planning so that a grant from an earlier row cannot carry over; the passive
  // branch clears the deadline for the same reason.
  ctx.grant = 0;
  if (row.active) {
    const StagePlan plan = plan_active_stage(index, ctx);
    if (!plan.ok) {
      result = stage_skipped(plan.reason);
      skip = true;
    }
  } else {
    ctx.deadline = 0;
  }
  if (!skip) {
    // The spend is compared with the cap only before a stage starts, so the stage that crosses the
    // cap still counts in full. With a cap of 300 MiB and 305 MiB spent, the next active row is
    // skipped with "budget exhausted (305/300 MB spent)".
    if (row.active && ctx.cap_b - (ctx.spent_tx_b + ctx.spent_rx_b) <= 0) {
      result = stage_skipped(fmt("budget exhausted (%d/%d MB spent)",
                                 static_cast<int>((ctx.spent_tx_b + ctx.spent_rx_b) / kBytesPerMiB),
                                 static_cast<int>(ctx.cap_b / kBytesPerMiB)));
    } else {
      // An exception becomes a failed result, so the row is still charged and recorded and the run
      // goes on with the next one.
      try {
        result = ctx.system.run_stage(id, ctx);
      } catch (const std::exception& e) {
        result = stage_failed(std::string("exception: ") + e.what());
      } catch (...) {
        result = stage_failed("exception: unknown");
      }
    }
  }
  const double elapsed = ctx.wall_seconds() - t_start;
  const IfCounters after = ctx.read_counters();
  double tx = 0;
  double rx = 0;
  // Without two good reads the cost stays 0, and the budget is not charged for this row.
  if (after.ok && ctx.stage_counters.ok) {
    tx = counter_delta(ctx.stage_counters.out_octets, after.out_octets);
    rx = counter_delta(ctx.stage_counters.in_octets, after.in_octets);
  }
  // Passive rows show their traffic in the trace and the record, but it does not reduce the
  // budget. The deltas cover the whole interface, so other programs' traffic during an active
  // stage is charged too.
  if (row.active) {
    ctx.spent_tx_b += tx;
    ctx.spent_rx_b += rx;
  }
  if (result.status == StageStatus::skipped) log_line(cb, "[deepcal] " + id + ": SKIPPED (" + result.reason + ")");
  if (result.status == StageStatus::failed) log_line(cb, "[deepcal] " + id + ": FAILED (" + result.reason + ")");
  std::string cost = "[deepcal] " + id + ": " +
                     fmt("cost tx=%lldB rx=%lldB elapsed=%.1fs", static_cast<long long>(tx),
                         static_cast<long long>(rx), elapsed);
  if (ambient >= 0) cost += fmt(" ambient=%.1fMbit/s", ambient * kBitsPerByte / kBitsPerMbit);
  log_line(cb, cost);

  // The driver owns these fields and overwrites whatever the stage put in them. The elapsed time
  // is rounded to milliseconds: 12.34567 becomes 12.346.
  result.id = id;
  result.cost_tx_b = tx;
  result.cost_rx_b = rx;
  result.elapsed_s = std::round(elapsed * 1000.0) / 1000.0;
  if (ambient >= 0 && result.data.is_object()) result.data["ambient_bps"] = ambient;
  // Recorded before the fatal check, so that the report written by abort already holds the stage
  // that ended the run.
  append_stage_record(ctx.report, result);
  const bool fatal = result.data.is_object() && result.data.value("fatal", false);
  // Copied because the result is moved into results before abort needs the reason.
  const std::string reason = result.reason;
  ctx.results.push_back(std::move(result));
  if (fatal) {
    ctx.abort(reason);
    return false;
  }
  return true;
}

}  // namespace

const char* to_string(StageStatus status) {
  switch (status) {
    case StageStatus::ok: return "ok";
    case StageStatus::skipped: return "skipped";
    case StageStatus::failed: return "failed";
  }
  return "ok";
}

StageResult stage_ok(nlohmann::json data) {
  StageResult r;
  r.data = std::move(data);
  return r;
}

StageResult stage_skipped(std::string reason, nlohmann::json data) {
  StageResult r;
  r.status = StageStatus::skipped;
  r.reason = std::move(reason);
  r.data = std::move(data);
  return r;
}

StageResult stage_failed(std::string reason, nlohmann::json data) {
  StageResult r;
  r.status = StageStatus::failed;
  r.reason = std::move(reason);
  r.data = std::move(data);
  return r;
}

DeepCalSystem real_deepcal_system() { return complete({}); }

DeepCalContext::DeepCalContext(const DeepCalOptions& o, const DeepCalCallbacks& c, DeepCalSystem s)
    : options(o), callbacks(c), system(complete(std::move(s))) {}

double DeepCalContext::wall_seconds() const { return system.clock->unix_s(); }
void DeepCalContext::sleep_s(double seconds) const {
  if (seconds > 0) system.clock->sleep_for(seconds);
}
IfCounters DeepCalContext::read_counters() const { return system.read_counters(ifindex); }

void DeepCalContext::emit(const std::string& text) const {
  std::string line = "[deepcal] " + stage_id + ": " + text;
  if (queue_stage && (cgn || vpn)) line += kCgnVpnNote;
  if (callbacks.log) callbacks.log(line);
}

// Without a block callback the text goes out line by line. A block with n newlines gives n + 1 log
// calls, so "a\nb" gives two and a trailing newline adds an empty one.
void DeepCalContext::log_block(const std::string& header, const std::string& block) const {
  if (callbacks.log_block) {
    callbacks.log_block(header, block);
    return;
  }
  if (!callbacks.log) return;
  callbacks.log(header);
  std::size_t from = 0;
  while (true) {
    const std::size_t nl = block.find('\n', from);
    if (nl == std::string::npos) {
      callbacks.log(block.substr(from));
      break;
    }
    callbacks.log(block.substr(from, nl - from));
    from = nl + 1;
  }
}

// A deadline of 0 means no limit, and reaching the exact time counts as passed.
bool DeepCalContext::deadline_passed() { return deadline > 0 && deadline <= wall_seconds(); }

bool DeepCalContext::cancelled() const { return callbacks.cancelled && callbacks.cancelled(); }

// Only values above 0 are copied from the seat, so an empty seat field does not erase what the
// line record holds. The legacy seat is consulted only when all three fields of the current seat
// are unset; one set field is enough to ignore it. The reference points into the run's store, so
// changes through it alter that store in memory.
LineRecord& DeepCalContext::line_record() {
  LineRecord& rec = store.line_record(identity.line);
  const SeatRecord* seat = &store.seat_record(seat_key(identity.nic, identity.line));
  if (!(seat->rx_committed.bps > 0 || seat->tx_committed.bps > 0 || seat->dp_base_min > 0)) {
    const std::string legacy = std::string(kLegacySeatPrefix) + (identity.line.empty() ? "_" : identity.line);
    const auto it = store.seat.find(legacy);
    if (it == store.seat.end()) return rec;
    seat = &it->second;
  }
  if (seat->rx_committed.bps > 0) rec.rx_committed = seat->rx_committed;
  if (seat->tx_committed.bps > 0) rec.tx_committed = seat->tx_committed;
  if (seat->dp_base_min > 0) rec.dp_base_min = seat->dp_base_min;
  return rec;
}

// The pointer goes into the results vector and may dangle once run_row appends the next result, so
// use it within the running stage. Null means that no result with this id has been recorded yet.
const StageResult* DeepCalContext::result_of(const std::string& id) const {
  for (const auto& r : results) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

// Writes the report without the closing sections that finish_deepcal_report adds. The count in the
// trace is the number of records, which includes skipped and failed rows.
void DeepCalContext::abort(const std::string& reason) {
  if (!report.is_object()) report = nlohmann::json::object();
  report["budget"]["spent_tx_b"] = spent_tx_b;
  report["budget"]["spent_rx_b"] = spent_rx_b;
  report["aborted"] = reason;
  (void)write_deepcal_report(options, report);
  const int n = report.contains("stages") && report["stages"].is_array() ? static_cast<int>(report["stages"].size()) : 0;
  log_line(callbacks, fmt("[deepcal] aborted: %s (stages completed: %d/%d)", reason.c_str(), n, kDeepCalStages));
}

// In and out octets are added: 500000 in and 125000 out over 0.25 s give 2500000 bytes per second,
// which run_row prints as 20.0 Mbit/s. The call blocks for the window, and its negated test also
// turns away a NaN window.
double ambient_rate(const DeepCalSystem& system, int ifindex, double window_s) {
  if (!(window_s > 0)) return -1.0;
  const IfCounters a = system.read_counters(ifindex);
  if (!a.ok) return -1.0;
  system.clock->sleep_for(std::trunc(window_s * 1000.0) / 1000.0);
  const IfCounters b = system.read_counters(ifindex);
  if (!b.ok) return -1.0;
  const double delta = std::fmod(counter_delta(a.in_octets, b.in_octets) + counter_delta(a.out_octets, b.out_octets),
                                 kCounterWrap);
  return delta / window_s;
}

double ambient_rate(int ifindex, double window_s) { return ambient_rate(real_deepcal_system(), ifindex, window_s); }

double sample_median(std::vector<double> values) { return values.empty() ? 0.0 : median(std::move(values)); }

int run_deepcal(const DeepCalOptions& options, const DeepCalCallbacks& callbacks, DeepCalOutcome* outcome) {
  return run_deepcal(options, callbacks, outcome, {});
}

int run_deepcal(const DeepCalOptions& options, const DeepCalCallbacks& callbacks, DeepCalOutcome* outcome,
                DeepCalSystem system) {
  DeepCalContext ctx(options, callbacks, std::move(system));
  // The destructor fills the outcome on every way out, including the early returns and an
  // exception. It is declared after ctx so that it is destroyed first, while the context it reads
  // still exists.
  struct FillOutcome {
    const DeepCalContext& ctx;
    DeepCalOutcome* out;
    ~FillOutcome() {
      if (out) fill_deepcal_outcome(ctx, *out);
    }
  } fill{ctx, outcome};

  ctx.store = ctx.system.open_store();
  ctx.identity = ctx.system.identify();
  ctx.ifindex = static_cast<int>(ctx.identity.ifindex);
  // Rounded to whole bytes, so the report's integer cap equals the one the budget check uses: 300
  // MiB is 314572800.
  ctx.cap_b = static_cast<double>(std::llrint(options.budget_mb * kBytesPerMiB));
  ctx.report = new_deepcal_report(ctx.wall_seconds(), ctx.cap_b);
  log_line(callbacks, start_line(options));
  const double t0 = ctx.wall_seconds();

  const auto& table = deepcal_stage_table();
  for (int i = 0; i < static_cast<int>(table.size()); ++i) {
    // Cancel is looked at here between rows only; a long stage has to ask cancelled() itself. A
    // cancel that arrives during the last row no longer turns the run into an abort at this point.
    if (ctx.cancelled()) {
      ctx.abort(kCancelReason);
      return 1;
    }
    if (!run_row(i, table[static_cast<std::size_t>(i)], ctx)) return 1;
  }
  finish_deepcal_report(ctx, t0);
  return 0;
}

}  // namespace lineest
