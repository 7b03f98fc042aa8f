/*
 * Checks the JSON messages made from a telemetry sample, an adapter description and the capture
 * capabilities. Field counts and whole texts are compared, so a field that is added, dropped or
 * renamed in a message shows up here and the expected values have to follow.
 */
#include "lineest/core/estimator.h"

#include <gtest/gtest.h>

#include <cmath>

namespace lineest {
namespace {

TEST(EstimatorJson, TelemetryCarriesEveryFieldAndNanAsNull) {
  Sample s;
  s.last_rx = NAN;
  s.log_tail = {"[10:00:00] a"};
  const auto j = telemetry_json(s);
  EXPECT_EQ(j["type"], "telemetry");
  EXPECT_EQ(j.size(), 47u);  // "type" + the 46 Sample fields
  EXPECT_EQ(j["no_network"], false);
  EXPECT_TRUE(j["press"].is_null()) << "no press yet";
  // JSON has no notation for NaN, so last_rx has to leave as null. The search is in the dumped
  // text because that is what a reader of the message gets.
  EXPECT_EQ(dump_message(j).find("\"last_rx\":null") != std::string::npos, true);
  EXPECT_EQ(j["log_tail"], nlohmann::json::array({"[10:00:00] a"}));
}

// The status is null until there is a stage or a report: running with label "x" but stage 0 still
// gives null. Inside the object an empty report path turns into null, while an empty label stays
// an empty text.
TEST(EstimatorJson, DeepCalNullRule) {
  struct Case {
    const char* name;
    DeepCalStatus deepcal;
    const char* expected;  // compact JSON of the "deepcal" value
  };
  const Case cases[] = {
      {"never reported", {}, "null"},
      {"label alone is not progress", {true, 0, 0, "x", ""}, "null"},
      {"progress without report", {true, 3, 15, "tx_ramp", ""},
       R"({"label":"tx_ramp","report":null,"running":true,"stage":3,"stages":15})"},
      {"report after the run", {false, 0, 0, "", "/d/deepcal_report.json"},
       R"({"label":"","report":"/d/deepcal_report.json","running":false,"stage":0,"stages":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s;
    s.deepcal = c.deepcal;
    EXPECT_EQ(telemetry_json(s)["deepcal"].dump(), c.expected);
  }
}

TEST(EstimatorJson, AdapterInfoAndCaps) {
  const AdapterInfo fresh;
  EXPECT_EQ(fresh.teqo_shape, -1);
  const auto a = adapter_info_json(fresh);
  EXPECT_EQ(a["type"], "adapter-info");
  EXPECT_EQ(a["teqo_shape"], -1);
  EXPECT_EQ(a.size(), 33u);  // "type" + 32 fields
  // nlohmann::json sorts its keys, so the text does not depend on the order in which the fields
  // are set.
  EXPECT_EQ(dump_message(caps_message_json(Caps{})),
            R"({"caps":{"can_grant":false,"etw_reason":"not_probed","etw_tier":"off","flow_source":"counters"},"type":"caps"})");
}

}  // namespace
}  // namespace lineest
