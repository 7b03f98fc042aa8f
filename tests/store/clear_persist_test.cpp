// Clearing learned data and the persist point: the cleared line leaves the file
// while the other lines stay, a store read before the clear never writes it
// back (also when it races the clear), stale saves are reported once, and the
// remembered line comes back or is reported stale.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "lineest/estimator/real_estimator.h"
#include "lineest/store/clear_store.h"
#include "lineest/store/files.h"
#include "lineest/store/line_store.h"
#include "lineest/store/remembered_line.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// Two lines, each with a seat of the same adapter, and a second adapter.
LineStore two_lines() {
  // Seats are keyed "adapter|line", and a committed rate is {bytes per second, time, tier}. The
  // _legacy seat of L belongs to neither adapter, so it shows whether a clear removes seats by
  // line and not just by adapter.
  LineStore s;
  s.nic_record("aa");
  s.nic_record("bb");
  s.line_record("L").ttl = 2;
  s.line_record("K").ttl = 3;
  s.seat_record("aa|L").rx_committed = {1e6, 1, 3};
  s.seat_record("_legacy|L");
  s.seat_record("aa|K").rx_committed = {2e6, 1, 3};
  s.seat_record("bb|K");
  return s;
}

// Parses the text instead of searching it for the key, and looks at both the line table and the aa
// seat, because either one left behind means the line survived.
bool contains_line(const std::string& text, const std::string& key) {
  const LineStore s = LineStore::from_json(text);
  return s.line.count(key) > 0 || s.seat.count("aa|" + key) > 0;
}

class ClearTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Initialised from dir_, so it must stay declared after it; it points the store path at a fresh
  // folder for each test of this fixture.
  ScopedEnv env_{"TEQO_CONFIG_DIR", dir_.path().c_str()};
};

TEST_F(ClearTest, ThisLineOnlyKeepsTheOtherLines) {
  LineStore s = two_lines();
  ASSERT_EQ(s.save(), StoreSaveResult::written);
  const ClearFileResult r = clear_store_file("aa", "L");
  EXPECT_EQ(r.scope, 1 + 1 + 2);  // line, NIC, both seats of L
  EXPECT_TRUE(r.rewrite_ok);
  EXPECT_EQ(r.removal, kRemoveDeleted);  // plain deletion under TEQO_CONFIG_DIR
  const LineStore after = LineStore::load(line_store_path());
  EXPECT_EQ(after.line.count("L"), 0u);
  EXPECT_EQ(after.seat.count("_legacy|L"), 0u);
  // The adapter record goes with the line even though aa also had a seat on K.
  EXPECT_EQ(after.nic.count("aa"), 0u);
  EXPECT_EQ(after.line.count("K"), 1u);
  EXPECT_EQ(after.seat.count("bb|K"), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("cleared_store")));
  EXPECT_EQ(clear_trace_line(r, true),
            "user cleared the data: historical line settings reset (trace kept; this line only, other lines "
            "kept); previous store deleted; re-calibrating (fresh fingerprint)");
}

TEST_F(ClearTest, WholeStoreAndNoFile) {
  const ClearFileResult none = clear_store_file("", "");
  EXPECT_EQ(none.removal, kRemoveNothing);
  EXPECT_FALSE(std::filesystem::exists(line_store_path()));
  EXPECT_EQ(clear_trace_line(none, false),
            "user cleared the data: historical line settings reset (trace kept; whole store); previous store "
            "nothing to remove");

  LineStore s = two_lines();
  ASSERT_EQ(s.save(), StoreSaveResult::written);
  const ClearFileResult whole = clear_store_file("", "");
  // -1 marks a whole-store clear, where a line clear counts the records it removed. The file is
  // left holding an empty store, not missing.
  EXPECT_EQ(whole.scope, -1);
  EXPECT_EQ(read_file(line_store_path()), LineStore::to_json(LineStore{}));
  // A second clear of the same line finds nothing more to erase.
  EXPECT_EQ(clear_store_file("aa", "L").scope, 0);
}

TEST_F(ClearTest, RewriteFailureIsToldAndTheLineCannotComeBack) {
  LineStore s = two_lines();
  ASSERT_EQ(s.save(), StoreSaveResult::written);
  // Full folders on every temporary name write_file_atomic may use make the rewrite fail.
  std::filesystem::create_directories(line_store_path() + ".tmp/x");
  // A folder cannot be opened for writing as a file, and one with content cannot be removed like
  // an empty one, so all nine names are blocked: .tmp and .tmp.1 to .tmp.8.
  for (int n = 1; n <= 8; ++n) std::filesystem::create_directories(line_store_path() + ".tmp." + std::to_string(n) + "/x");
  const ClearFileResult r = clear_store_file("aa", "L");
  EXPECT_FALSE(r.rewrite_ok);
  // Even when the rewrite fails, L must not be readable under the store path; the trace line then
  // tells the user about the failure.
  EXPECT_FALSE(contains_line(read_file(line_store_path()), "L"));
  EXPECT_NE(clear_trace_line(r, false).find("could not be rewritten"), std::string::npos);
}

