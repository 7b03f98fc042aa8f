// High-water marks, the per-gateway WAN rate and below-line runs over the line
// store's records.
#include "lineest/decisions/commit_store.h"
#include "lineest/store/data_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

constexpr double MB = 1e6;

// Direction 0 reads the rx mark and direction 1 the tx mark. The two readers differ on age:
// seat_line_value_fresh returns 0 once the mark is older than max_age, while seat_line_value still
// hands out an old mark through v and t and returns false only when none is set. With a mark
// stamped 1000 and a max_age of 3600, time 4600 is the last one that counts as fresh.
TEST(HighWaterMark, FreshAndStored) {
  LineRecord line;
  double v = 0, t = 0;
  EXPECT_EQ(seat_line_value_fresh(line, 0, 1000, 3600), 0) << "0 is unset";
  EXPECT_FALSE(seat_line_value(line, 0, v, t));
  line.rx_hwm = {50 * MB, 1000};
  EXPECT_EQ(seat_line_value_fresh(line, 0, 4600, 3600), 50 * MB) << "exactly max_age old is fresh";
  EXPECT_EQ(seat_line_value_fresh(line, 0, 4610, 3600), 0) << "10 s too old";
  EXPECT_TRUE(seat_line_value(line, 0, v, t)) << "still reported";
  EXPECT_EQ(v, 50 * MB);
  EXPECT_EQ(seat_line_value_fresh(line, 1, 1000, 3600), 0) << "tx has its own mark";
}

TEST(HighWaterMark, RaiseAndStoreSaveTheStore) {
  testing_support::TempDir dir;
  // The config directory must point at the temporary one before any call that saves, because raise
  // and store write the line store file as a side effect.
  testing_support::ScopedEnv cfg("TEQO_CONFIG_DIR", dir.path().c_str());
  LineStore store;
  store.select("nic", "gw");
  // Held by reference, so a change made through line is a change to the store's own record, which
  // is what a save writes out.
  LineRecord& line = store.line_record("gw");
  // Starts true so that the first call has to write false itself; a function that left rose alone
  // on a lower candidate would fail here.
  bool rose = true;
  line.tx_hwm = {40 * MB, 10};
  EXPECT_EQ(raise_line_high_water(line, store, 1, {30 * MB, 20}, rose, true), 40 * MB);
  EXPECT_FALSE(rose);
  EXPECT_EQ(line.tx_hwm.t, 10) << "a lower candidate changes nothing";
  EXPECT_EQ(raise_line_high_water(line, store, 1, {40 * MB, 30}, rose, true), 40 * MB);
  EXPECT_FALSE(rose);
  EXPECT_EQ(line.tx_hwm.t, 30) << "an equal candidate re-stamps";
  EXPECT_EQ(raise_line_high_water(line, store, 1, {60 * MB, 40}, rose, false), 40 * MB) << "not allowed";
  EXPECT_EQ(raise_line_high_water(line, store, 1, {60 * MB, 40}, rose, true), 60 * MB);
  EXPECT_TRUE(rose);
  // Unlike a raise, this call may lower the mark, so its last argument is the only guard: false
  // drops the 20 MB/s reading and the 60 MB/s mark stays.
  EXPECT_EQ(store_line_high_water(line, store, 1, {20 * MB, 50}, false), StoreSaveResult::dropped_stale);
  EXPECT_EQ(line.tx_hwm.bps, 60 * MB);
  // The mark keeps the evidence of the reading that set it, in the file too.
  HighWater read{20 * MB, 50};
  read.carried_bps = 19.5 * MB;
  read.sent_bps = 20.5 * MB;
  EXPECT_EQ(store_line_high_water(line, store, 1, read, true), StoreSaveResult::written);
  EXPECT_EQ(line.tx_hwm.bps, 20 * MB);
  // Loads a second store from disk, so the checks below prove what was written and not what line
  // still holds in memory.
  const LineStore back = LineStore::load(line_store_path());
  ASSERT_EQ(back.seat.count(seat_key("nic", "gw")), 1u);
  const HighWater& kept = back.seat.at(seat_key("nic", "gw")).tx_hwm;
  EXPECT_EQ(kept.bps, 20 * MB) << "the store was saved";
  EXPECT_TRUE(kept.stamped);
  EXPECT_EQ(kept.carried_bps, 19.5 * MB);
  EXPECT_EQ(kept.sent_bps, 20.5 * MB);
  EXPECT_FALSE(kept.shared);
  // A save that cannot land says so, with its cause, instead of passing as done.
  std::filesystem::remove(line_store_path());
  // A directory standing at the file's path makes the write fail whatever the user's permissions
  // are, and gives the cause text checked below.
  std::filesystem::create_directory(line_store_path());
  const StoreSaveResult failed = store_line_high_water(line, store, 1, {25 * MB, 60}, true);
  EXPECT_EQ(failed, StoreSaveResult::write_failed);
  EXPECT_TRUE(save_failed(failed));
  EXPECT_EQ(save_failure_text(failed), "write_failed: Is a directory");
}

