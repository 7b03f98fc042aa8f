// The built-in ranker models: they load within their row widths, and they
// score recorded lab epochs exactly as the trainer's exported trees scored
// them (tests/fixtures/ranker_expected_picks.json, written with the models by
// tools/ranker/train.py --embed), so the blob layout, the scrambling, the
// threshold convention and the features all agree between trainer and program.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "lineest/analysis/tree_model.h"
#include "lineest/analysis/tx_ranker_features.h"
#include "lineest/estimator/epoch_record.h"
#include "lineest/estimator/ranker_model_trace.h"

namespace lineest {
namespace {

// Both directions go through the same checks. These are EXPECTs, so a failure in the rx model
// still lets the tx model be checked and reported in the same run.
TEST(BuiltinRanker, ModelsLoadWithinTheirRowWidths) {
  struct Case {
    const char* name;
    const BuiltinModelStatus& status;
    const TreeModel& model;
    std::int32_t width;
  };
  for (const Case& c : {Case{"rx", rx_tree_model_status(), rx_tree_model(), kRxRankerRowWidth},
                        Case{"tx", tx_tree_model_status(), tx_tree_model(), kTxRankerRowWidth}}) {
    EXPECT_EQ(c.status.state, BuiltinModelState::loaded) << c.name << ": " << c.status.error;
    EXPECT_FALSE(c.model.trees.empty()) << c.name;
    EXPECT_GT(c.model.num_features, 0) << c.name;
    // A model may use fewer features than its row holds, so this is an upper bound, not an
    // equality. A wider model would ask for columns the row does not have.
    EXPECT_LE(c.model.num_features, c.width) << c.name;
    EXPECT_EQ(c.model.transform, 0) << c.name << ": the knotless curves need a sigmoid model";
  }
  // Compares addresses, not contents: two calls must hand back the same object.
  EXPECT_EQ(&rx_tree_model(), &rx_tree_model()) << "built once";
}

TEST(BuiltinRanker, ScoresRecordedEpochsAsTheTrainerDid) {
  std::ifstream in(std::string(TEQO_SOURCE_DIR) + "/tests/fixtures/ranker_expected_picks.json");
  // Stops here if the fixture cannot be opened, before the parser is given a failed stream.
  ASSERT_TRUE(in.good());
  const auto doc = nlohmann::json::parse(in);
  int rx = 0;
  int tx = 0;
  for (const auto& want : doc.at("picks")) {
    const std::string file = want.at("file");
    const auto record = read_epoch_record(std::string(TEQO_SOURCE_DIR) + "/" + file);
    // Must be an ASSERT, because both branches below dereference the record.
    ASSERT_TRUE(record.has_value()) << file;
    RankerPick got;
    if (want.at("tx").get<bool>()) {
      ++tx;
      TxRankerStats stats;
      stats.sane = 1;
      got = tx_ranker_pick(record->epoch.poll.rx, record->epoch.poll.tx, want.at("rtt_floor_ms"),
                           want.at("rx_reference"), &stats);
    } else {
      ++rx;
      got = rx_ranker_pick(record->epoch.poll.rx, want.at("period_us"), 0.0);  // no minimum: the raw pick
    }
    ASSERT_TRUE(got.ok) << file << ": " << to_string(got.outcome);
    // The rate may differ by only 4 units in the last place, while the probability gets an
    // absolute slack of 1e-9.
    EXPECT_DOUBLE_EQ(got.rate, want.at("rate").get<double>()) << file;
    EXPECT_NEAR(got.probability, want.at("probability").get<double>(), 1e-9) << file;
  }
  // Without these counts an empty pick list, or one with a single direction, would pass with
  // nothing compared for the other.
  EXPECT_GT(rx, 0);
  EXPECT_GT(tx, 0);
}

TEST(BuiltinRanker, AModelNotInUseIsTracedWithItsReason) {
  struct Case {
    bool tx;
    BuiltinModelStatus status;
    const char* text;
  };
  // One row per state: loaded gives an empty text, not_embedded a fixed sentence, and refused puts
  // the status's error in parentheses. The tx flag sets the direction named at both ends of the
  // sentence.
  const Case cases[] = {
      {false, {BuiltinModelState::loaded, ""}, ""},
      {false, {BuiltinModelState::not_embedded, ""}, "ranker: built-in rx model not embedded; rx picks abstain"},
      {true,
       {BuiltinModelState::refused, "lgbm: model wider than its feature rows"},
       "ranker: built-in tx model refused (lgbm: model wider than its feature rows); tx picks abstain"},
  };
  for (const Case& c : cases) EXPECT_EQ(ranker_model_trace_text(c.tx, c.status), c.text);
}

}  // namespace
}  // namespace lineest
