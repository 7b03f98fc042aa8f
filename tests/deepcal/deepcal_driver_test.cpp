// The deep calibration driver with fake stages: order, plan lines, budget
// skips, deadlines, cancel, fatal abort, exceptions and the report bytes, on a
// clock that moves only when the run sleeps and a counter source the fake
// stages move by hand.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "lineest/deepcal/deepcal.h"
#include "lineest/deepcal/deepcal_report.h"
#include "lineest/deepcal/stage_table.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using testing_support::TempDir;

// Runs run_deepcal end to end with no network, adapter or real waiting. Harness fills a
// DeepCalSystem with lambdas over its own fields, so a test sets options, callbacks and stages
// first, calls run() once, then checks the trace in lines, the ids in ran, the outcome and the
// report read back from disk. StepClock and the octet counters are the state from which costs and
// deadlines come, which makes the times and byte counts in the expected trace exact. The last
// three tests build a context or a report directly and need no run.
class StepClock final : public Clock {
 public:
  std::int64_t monotonic_ns() override { return ns_; }
  // Wall time is a fixed start plus the same ns_, so both clocks advance together and a run gives
  // the same timestamps each time.
  std::int64_t unix_ms() override { return 1'700'000'000'000 + ns_ / 1'000'000; }
  // Charges the full s and asks stop once afterwards. The lock and the condition variable stay
  // untouched, so a notification cannot shorten the wait and a stop that is already true still
  // costs the whole time.
  bool wait_for(std::unique_lock<std::mutex>&, std::condition_variable&, double s,
                const std::function<bool()>& stop) override {
    ns_ += static_cast<std::int64_t>(s * 1e9);
    return stop();
  }
  // The max keeps time from running backwards when the deadline has already passed.
  void sleep_until_ns(std::int64_t deadline) override { ns_ = std::max(ns_, deadline); }
  void advance_s(double s) { ns_ += static_cast<std::int64_t>(s * 1e9); }

 private:
  std::int64_t ns_ = 0;
};

// A run with scripted stages; each stage may send bytes, throw, or answer a result.
struct Harness {
  TempDir dir;
  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  IfCounters counters{0, 0, 0, 0, true};
  // Copied over the ok flag of each reading, so a test can make the readings fail while the totals
  // stay intact.
  bool counters_ok = true;
  std::vector<std::string> ran;
  std::vector<std::string> lines;
  std::vector<std::pair<int, std::string>> progress;
  // Keyed by stage id; a stage with no entry here answers a plain stage_ok(), so a test scripts
  // only the stages it is about.
  std::map<std::string, std::function<StageResult(DeepCalContext&)>> stages;
  std::map<std::string, double> deadlines;  // seconds from the stage's start
  std::map<std::string, double> grants;
  // Moved out when the run opens its store, so anything a test seeds must be in place before
  // run(), and the contents are not available here afterwards.
  LineStore store;
  DeepCalOptions options;
  DeepCalCallbacks callbacks;
  DeepCalOutcome outcome;

  // Both callbacks capture this, so a Harness must stay where it was built: a copy or a move would
  // leave them writing into the old object.
  Harness() {
    options.report_path = dir.file("deepcal_report.json");
    options.probe_host = "198.19.1.2";
    callbacks.log = [this](const std::string& l) { lines.push_back(l); };
    callbacks.progress = [this](int i, const std::string& t) { progress.emplace_back(i, t); };
  }

  // Moves the running totals, from which the driver takes differences. Called inside a stage, the
  // bytes count as that stage's cost; tx goes to the out counter and rx to the in counter, with
  // fractions of a byte dropped by the cast.
  void send(double tx, double rx) {
    counters.out_octets += static_cast<std::uint32_t>(tx);
    counters.in_octets += static_cast<std::uint32_t>(rx);
  }