TEST(WanCap, OnlyTheProvingNicLowersIt) {
  struct Row {
    const char* why;
    WanRate rate;
    const char* nic;
    double value;
    bool lowered;
    double after;
  };
  // The cap moves only if the value is lower and the rate's NIC key equals the caller's. In the
  // last row both keys are empty and therefore equal, yet that is no proof and the 50 MB/s stays.
  const Row rows[] = {
      {"proven here, lower value", {50 * MB, "aa", "wired", true, 1}, "aa", 30 * MB, true, 30 * MB},
      {"proven by another NIC", {50 * MB, "bb", "wired", true, 1}, "aa", 30 * MB, false, 50 * MB},
      {"higher value", {50 * MB, "aa", "wired", true, 1}, "aa", 60 * MB, false, 50 * MB},
      {"no rate", {0, "aa", "", false, 0}, "aa", 30 * MB, false, 0},
      {"no NIC key", {50 * MB, "", "", false, 0}, "", 30 * MB, false, 50 * MB},
  };
  // Copies the row, since the function changes the rate it is given and rows is const.
  for (auto r : rows) {
    EXPECT_EQ(lower_wan_cap_for_seat(r.rate, r.nic, r.value), r.lowered) << r.why;
    EXPECT_EQ(r.rate.bps, r.after) << r.why;
  }
}

TEST(DemoteRun, ThirdReadingWithinTheGapDemotes) {
  DemoteRun run;
  // committed 100, min_count 3, min_span 60 s, max_gap 600 s, no floor.
  EXPECT_EQ(demote_run_observe(run, 0, 60 * MB, 100 * MB, 3, 60, 600, 0), 0);
  EXPECT_EQ(demote_run_observe(run, 30, 70 * MB, 100 * MB, 3, 60, 600, 0), 0);
  // Three readings spanning 90 s, no gap above 60 s: both minimums are met. The result is the
  // highest reading of the run, 70, not the latest 65; 0 means no demotion yet.
  EXPECT_EQ(demote_run_observe(run, 90, 65 * MB, 100 * MB, 3, 60, 600, 0), 70 * MB);
  EXPECT_EQ(run.n, 0) << "a demotion resets the run";

  EXPECT_EQ(demote_run_observe(run, 100, 60 * MB, 100 * MB, 3, 60, 600, 0), 0);
  EXPECT_EQ(demote_run_observe(run, 110, 100 * MB, 100 * MB, 3, 60, 600, 0), 0);
  EXPECT_EQ(run.n, 0) << "a reading at the line resets the run";

  EXPECT_EQ(demote_run_observe(run, 200, 60 * MB, 100 * MB, 3, 60, 600, 0), 0);
  // 700 s after the reading at 200, so the old run is dropped and this reading counts as the first
  // of a new one.
  EXPECT_EQ(demote_run_observe(run, 900, 60 * MB, 100 * MB, 3, 60, 600, 0), 0);
  EXPECT_EQ(run.n, 1) << "a gap above max_gap starts a new run";
  // Above the gap and span rules stands the floor: 10 is under 20, so the reading neither extends
  // the run nor resets it.
  EXPECT_EQ(demote_run_observe(run, 910, 10 * MB, 100 * MB, 3, 60, 600, 20 * MB), 0);
  EXPECT_EQ(run.n, 1) << "below the floor: ignored";
}

}  // namespace
}  // namespace lineest