TEST_F(ClearTest, SavesRacingAClearNeverBringTheLineBack) {
  for (int round = 0; round < 30; ++round) {
    LineStore seed = two_lines();
    ASSERT_EQ(seed.save(), StoreSaveResult::written);
    // Loaded while L is still in the file, so a save from this copy would carry L back unless the
    // clear makes it stale.
    LineStore before = LineStore::load(line_store_path());  // the estimator's store
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::thread saver([&] {
      while (!go.load()) std::this_thread::yield();
      while (!stop.load()) (void)before.save();
    });
    go = true;
    // Steps through 0, 200, 400, 600 and 800 microseconds so the clear meets the save loop at
    // different points.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    clear_store_file("aa", "L");
    // Gives the saver time to try again after the clear, the order in which an old copy could
    // bring L back.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop = true;
    // The join comes before the read so no save is still changing the file. The check for K then
    // rules out passing merely because the store was emptied.
    saver.join();
    const std::string text = read_file(line_store_path());
    ASSERT_FALSE(contains_line(text, "L")) << "round " << round;
    ASSERT_TRUE(LineStore::from_json(text).line.count("K")) << "round " << round;
  }
}

TEST_F(ClearTest, PersistPointDropsStaleSavesAndSaysSoOnce) {
  RealEstimator est{Config{}};
  // The arguments are tag, direction, value, tier and source. This save puts a file in place, so
  // the clear below has a previous store to delete.
  est.persist("persist_fp", 0, 0, 0, 3);
  EXPECT_EQ(read_file(line_store_path()), LineStore::to_json(LineStore{}));
  est.line_store().seat_record("aa|L").rx_committed = {1e6, 1, 3};
  est.clearAll();  // no seat yet: the whole store
  // Both saves come from a session older than the clear and are dropped, but the second adds no
  // trace line, so the count below is 1 and not 2.
  est.persist("persist_fp", 0, 0, 0, 3);
  est.persist("persist_fp", 0, 0, 0, 3);
  EXPECT_FALSE(contains_line(read_file(line_store_path()), "L"));
  const auto trace = est.readTrace(20);
  int stale = 0;
  bool cleared = false;
  for (const std::string& l : trace) {
    if (l.find("dropped a stale save from a cleared session (store kept empty)") != std::string::npos) ++stale;
    if (l.find("user cleared the data: historical line settings reset (trace kept; whole store); previous "
               "store deleted") != std::string::npos) {
      cleared = true;
    }
  }
  EXPECT_EQ(stale, 1);
  EXPECT_TRUE(cleared);
  EXPECT_EQ(est.live_sample().max_rx, 0);
}

// Every save tells the line-event listener what it saved and whether it landed;
// the learned-state hooks name themselves with their own tag.
TEST_F(ClearTest, PersistPointTellsTheListenerOfEverySave) {
  RealEstimator est{Config{}};
  est.line_store().select("aa", "L");
  std::vector<LineEvent> events;
  est.line_commit().set_line_event_listener([&](const LineEvent& e) { events.push_back(e); });

  // 2.5e6 bytes per second reach the listener as 2.5e6 * 8 / 1000 = 20,000 kbit/s.
  est.persist("tx.topup", 1, 2.5e6, 3, static_cast<int>(CommitSource::measured));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tag, "tx.topup");
  EXPECT_EQ(events[0].direction, 1);
  EXPECT_EQ(events[0].value_kbps, 20'000);
  EXPECT_EQ(events[0].tier, 3);
  EXPECT_EQ(events[0].source, CommitSource::measured);
  EXPECT_EQ(events[0].reason, "persist:write");
  EXPECT_TRUE(events[0].flag);

  // A NIC offload query with news: the hook's save carries the hooks' tag.
  NicOffloads fresh;
  fresh.rsc.st = "ok";
  fresh.rsc.en4 = 1;
  fresh.t = 1'700'000'000;
  est.persist_nic_offloads(fresh);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].tag, "persist_fp");
  // The learned-state tag is a plain number carried in the source field, so it is compared as an
  // int.
  EXPECT_EQ(static_cast<int>(events[1].source), kLearnedStateTag);
  EXPECT_EQ(events[1].reason, "persist:write");
  est.persist_nic_offloads(fresh);
  EXPECT_EQ(events.size(), 2u) << "the same offloads again: no news, no save";

  est.clearAll();
  // Drops whatever the clear itself may have reported, so the count covers just the persist below.
  events.clear();
  est.persist("persist_fp", 0, 0, 0, kLearnedStateTag);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].reason, "persist:drop-stale");
  EXPECT_FALSE(events[0].flag);
}