  // Returns the driver's exit code: the tests expect 0 for a run that reaches the end, even with
  // failed or skipped stages, and 1 for an aborted one.
  int run() {
    DeepCalSystem s;
    s.clock = clock;
    s.read_counters = [this](int) {
      IfCounters c = counters;
      c.ok = counters_ok;
      return c;
    };
    s.open_store = [this] { return std::move(store); };
    s.identify = [] {
      LineIdentity id;
      id.nic = "aa:aa:aa:aa:aa:aa";
      id.line = "bb:bb:bb:bb:bb:bb";
      id.gateway_ip = "198.18.1.1";
      id.ifindex = 2;
      return id;
    };
    // The id, deadline and grant are recorded before the scripted function is called, so a stage
    // that throws still appears in ran.
    s.run_stage = [this](const std::string& id, DeepCalContext& ctx) {
      ran.push_back(id);
      // ctx.deadline is a point on the run's clock; subtracting the current time turns it into the
      // seconds allowed. A stage without a deadline is recorded as 0.
      deadlines[id] = ctx.deadline > 0 ? ctx.deadline - ctx.wall_seconds() : 0;
      grants[id] = ctx.grant;
      const auto it = stages.find(id);
      return it == stages.end() ? stage_ok() : it->second(ctx);
    };
    return run_deepcal(options, callbacks, &outcome, std::move(s));
  }

