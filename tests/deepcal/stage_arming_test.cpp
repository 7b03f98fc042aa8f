// Stage arming: what it gathers from the run (fingerprint, burst pass and its
// class, default-route link, references, buckets, switches) and what it writes
// into the report's facts, the stage data and the trace.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lineest/base/manual_clock.h"
#include "lineest/deepcal/arming_report.h"
#include "lineest/deepcal/stages.h"

namespace lineest {
namespace {

// Exercises the arming stage and its helpers on a DeepCalContext filled by hand, with no other
// stage run. Tests write the fields the stage reads (rates, fingerprint, line record, report
// entries), then call burst_pass_class, collect_arming_inputs or stage_arming and check the class
// word, the gathered inputs or the rows and trace. SetUp gives every test a fresh context, but the
// cases of one table share it, so a case has to set or clear each field it depends on. The
// default-route test works on plain JSON and needs no context.
class ArmingStageTest : public ::testing::Test {
 protected:
  DeepCalOptions options_;
  std::vector<std::string> lines_;
  DeepCalCallbacks callbacks_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // Declared last, so it is destroyed before the options, callbacks and clock it was built from.
  std::unique_ptr<DeepCalContext> ctx_;

  void SetUp() override {
    callbacks_.log = [this](const std::string& l) { lines_.push_back(l); };
    DeepCalSystem sys;
    sys.clock = clock_;
    ctx_ = std::make_unique<DeepCalContext>(options_, callbacks_, sys);
    // The trace prefix comes from this id; without it the lines would not start with "[deepcal]
    // arming:" as the stage test expects.
    ctx_->stage_id = "arming";
  }
  // Seconds from the same clock the context holds, so the age of a stored estimate is exact.
  double now() const { return clock_->unix_s(); }
  // Appends the result of a finished burstpass stage. The id has to be set by hand, since the
  // result is built here from data alone. Results pile up, so a caller that wants just one clears
  // the list first.
  void burstpass_class(const nlohmann::json& data) {
    StageResult r = stage_ok(data);
    r.id = "burstpass";
    ctx_->results.push_back(r);
  }
};

TEST_F(ArmingStageTest, BurstPassClassAgainstTheReferenceChain) {
  struct Case {
    const char* name;
    // Rates in bit/s: the burst pass, then the three references in the order in which they are
    // tried. Zero means not measured.
    double bp, tx_ref, recent, rx_committed;
    const char* klass;
  };
  // Both limits are inclusive: 15/10 = 1.5 is tolerant, 12/10 = 1.2 is shaped, and 1.3 between
  // them is unknown. The fourth case proves the order of the references: against the stored 20e6
  // the ratio would be 0.75, but the ballpark of 10e6 gives 1.5. In the fifth, 15/12.5 is again
  // exactly 1.2.
  const Case cases[] = {
      {"exactly 1.5 x ref", 15e6, 10e6, 0, 0, "tolerant"},
      {"exactly 1.2 x ref", 12e6, 10e6, 0, 0, "shaped"},
      {"1.3 x ref", 13e6, 10e6, 0, 0, "unknown"},
      {"tx ballpark before the stored estimate", 15e6, 10e6, 20e6, 0, "tolerant"},
      {"stored estimate without a ballpark", 15e6, 0, 12.5e6, 0, "shaped"},
      {"committed rx as the last resort", 15e6, 0, 0, 10e6, "tolerant"},
      {"no reference at all", 15e6, 0, 0, 0, "unknown"},
      {"no burst-pass rate", 0, 10e6, 0, 0, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx_->burst_pass.lo_bps = c.bp;
    ctx_->tx_ref_bps = c.tx_ref;
    LineRecord& rec = ctx_->line_record();
    // The line record outlives the case, so an estimate left from the previous one would serve as
    // a reference here.
    rec.line_est.clear();
    // Dated one minute back, which is fresh enough to count as recent.
    if (c.recent > 0) rec.line_est = {{c.recent, now() - 60}};
    rec.rx_committed.bps = c.rx_committed;
    EXPECT_EQ(burst_pass_class(*ctx_, now()), c.klass);
  }
}

TEST_F(ArmingStageTest, BurstPassClassFallsBackToTheBurstpassStagesWord) {
  ctx_->tx_ref_bps = 10e6;  // a reference, but no burst-pass rate
  struct Case {
    const char* name;
    nlohmann::json data;
    const char* klass;
  };
  // Only a non-empty string under "class" is taken over. A value of another type gives "unknown"
  // and does not throw, unlike the adapter facts in the next test.
  const Case cases[] = {
      {"a class word", {{"class", "shaped"}}, "shaped"},
      {"an empty word", {{"class", ""}}, "unknown"},
      {"not a string", {{"class", 3}}, "unknown"},
      {"no class", {{"verdict", "honest"}}, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the result of the previous case would still be in the list and could answer
    // for this one.
    ctx_->results.clear();
    burstpass_class(c.data);
    EXPECT_EQ(burst_pass_class(*ctx_, now()), c.klass);
  }
  // A measured burst pass decides before the stage's word.
  ctx_->burst_pass.lo_bps = 15e6;
  EXPECT_EQ(burst_pass_class(*ctx_, now()), "tolerant");
}

TEST(ArmingDefaultRoute, LinkOfTheFirstDefaultRouteAdapter) {
  using nlohmann::json;
  struct Case {
    const char* name;
    json facts;
    int mbit;
  };
  // An adapter that lacks the default_route key counts as not being the default route, as the 300
  // Mbit entry shows. Where several are marked, the first in the array decides, not the fastest.
  const Case cases[] = {
      {"not an object", json::array(), 0},
      {"no adapters", json::object(), 0},
      {"adapters not an array", {{"adapters", {{"link_mbit", 100}}}}, 0},
      {"no default route",
       {{"adapters", json::array({{{"default_route", false}, {"link_mbit", 1000}}, {{"link_mbit", 300}}})}},
       0},
      {"the first default route counts",
       {{"adapters", json::array({{{"default_route", false}, {"link_mbit", 1000}},
                                  {{"default_route", true}, {"link_mbit", 100}},
                                  {{"default_route", true}, {"link_mbit", 2500}}})}},
       100},
      {"default route without a link speed", {{"adapters", json::array({{{"default_route", true}}})}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(default_route_link_mbit(c.facts), c.mbit);
  }
  // A value of another type is the JSON library's type error (the driver fails the stage).
  EXPECT_THROW((void)default_route_link_mbit({{"adapters", json::array({{{"default_route", "yes"}}})}}),
               json::type_error);
  // The speed is as strict as the flag: a missing link_mbit reads as 0, but one of the wrong type
  // throws.
  EXPECT_THROW(
      (void)default_route_link_mbit({{"adapters", json::array({{{"default_route", true}, {"link_mbit", "fast"}}})}}),
      json::type_error);
}

TEST_F(ArmingStageTest, KneeBracketAndItsStatus) {
  struct Case {
    const char* name;
    double lo, hi, bp_knee;
    int fit_pairs;
    double want_lo, want_hi;
    const char* status;
  };
  // A bracket is used when its lower end is above zero and not above the upper end, and it is "ok"
  // even with no fit pairs. Otherwise the burst pass's knee serves as both ends, or 0 when there
  // is none, and the status tells only whether pairs were seen. In the first case the knee of
  // 40000 is ignored because 30000 to 50000 was measured.
  const Case cases[] = {
      {"a measured bracket", 30000, 50000, 40000, 3, 30000, 50000, "ok"},
      {"a point bracket", 30000, 30000, 0, 0, 30000, 30000, "ok"},
      {"no bracket: the burst pass's knee, pairs seen", 0, 0, 40000, 2, 40000, 40000, "unimodal"},
      {"no bracket: the burst pass's knee, no pairs", 0, 0, 40000, 0, 40000, 40000, "no-pairs"},
      {"lower above upper is no bracket", 50000, 30000, 0, 0, 0, 0, "no-pairs"},
      {"nothing", 0, 0, 0, 1, 0, 0, "unimodal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineRecord& rec = ctx_->line_record();
    // All four fields are written in each case, zeros included, because the record is shared by
    // the whole table.
    rec.rx_peak.knee_b.lo = c.lo;
    rec.rx_peak.knee_b.hi = c.hi;
    rec.rx_peak.fit_pairs = c.fit_pairs;
    rec.burst_pass.knee_b = c.bp_knee;
    const ArmingInputs in = collect_arming_inputs(*ctx_);
    EXPECT_DOUBLE_EQ(in.knee_lo_b, c.want_lo);
    EXPECT_DOUBLE_EQ(in.knee_hi_b, c.want_hi);
    EXPECT_EQ(in.knee_status, c.status);
  }
}

TEST_F(ArmingStageTest, InputsFromTheRunAndTheLineRecord) {
  // Nothing measured: every input in its absent form.
  ArmingInputs none = collect_arming_inputs(*ctx_);
  EXPECT_EQ(none.pkt_law, "");
  EXPECT_EQ(none.byte_law, "");
  EXPECT_FALSE(none.fingerprint_confident);
  EXPECT_FALSE(none.burst_pass_present);
  EXPECT_FALSE(none.reference_present);
  EXPECT_FALSE(none.router_fifo_present);
  EXPECT_EQ(none.link_mbit, 0);
  EXPECT_EQ(none.te_ttl, 0);
  EXPECT_DOUBLE_EQ(none.byte_quantum_b, 0);

  ctx_->nic_fp.version = 2;
  // A word outside the known laws is gathered as if no law had been measured, so it comes out
  // empty below, while the byte law is passed on.
  ctx_->nic_fp.pkt_law.klass = "unknown";  // not a known law
  ctx_->nic_fp.byte_law.klass = "byte_quantized";
  ctx_->nic_fp.byte_law.quantum_b = 4542;
  ctx_->nic_fp.finest_counter = "byte";
  ctx_->burst_pass.lo_bps = 20e6;
  ctx_->burst_pass.verdict = "reassembler";
  ctx_->wifi = true;
  ctx_->cgn = true;
  ctx_->dp_ttl = 3;
  ctx_->tau_known = true;
  ctx_->regime_for = "shaped";
  // The link speed is read from the report's adapter list, not from a field of the context.
  ctx_->report["adapters"] = nlohmann::json::array({{{"default_route", true}, {"link_mbit", 1000}}});
  LineRecord& rec = ctx_->line_record();
  rec.tx_committed.bps = 2e6;
  rec.rx_hwm.bps = 30e6;
  rec.router_fifo.q_bytes = 65536;
  rec.router_fifo.method = "tail";
  rec.tx_cbs.method = "knee";
  ArmingInputs in = collect_arming_inputs(*ctx_);
  EXPECT_EQ(in.pkt_law, "");
  EXPECT_EQ(in.byte_law, "byte_quantized");
  EXPECT_TRUE(in.fingerprint_confident);
  EXPECT_EQ(in.finest_counter, "byte");
  EXPECT_DOUBLE_EQ(in.byte_quantum_b, 4542);
  EXPECT_TRUE(in.burst_pass_present);
  EXPECT_EQ(in.span_verdict, "reassembler");
  EXPECT_TRUE(in.wifi);
  EXPECT_TRUE(in.cgn);
  EXPECT_FALSE(in.vpn);
  EXPECT_EQ(in.link_mbit, 1000);
  EXPECT_EQ(in.te_ttl, 3);
  EXPECT_TRUE(in.tau_present);
  EXPECT_TRUE(in.reference_present) << "the committed tx rate is a reference";
  EXPECT_TRUE(in.rx_hwm_present);
  EXPECT_TRUE(in.router_fifo_present);
  EXPECT_EQ(in.tx_cbs_method, "knee");
  EXPECT_EQ(in.regime_for, "shaped");

  // An old fingerprint is not confident; an indeterminate pass is not present;
  // a FIFO without its method is not measured.
  ctx_->nic_fp.version = 1;
  ctx_->burst_pass.verdict = "indeterminate";
  rec.router_fifo.method.clear();
  in = collect_arming_inputs(*ctx_);
  EXPECT_FALSE(in.fingerprint_confident);
  EXPECT_FALSE(in.burst_pass_present);
  EXPECT_FALSE(in.router_fifo_present);
}

TEST_F(ArmingStageTest, StageWritesFifteenRowsAndTheCellIntoFactsDataAndTrace) {
  // Placeholders, so the checks below show that the stage replaces an existing entry and does not
  // keep or extend it.
  ctx_->report["arming"] = "pending";
  ctx_->report["matrix_cell"] = "pending";
  const StageResult r = stage_arming(*ctx_);
  ASSERT_EQ(r.status, StageStatus::ok);
  const nlohmann::json& arming = ctx_->report["arming"];
  ASSERT_TRUE(arming.is_array());
  ASSERT_EQ(arming.size(), 15u);
  EXPECT_EQ(r.data["arming"], arming);
  const nlohmann::json cell = {{"nic", "unknown/unknown"},
                               {"line", "unknown"},
                               {"campaign_match", "other (unmatched NIC/line cell, telemetry)"}};
  EXPECT_EQ(ctx_->report["matrix_cell"], cell);
  EXPECT_EQ(r.data["matrix_cell"], cell);

  // One line for each of the 15 rows, then the matrix cell as the last.
  ASSERT_EQ(lines_.size(), 16u);
  // Built again from the same context, to compare the names and their order with what the stage
  // wrote.
  const auto rows = arming_mechanism_report(collect_arming_inputs(*ctx_));
  for (std::size_t i = 0; i < arming.size(); ++i) {
    SCOPED_TRACE(i);
    const nlohmann::json& a = arming[i];
    // would_arm has three states in two JSON types: a boolean for yes or no, and the string
    // "degraded" for the state between. A reader has to test the type first, since get<bool>()
    // throws on the string.
    const nlohmann::json& w = a["would_arm"];
    std::string word;
    if (w.is_string()) {
      EXPECT_EQ(w, "degraded");
      word = "DEGRADED";
    } else {
      ASSERT_TRUE(w.is_boolean());
      word = w.get<bool>() ? "WOULD-ARM" : "WOULD-NOT-ARM";
    }
    EXPECT_EQ(a["path"], rows[i].name);
    EXPECT_EQ(lines_[i], "[deepcal] arming: " + a["path"].get<std::string>() + ": " + word + " \u2014 " +
                             a["reason"].get<std::string>());
  }
  EXPECT_EQ(lines_.back(),
            "[deepcal] arming: matrix cell: NIC=unknown/unknown x line=unknown match=other (unmatched NIC/line cell, "
            "telemetry)");
}

TEST_F(ArmingStageTest, TheFastEthernetCellComesFromThePreflightAdapters) {
  ctx_->nic_fp.pkt_law.klass = "per_packet";
  ctx_->nic_fp.byte_law.klass = "timer_batched";
  // Wi-Fi stays on for both halves: the 100 Mbit link takes precedence over it in the first, and
  // it decides only once the speed is 0.
  ctx_->wifi = true;
  ctx_->report["adapters"] = nlohmann::json::array({{{"default_route", true}, {"link_mbit", 100}}});
  ASSERT_EQ(stage_arming(*ctx_).status, StageStatus::ok);
  EXPECT_EQ(ctx_->report["matrix_cell"]["campaign_match"], "100M-FE port-masked (onboard-NIC seat)");
  // Only the speed changes before the second call, so the different match comes from it alone. The
  // stage can run again on the same context and overwrites the earlier cell.
  ctx_->report["adapters"][0]["link_mbit"] = 0;
  ASSERT_EQ(stage_arming(*ctx_).status, StageStatus::ok);
  EXPECT_EQ(ctx_->report["matrix_cell"]["campaign_match"],
            "nearest: Wi-Fi x burst-tolerant fiber (dev Wi-Fi seat; line class unmeasured)");
}

}  // namespace
}  // namespace lineest