TEST_F(ClearTest, PersistPointLeavesANewerFileAloneAndSaysSoOnce) {
  // "future" stands for a key that only the newer version knows; loading and saving the file here
  // could lose it.
  const std::string newer = R"({"schema": 5, "line": {"L": {"ttl": 3, "future": true}}, "seat": {"aa|L": {}}})";
  ASSERT_TRUE(write_file_atomic(line_store_path(), newer));
  RealEstimator est{Config{}};
  LineIdentity id;
  id.nic = "aa";
  id.line = "L";
  est.open_line_store(id);
  // Changes the loaded store so a save would have something new to write; the file must still
  // match byte for byte.
  est.line_store().line_record("L").minrtt_ms = 7;
  est.persist("persist_fp", 0, 0, 0, 3);
  est.persist("persist_fp", 0, 0, 0, 3);
  EXPECT_EQ(read_file(line_store_path()), newer);
  int refused = 0;
  for (const std::string& l : est.readTrace(20)) {
    if (l.find("line store: linespeed_fp.json was written by a newer version (schema 5); not saving over it") !=
        std::string::npos) {
      ++refused;
    }
    // A refusal for a newer schema must not be told as a stale save, which would point to a clear
    // that never happened.
    EXPECT_EQ(l.find("dropped a stale save"), std::string::npos) << l;
  }
  EXPECT_EQ(refused, 1);
}

TEST_F(ClearTest, LineClearOfANewerFileIsRefusedLikeASave) {
  const std::string newer =
      R"({"schema": 5, "line": {"L": {"ttl": 3, "future": true}, "K": {}}, "seat": {"aa|L": {}}, "extra": 1})";
  ASSERT_TRUE(write_file_atomic(line_store_path(), newer));
  // Removing one line means keeping the rest of the file, including keys this version does not
  // know, so the clear is refused. The schema number returned makes clear_trace_line give the
  // refusal in place of its usual clearing text.
  const ClearFileResult r = clear_store_file("aa", "L");
  EXPECT_EQ(read_file(line_store_path()), newer);  // no key of the newer version dropped
  EXPECT_EQ(r.refused_newer_schema, 5);
  EXPECT_EQ(clear_trace_line(r, true),
            "line store: linespeed_fp.json was written by a newer version (schema 5); not saving over it");
  // Clearing everything is still the user's to ask for.
  const ClearFileResult whole = clear_store_file("", "");
  EXPECT_EQ(whole.refused_newer_schema, 0);
  EXPECT_EQ(read_file(line_store_path()), LineStore::to_json(LineStore{}));
}

TEST_F(ClearTest, UnusableStoreIsTracedWhereItWasKept) {
  // The byte 0xff never occurs in valid UTF-8, so the file is refused as JSON although its
  // brackets match.
  ASSERT_TRUE(write_file_atomic(line_store_path(), "{\"line\": {\"L\": \"\xff\"}}"));
  RealEstimator est{Config{}};
  LineIdentity id;
  id.nic = "aa";
  id.line = "L";
  est.open_line_store(id);
  bool traced = false;
  for (const std::string& l : est.readTrace(20)) {
    // Matches the kept-aside path only up to ".unreadable-"; the rest of the name is left open.
    if (l.find("line store: linespeed_fp.json: refused (not a JSON text); kept aside as " + line_store_path() +
               ".unreadable-") != std::string::npos) {
      traced = true;
    }
  }
  EXPECT_TRUE(traced);
}

TEST_F(ClearTest, RefusedPressesFoldInThePressLog) {
  RealEstimator est{Config{}};
  // Five equal refusals become one record with n = 5, in memory and in press_log.json alike.
  for (int i = 0; i < 5; ++i) est.press_burst(0);
  const auto recs = est.press_log().snapshot();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].n, 5);
  EXPECT_EQ(recs[0].out, "refused");
  EXPECT_NE(read_file(dir_.file("press_log.json")).find("\"n\":5"), std::string::npos);
}