  nlohmann::json report_json() const {
    std::ifstream f(options.report_path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return nlohmann::json::parse(ss.str());
  }
  // Read in binary mode so that no newline translation hides a difference; the caller compares
  // these bytes with a dump of the parsed report.
  std::string report_text() const {
    std::ifstream f(options.report_path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Matches a whole line, not a part of one, so a changed number or suffix in the trace fails the
  // check.
  bool has_line(const std::string& l) const { return std::find(lines.begin(), lines.end(), l) != lines.end(); }
};

// Taken from the real table, so the expected order follows it when rows move; the literal counts
// of 15 and the fixed indices in the tests still need changing by hand.
std::vector<std::string> table_ids() {
  std::vector<std::string> ids;
  for (const auto& r : deepcal_stage_table()) ids.emplace_back(r.id);
  return ids;
}

TEST(DeepCalDriver, RunsEveryStageInTableOrderAndWritesTheReportAsTraced) {
  Harness h;
  h.stages["tau"] = [&](DeepCalContext& ctx) {
    h.send(1000, 3000);
    ctx.tau_us = 120;
    return stage_ok({{"tau_us", 120}});
  };
  ASSERT_EQ(h.run(), 0);
  // tx_timeline is refused by its plan without a router FIFO: every other row runs, in order.
  std::vector<std::string> want = table_ids();
  want.erase(std::find(want.begin(), want.end(), "tx_timeline"));
  EXPECT_EQ(h.ran, want);
  EXPECT_TRUE(h.has_line("[deepcal] tx_timeline: SKIPPED (no router FIFO Q measured yet \u2014 the timeline window "
                         "cannot be sized)"));
  // Progress counts rows, not executed stages: the skipped tx_timeline also has its entry.
  ASSERT_EQ(h.progress.size(), 15u);
  EXPECT_EQ(h.progress.front().second, "0/15 preflight");
  EXPECT_EQ(h.progress[13].second, "13/15 organic window \u2014 optionally start a download now");
  EXPECT_EQ(h.lines.front(), "[deepcal] start: v1 budget=300.0MB est=2-4min stages=15");
  // Nothing spent before tx_cbs and no line facts: the defaults of the later costed stages are its reserve.
  EXPECT_TRUE(h.has_line("[deepcal] tx_cbs: plan: grant=2.0MB (want 2.0MB, pool 300.0MB, downstream reserve 32.5MB)"));
  // The bytes are those sent by the scripted tau. Ambient is zero because the counters do not move
  // between stages, and elapsed is zero because the stage never advances the clock.
  EXPECT_TRUE(h.has_line("[deepcal] tau: cost tx=1000B rx=3000B elapsed=0.0s ambient=0.0Mbit/s"));
  EXPECT_TRUE(h.has_line("[deepcal] env: cost tx=0B rx=0B elapsed=0.0s")) << "a passive stage has no ambient part";

  const nlohmann::json r = h.report_json();
  // The file is the report with sorted keys, indent 1, no trailing newline.
  EXPECT_EQ(h.report_text(), r.dump(1));
  ASSERT_EQ(r["stages"].size(), 15u);
  EXPECT_EQ(r["stages"][2]["id"], "tau");
  EXPECT_EQ(r["stages"][2]["cost_tx_b"], 1000.0);
  EXPECT_EQ(r["stages"][2]["data"]["ambient_bps"], 0.0);
  EXPECT_FALSE(r["stages"][1]["data"].contains("ambient_bps"));
  // The spent totals stay floating point even when whole, so the file shows a value such as
  // 3000.0; the cap is an integer, 300 x 1048576 = 314572800.
  EXPECT_TRUE(r["budget"]["spent_tx_b"].is_number_float());
  EXPECT_EQ(r["budget"]["spent_rx_b"], 3000.0);
  EXPECT_EQ(r["budget"]["cap_b"], 314572800);
  EXPECT_TRUE(r.contains("bucket_symmetry"));
  EXPECT_EQ(r["matrix_cell"]["line"], "unknown");
  // The done line, then the report printed between its markers.
  const auto done = std::find_if(h.lines.begin(), h.lines.end(),
                                 [](const std::string& l) { return l.rfind("[deepcal] done: report=", 0) == 0; });
  ASSERT_NE(done, h.lines.end());
  EXPECT_EQ(*(done + 1), "[deepcal] report-json: BEGIN " + h.options.report_path);
  EXPECT_EQ(h.lines.back(), "[deepcal] report-json: END");
  EXPECT_EQ(h.outcome.stage_statuses.size(), 15u);
}

TEST(DeepCalDriver, DeadlinesAndGrantsFollowTheTable) {
  Harness h;
  ASSERT_EQ(h.run(), 0);
  // The ambient sample before each active stage takes 0.25 s of the run's clock before the deadline is set.
  EXPECT_DOUBLE_EQ(h.deadlines["nicfp"], 45);
  EXPECT_DOUBLE_EQ(h.deadlines["tau"], 10);
  EXPECT_DOUBLE_EQ(h.deadlines["tx_ball"], 20);
  EXPECT_DOUBLE_EQ(h.deadlines["env"], 0);
  EXPECT_DOUBLE_EQ(h.deadlines["organic"], 0);
  // The 2.0MB grant of the plan line in bytes: 2 x 1048576.
  EXPECT_DOUBLE_EQ(h.grants["tx_cbs"], 2097152);
  EXPECT_DOUBLE_EQ(h.grants["tau"], 0) << "a stage without a cost model runs without a grant";
}

TEST(DeepCalDriver, BudgetSkipsBeforeSpendingAndWhenUsedUp) {
  Harness h;
  h.options.budget_mb = 2;  // 2 MiB
  // 1.5 MiB up and 0.6 MiB down make 2.1 MiB against a cap of 2 MiB, so both directions count and
  // nothing is left for later costed stages. The trace still prints 2/2 MB.
  h.stages["dprtt"] = [&](DeepCalContext&) {
    h.send(1.5 * 1048576, 0.6 * 1048576);  // more than the whole budget
    return stage_ok();
  };
  ASSERT_EQ(h.run(), 0);
  EXPECT_TRUE(h.has_line("[deepcal] nicfp: SKIPPED (budget: 0B available, this stage cannot produce a result below "
                         "256.0KB (structural minimum) \u2014 skipped before spending)"));
  EXPECT_TRUE(h.has_line("[deepcal] burstpass: SKIPPED (budget exhausted (2/2 MB spent))"));
  // The trace alone would not prove a refusal; these counts show that the stage function was never
  // entered.
  EXPECT_EQ(std::count(h.ran.begin(), h.ran.end(), "nicfp"), 0);
  EXPECT_EQ(std::count(h.ran.begin(), h.ran.end(), "burstpass"), 0);
  // Passive stages are never refused for budget.
  EXPECT_EQ(std::count(h.ran.begin(), h.ran.end(), "echoslope"), 1);
}

TEST(DeepCalDriver, CancelBeforeTheFirstRowWritesAnAbortedReport) {
  Harness h;
  h.callbacks.cancelled = [] { return true; };
  EXPECT_EQ(h.run(), 1);
  EXPECT_TRUE(h.ran.empty());
  EXPECT_EQ(h.lines.back(), "[deepcal] aborted: cancelled by user (stages completed: 0/15)");
  const nlohmann::json r = h.report_json();
  EXPECT_EQ(r["aborted"], "cancelled by user");
  EXPECT_TRUE(r["stages"].empty());
  EXPECT_TRUE(h.outcome.stage_statuses.empty());
}

TEST(DeepCalDriver, AFatalPreflightEndsTheRunAfterItsRecord) {
  Harness h;
  h.options.extra = {{"store", {{"x", 1}}}};
  // It is the fatal flag in the data that ends the run. A failed status without it lets the run go
  // on, as the throwing stages in the next test show.
  h.stages["preflight"] = [](DeepCalContext&) {
    return stage_failed("no default-route interface", {{"fatal", true}});
  };
  EXPECT_EQ(h.run(), 1);
  EXPECT_EQ(h.ran, std::vector<std::string>{"preflight"});
  const nlohmann::json r = h.report_json();
  EXPECT_EQ(r["aborted"], "no default-route interface");
  ASSERT_EQ(r["stages"].size(), 1u);
  EXPECT_EQ(r["stages"][0]["status"], "failed");
  EXPECT_TRUE(r["stages"][0]["data"]["fatal"].get<bool>());
  EXPECT_TRUE(r["budget"]["spent_tx_b"].is_number_float());
  EXPECT_FALSE(r.contains("bucket_symmetry"));
  EXPECT_FALSE(r.contains("store")) << "an aborted report merges no extra keys";
  // The failed preflight counts as completed because its record was written before the abort.
  EXPECT_EQ(h.lines.back(), "[deepcal] aborted: no default-route interface (stages completed: 1/15)");
  ASSERT_EQ(h.outcome.stage_statuses.size(), 1u);
  EXPECT_EQ(h.outcome.stage_statuses[0].second, "failed");
}

TEST(DeepCalDriver, AThrowingStageFailsAndTheRunGoesOn) {
  Harness h;
  h.stages["tau"] = [](DeepCalContext&) -> StageResult { throw std::runtime_error("boom"); };
  // An int is not a std::exception, so this reaches the handler that has no message to print. The
  // explicit return type is needed because a lambda that only throws would deduce void.
  h.stages["dprtt"] = [](DeepCalContext&) -> StageResult { throw 7; };
  EXPECT_EQ(h.run(), 0);
  EXPECT_TRUE(h.has_line("[deepcal] tau: FAILED (exception: boom)"));
  EXPECT_TRUE(h.has_line("[deepcal] dprtt: FAILED (exception: unknown)"));
  const nlohmann::json r = h.report_json();
  // The stage returned no data, yet the ambient sample taken before it is still added to the
  // record.
  EXPECT_EQ(r["stages"][2]["data"], nlohmann::json({{"ambient_bps", 0.0}}));
  EXPECT_EQ(r["stages"].size(), 15u);
}

TEST(DeepCalDriver, AStageListRunsPreflightAndTheListedStagesButReportsProgressForAll) {
  Harness h;
  h.options.stage_ids = {"tx_cbs"};
  ASSERT_EQ(h.run(), 0);
  // preflight runs although it is not in the list.
  EXPECT_EQ(h.ran, (std::vector<std::string>{"preflight", "tx_cbs"}));
  EXPECT_EQ(h.progress.size(), 15u);
  EXPECT_EQ(h.lines.front(), "[deepcal] start: v1 background stage=tx_cbs budget=300.0MB");
  Harness two;
  two.options.stage_ids = {"dprtt", "tx_cbs"};
  two.options.reason = "auto (no click; background_cal)";
  ASSERT_EQ(two.run(), 0);
  EXPECT_EQ(two.lines.front(),
            "[deepcal] start: v1 background stages=dprtt,tx_cbs budget=300.0MB reason=auto (no click; background_cal)");
}

TEST(DeepCalDriver, UnreadableCountersChargeNothingAndAWrapYieldsTheTrueDelta) {
  Harness h;
  h.counters_ok = false;
  ASSERT_EQ(h.run(), 0);
  EXPECT_TRUE(h.has_line("[deepcal] tau: cost tx=0B rx=0B elapsed=0.0s"));

  Harness w;
  // In 32 bits, 0xFFFFFF00 + 0x200 wraps to 0x100, and the unsigned difference 0x100 - 0xFFFFFF00
  // is 0x200 again, the 512 bytes expected below.
  w.counters.out_octets = 0xFFFFFF00u;
  w.stages["tau"] = [&](DeepCalContext&) {
    w.send(0x200, 0);
    return stage_ok();
  };
  ASSERT_EQ(w.run(), 0);
  EXPECT_TRUE(w.has_line("[deepcal] tau: cost tx=512B rx=0B elapsed=0.0s ambient=0.0Mbit/s"));
}

TEST(DeepCalDriver, EmitNotesCgnOnQueueStagesOnly) {
  Harness h;
  h.stages["preflight"] = [](DeepCalContext& ctx) {
    // Set once here and still in force in the later stages, where only tau's line gains the note.
    ctx.cgn = true;
    ctx.emit("p");
    return stage_ok();
  };
  h.stages["tau"] = [](DeepCalContext& ctx) {
    ctx.emit("t");
    return stage_ok();
  };
  h.stages["echoslope"] = [](DeepCalContext& ctx) {
    ctx.emit("e");
    return stage_ok();
  };
  ASSERT_EQ(h.run(), 0);
  EXPECT_TRUE(h.has_line("[deepcal] preflight: p"));
  EXPECT_TRUE(h.has_line("[deepcal] tau: t (CGN/VPN: reads the wrong queue?)"));
  EXPECT_TRUE(h.has_line("[deepcal] echoslope: e"));
}

TEST(DeepCalDriver, LogBlockWithoutItsCallbackSplitsTheBlockIntoLines) {
  DeepCalOptions o;
  DeepCalCallbacks cb;
  std::vector<std::string> got;
  cb.log = [&](const std::string& l) { got.push_back(l); };
  DeepCalContext ctx(o, cb, {});
  ctx.log_block("H", "a\nb\n");
  // The block ends in a newline, so the split leaves an empty last line, which is kept.
  EXPECT_EQ(got, (std::vector<std::string>{"H", "a", "b", ""}));
}

TEST(DeepCalDriver, LineRecordTakesALegacySeatsCommittedValues) {
  DeepCalOptions o;
  DeepCalCallbacks cb;
  DeepCalContext ctx(o, cb, {});
  ctx.identity.nic = "n";
  ctx.identity.line = "l";
  // This key shares only the line part with the identity above, so the values can be found only by
  // falling back from the nic's own record.
  ctx.store.seat["_legacy|l"].rx_committed = {5e6, 100, 3};
  ctx.store.seat["_legacy|l"].dp_base_min = 12;
  const LineRecord& rec = ctx.line_record();
  EXPECT_DOUBLE_EQ(rec.rx_committed.bps, 5e6);
  EXPECT_DOUBLE_EQ(rec.dp_base_min, 12);
  EXPECT_DOUBLE_EQ(rec.tx_committed.bps, 0);
}

TEST(DeepCalReport, MergeExtraKeepsExistingKeysAndMatrixCellNames) {
  nlohmann::json r = new_deepcal_report(1, 2);
  merge_extra_json(r, {{"store", 1}, {"stages", 2}});
  EXPECT_EQ(r["store"], 1);
  EXPECT_TRUE(r["stages"].is_array());
  NicFp fp;
  // A known class is printed as it is, while "absent" comes out as "unknown".
  fp.pkt_law.klass = "per_packet";
  fp.byte_law.klass = "absent";
  EXPECT_EQ(nic_law_pair_text(fp), "per_packet/unknown");
  DeepCalOptions o;
  o.report_path = "";
  EXPECT_NE(deepcal_report_path(o).find("/deepcal_report.json"), std::string::npos);
}

}  // namespace
}  // namespace lineest