TEST_F(ClearTest, SeededStoreRestoresTheRememberedLineAtStartUp) {
  LineStore seed;
  const double now = unix_time_s();
  // Rates are in bytes per second: 11875000 * 8 = 95e6 bit/s. Rx is a minute old and gets
  // restored; tx is 30 days old and is only shown, so its live value stays 0.
  seed.seat_record("aa|L").rx_committed = {11875000, now - 60, 3};         // 95 Mbit/s
  seed.seat_record("aa|L").tx_committed = {2500000, now - 30 * 86400, 3};  // 20 Mbit/s, a month old
  seed.line_record("L");
  ASSERT_EQ(seed.save(), StoreSaveResult::written);

  RealEstimator est{Config{}};
  LineIdentity id;
  id.nic = "aa";
  id.line = "L";
  est.open_line_store(id);
  const auto trace = est.readTrace(20);
  auto has = [&](const std::string& text) {
    for (const std::string& l : trace) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("rx restored line 95 Mbit/s (0d ago measured) [committed]"));
  EXPECT_TRUE(has("tx remembered line 20 Mbit/s (30d ago; stale - shown, not restored)"));
  EXPECT_EQ(est.live_sample().max_rx, 95000);
  EXPECT_EQ(est.live_sample().max_tx, 0);

  // A clear of this seat takes the line out of the file and the values off the sample.
  est.clearAll();
  EXPECT_EQ(est.live_sample().max_rx, 0);
  EXPECT_FALSE(contains_line(read_file(line_store_path()), "L"));
  EXPECT_TRUE(has("rx restored line"));
}

TEST(RememberedLine, RestoresFreshValuesAndReportsStaleOnes) {
  constexpr double kNow = 1'700'000'000;
  struct Published {
    std::vector<std::string> lines;
    double committed[2] = {0, 0};
    double max_kbit[2] = {0, 0};
    bool ballpark[2] = {false, false};
  } out;
  // The callbacks share out by reference, so assigning a new Published also resets what
  // restore_remembered_line sees as already committed.
  RememberedLineOps ops;
  ops.committed_value = [&](int d) -> std::optional<double> {
    if (out.committed[d] > 0) return out.committed[d];
    return std::nullopt;
  };
  // Tier 3 is a measured rate and lower tiers are ballparks. The log marks them "[committed]" and
  // "[seed]", although this callback returns the same text for both.
  ops.commit = [&](int d, const CommittedRate& c, int tier) {
    out.committed[d] = c.bps;
    out.ballpark[d] = tier < 3;
    return std::string("committed");
  };
  ops.publish_line_values = [&] {
    for (int d = 0; d < 2; ++d) out.max_kbit[d] = out.committed[d] * 8 / 1000;
  };
  ops.log = [&](const std::string& l) { out.lines.push_back(l); };

  // 95 Mbit/s measured an hour ago; tx a ballpark of 20 Mbit/s, 3 days old.
  SeatRecord seat;
  seat.rx_committed = {11875000, kNow - 3600, 3};
  seat.tx_committed = {2500000, kNow - 3 * 86400, 2};
  restore_remembered_line(&seat, 14 * 86400, kNow, ops);
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0], "rx restored line 95 Mbit/s (0d ago measured) [committed]");
  EXPECT_EQ(out.lines[1], "tx restored line 20 Mbit/s (3d ago ballpark) [seed]");
  EXPECT_EQ(out.max_kbit[0], 95000);
  EXPECT_TRUE(out.ballpark[1]);

  // Restoring again: the committed values equal the stored ones, nothing new.
  restore_remembered_line(&seat, 14 * 86400, kNow, ops);
  EXPECT_EQ(out.lines.size(), 2u);

  // An old seat is shown, not restored; a time in the future counts as fresh.
  out = Published{};
  // An age of 20 days and 5 seconds prints as 20d, since part days are cut. The tx time lies
  // ahead, giving an age of -2 days, which is below the 14-day window and so restored.
  SeatRecord old;
  old.rx_committed = {11875000, kNow - 20 * 86400 - 5, 3};
  old.tx_committed = {2500000, kNow + 86400 * 2, 3};
  restore_remembered_line(&old, 14 * 86400, kNow, ops);
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0], "rx remembered line 95 Mbit/s (20d ago; stale - shown, not restored)");
  EXPECT_EQ(out.lines[1], "tx restored line 20 Mbit/s (-2d ago measured) [committed]");
  EXPECT_EQ(out.max_kbit[0], 0);

  // A window of 0: any past time is stale.
  out = Published{};
  // The rx rate is 3600 seconds old, more than the window of 0 and hence stale, yet its age still
  // prints as 0d.
  restore_remembered_line(&seat, 0, kNow, ops);
  EXPECT_EQ(out.lines[0], "rx remembered line 95 Mbit/s (0d ago; stale - shown, not restored)");
}

}  // namespace
}  // namespace lineest
