// Store operations: seat selection and the line's working copy of the seat
// facts, legacy merge, FIFO and knee by medium, forgetting a line, the save gate,
// and the rules for replacing FIFO and knee readings.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lineest/store/files.h"
#include "lineest/store/line_store.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// Readings built here share t = 100 unless a test passes another time, and their band, delay and
// rate keep the defaults of RouterFifo.
RouterFifo fifo(double q, const char* method, const char* medium, double t = 100) {
  RouterFifo f;
  f.q_bytes = q;
  f.method = method;
  f.medium = medium;
  f.t = t;
  return f;
}

TEST(StoreSelect, SameSeatTwiceChangesNothing) {
  LineStore s;
  s.select("n", "l");
  s.pending_fifo = fifo(5000, "burst_tail", "wireless");
  // Selecting the current seat again must not run the change of seat, or the reading set aside in
  // pending_fifo would be lost from there.
  s.select("n", "l");
  EXPECT_TRUE(s.pending_fifo.is_set());
  // Empty names are stored as "_", so the current seat has non-empty names.
  s.select("", "");
  EXPECT_EQ(s.cur_nic, "_");
  EXPECT_EQ(s.cur_line, "_");
}

TEST(StoreSelect, LineWithoutThisSeatLosesAnotherSeatsFacts) {
  LineStore s;
  // minrtt_ms is a seat fact and ttl a line fact. No seat "n|l" exists, so the 9 cannot be
  // credited to it and is cleared on select, while ttl 2 survives.
  s.line_record("l").minrtt_ms = 9;
  s.line_record("l").ttl = 2;
  s.select("n", "l");
  EXPECT_EQ(s.line.at("l").minrtt_ms, 0);
  EXPECT_EQ(s.line.at("l").ttl, 2);  // line facts stay
  EXPECT_TRUE(s.seat.empty());
  // Neither line nor seat: nothing is created (the outgoing seat gets its facts).
  s.select("n", "other");
  EXPECT_EQ(s.line.count("other"), 0u);
  EXPECT_EQ(s.seat.size(), 1u);
  EXPECT_EQ(s.seat.count("n|l"), 1u);
}

TEST(StoreSelect, SeatFactsMoveBetweenSeatAndLine) {
  LineStore s;
  s.seat_record("a|l").minrtt_ms = 5;
  s.seat_record("a|l").medium = "wired";
  s.seat_record("b|l").minrtt_ms = 7;
  // Selecting loads the seat's facts into the line record, which then serves as the working copy.
  // The medium goes to cur_medium.
  s.select("a", "l");
  EXPECT_EQ(s.line.at("l").minrtt_ms, 5);
  EXPECT_EQ(s.cur_medium, "wired");
  s.line_record("l").regime = "fast";  // a producer writes into the line
  // Order matters here: regime "fast" has to reach "a|l" before the facts of "b|l" overwrite the
  // line. Seat b has no regime or medium, so both end up empty instead of keeping a's values.
  s.select("b", "l");                   // the outgoing seat receives it
  EXPECT_EQ(s.seat.at("a|l").regime, "fast");
  EXPECT_EQ(s.line.at("l").minrtt_ms, 7);
  EXPECT_EQ(s.line.at("l").regime, "");
  EXPECT_EQ(s.cur_medium, "");
}

TEST(StoreSelect, LegacySeatIsMergedOnceAndErased) {
  LineStore s;
  // "_legacy" stands in the place of the NIC name. Selecting a real NIC on line l takes these
  // facts over into its own seat and erases this record.
  SeatRecord& g = s.seat_record("_legacy|l");
  g.rx_committed = {50e6, 1000, 3};
  g.tx_committed = {1e6, 1000, 3};
  g.dp_base_t = 5;
  g.dp_base_med = 12;
  g.minrtt_ms = 9;
  g.bg_verdict_t["tau"] = 1;
  g.medium = "wired";           // not merged
  g.rf_knee_spent = {1, 1000};  // not merged
  // The seat already has a tx_committed, so the merge fills only the gap in rx_committed: 50e6
  // comes from the legacy seat and 2e6 stays.
  s.seat_record("n|l").tx_committed = {2e6, 2000, 3};
  s.select("n", "l");
  const SeatRecord& seat = s.seat.at("n|l");
  EXPECT_EQ(seat.rx_committed.bps, 50e6);
  EXPECT_EQ(seat.tx_committed.bps, 2e6);  // its own value stays
  EXPECT_EQ(seat.dp_base_med, 12);
  EXPECT_EQ(seat.medium, "");
  EXPECT_EQ(seat.rf_knee_spent.b, 0);
  EXPECT_EQ(s.line.at("l").minrtt_ms, 9);  // and the line holds the merged facts
  EXPECT_EQ(s.seat.count("_legacy|l"), 0u);
  SeatRecord copy = s.seat.at("n|l");
  // With "_legacy|l" erased there is nothing left to merge, so the call reports false.
  EXPECT_FALSE(s.merge_legacy_seat(copy, "l"));
}

TEST(StoreMedium, FifoFollowsTheMedium) {
  LineStore s;
  s.seat_record("n|l");
  s.line_record("l").router_fifo = fifo(90000, "burst_knee", "wireless");
  s.select("n", "l");
  // The reading was taken on wireless, so on wired it is moved out of the line into pending_fifo.
  // It is kept there, and a return to wireless puts it back.
  s.set_medium("wired");
  EXPECT_FALSE(s.line.at("l").router_fifo.is_set());
  EXPECT_TRUE(s.pending_fifo.is_set());
  // The file still carries it under the current line.
  EXPECT_EQ(line_entry_to_json(s, "l", s.line.at("l"))["router_fifo"]["q_bytes"], 90000.0);
  s.set_medium("wireless");
  EXPECT_TRUE(s.line.at("l").router_fifo.is_set());
  EXPECT_FALSE(s.pending_fifo.is_set());

  // A wired FIFO never conflicts.
  s.line_record("l").router_fifo = fifo(90000, "burst_knee", "wired");
  s.set_medium("wired");
  s.set_medium("wireless");
  EXPECT_TRUE(s.line.at("l").router_fifo.is_set());

  // Set aside when leaving the line: it goes back to the line it belongs to.
  s.line_record("l").router_fifo = fifo(90000, "burst_knee", "wireless");
  s.set_medium("wired");
  ASSERT_TRUE(s.pending_fifo.is_set());
  // The pending reading belongs to l, so it must be handed back before the current line becomes m.
  s.select("n", "m");
  EXPECT_TRUE(s.line.at("l").router_fifo.is_set());
  EXPECT_FALSE(s.pending_fifo.is_set());
}

TEST(StoreMedium, StampingOfNewReadings) {
  LineStore s;
  s.seat_record("n|l");
  s.select("n", "l");
  s.set_medium("unknown");
  LineRecord& l = s.line_record("l");
  // The reading arrives without a medium. reconcile_pending leaves it blank here, whereas
  // sync_seat below fills in both medium and seat once t has changed.
  l.router_fifo = fifo(90000, "burst_tail", "");
  s.reconcile_pending();
  EXPECT_EQ(l.router_fifo.medium, "");  // "unknown" current medium stamps nothing here
  l.router_fifo.t = 200;                // a new reading
  s.sync_seat();
  EXPECT_EQ(l.router_fifo.medium, "unknown");
  EXPECT_EQ(l.router_fifo.seat, "n");
  // The altered seat acts as a marker: t is still 200, so a second sync_seat must not overwrite
  // it.
  l.router_fifo.seat = "changed by hand";
  s.sync_seat();  // nothing new: not stamped again
  EXPECT_EQ(l.router_fifo.seat, "changed by hand");

  l.tx_cbs.method = "knee_fit";
  l.tx_cbs.cbs_bytes = 30000;
  // The new knee reading is stamped with the medium being set, "wired", and not with the "unknown"
  // that was current until now.
  s.set_medium("wired");
  EXPECT_EQ(l.tx_cbs.medium, "wired");
  EXPECT_EQ(l.tx_cbs.seat, "n");
}

TEST(StoreForget, CurrentLineGoesWithItsSeatsAndNic) {
  LineStore s;
  s.nic_record("n");
  s.nic_record("m");
  s.seat_record("n|l");
  s.seat_record("m|l");
  s.seat_record("n|k");
  s.line_record("l");
  s.line_record("k");
  s.select("n", "l");
  // Added after select on purpose of the count: a legacy seat present earlier would have been
  // merged into "n|l" and erased, leaving one record fewer to forget.
  s.seat_record("_legacy|l");
  s.set_medium("wired");
  s.pending_cbs.method = "bound";
  // The sum is line l, NIC n and the three seats "n|l", "m|l" and "_legacy|l". Seat "n|k", line k
  // and NIC m stay.
  EXPECT_EQ(s.forget_line("n", "l"), 1 + 1 + 3);
  EXPECT_EQ(s.seat.size(), 1u);
  EXPECT_EQ(s.line.count("k"), 1u);
  EXPECT_EQ(s.nic.count("m"), 1u);
  EXPECT_FALSE(s.pending_cbs.is_set());
  // Forgetting removes the records and the pending readings but not the selection, so cur_line and
  // cur_medium still describe where the machine is.
  EXPECT_EQ(s.cur_line, "l");
  EXPECT_EQ(s.cur_medium, "wired");
  EXPECT_EQ(s.forget_line("x", "never"), 0);
}

TEST(StoreFile, SaveLoadAndLowerMinRtt) {
  TempDir dir;
  // The variable must be set before line_store_path() is called, so that the store is looked up in
  // the temporary directory.
  ScopedEnv env("TEQO_CONFIG_DIR", dir.path().c_str());
  LineStore s = LineStore::load(line_store_path());  // absent: the default store
  EXPECT_TRUE(s.line.empty());
  s.seat_record("n|l");
  s.select("n", "l");
  // A stored value of 0 means no reading yet, so 12.5 is accepted although it is greater. The call
  // also saves, as the load on the next line shows.
  s.lower_minrtt("l", 12.5);
  EXPECT_EQ(LineStore::load(line_store_path()).seat.at("n|l").minrtt_ms, 12.5);
  // The text is not a store, so any write by the calls below would replace it and be noticed. An
  // explicit save() does replace it.
  ASSERT_TRUE(write_file_atomic(line_store_path(), "sentinel"));
  s.lower_minrtt("l", 14);  // higher: nothing changes, nothing written
  s.lower_minrtt("l", std::nan(""));
  s.lower_minrtt("l", -1);
  EXPECT_EQ(read_file(line_store_path()), "sentinel");
  EXPECT_EQ(s.save(), StoreSaveResult::written);
  EXPECT_EQ(LineStore::load(line_store_path()).line.at("l").minrtt_ms, 0);  // line facts live in the seat
  EXPECT_EQ(LineStore::load(line_store_path()).seat.at("n|l").minrtt_ms, 12.5);
}

TEST(StoreFile, NewerSchemaIsNotWrittenOver) {
  TempDir dir;
  ScopedEnv env("TEQO_CONFIG_DIR", dir.path().c_str());
  // Schema 5 is newer than this code writes. Saving would drop keys it does not know, such as
  // "future", so the file must stay byte for byte the same.
  const std::string newer = R"({"schema": 5, "line": {"l": {"ttl": 3, "future": true}}})";
  ASSERT_TRUE(write_file_atomic(line_store_path(), newer));
  LineStore s = LineStore::load(line_store_path());
  EXPECT_EQ(s.line.at("l").ttl, 3);  // read leniently
  EXPECT_EQ(s.save(), StoreSaveResult::refused_newer);
  EXPECT_EQ(read_file(line_store_path()), newer);
}

TEST(StoreFile, StoreReadBeforeAClearIsStale) {
  TempDir dir;
  ScopedEnv env("TEQO_CONFIG_DIR", dir.path().c_str());
  LineStore before;
  before.seat_record("n|l").rx_committed.bps = 1;
  {
    // The generation is advanced with the file mutex held, and the block releases the mutex before
    // save() is called.
    std::lock_guard<std::mutex> lock(store_file_mutex());
    advance_store_file_generation();
  }
  EXPECT_EQ(before.save(), StoreSaveResult::dropped_stale);
  // No file was ever written in this directory, and read_file gives an empty string for an absent
  // one.
  EXPECT_EQ(read_file(line_store_path()), "");
  LineStore moved(std::move(before));  // the generation travels with the content
  EXPECT_EQ(moved.save(), StoreSaveResult::dropped_stale);
  // Loading after the clear picks up the current generation, so this store may write again.
  LineStore after = LineStore::load(line_store_path());
  EXPECT_EQ(after.save(), StoreSaveResult::written);
}

TEST(StoreReadings, RouterFifoMerge) {
  RouterFifo s = fifo(100000, "burst_knee", "wired");
  RouterFifo reversed = fifo(500000, "burst_tail", "wired");
  // The low end lies above the high end, so the candidate is rejected although its method and
  // medium would fit.
  reversed.band = {900000, 300000};
  s.merge(reversed);
  EXPECT_EQ(s.q_bytes, 100000);
  s.merge(fifo(200000, "burst_tail", "wireless"));
  EXPECT_EQ(s.q_bytes, 100000);
  s.merge(fifo(300000, "slope_only", "wired"));  // not a burst method
  EXPECT_EQ(s.q_bytes, 100000);
  s.merge(fifo(0, "burst_tail", "wired"));  // not set
  EXPECT_EQ(s.q_bytes, 100000);
  // Set, a burst method and the same medium: only this candidate passes each check, and it
  // replaces the stored value.
  s.merge(fifo(200000, "burst_tail", "wired"));
  EXPECT_EQ(s.q_bytes, 200000);

  // A plateau minimum does not count as a usable queue size, so it gives 0 where burst_plateau
  // gives its q_bytes.
  EXPECT_EQ(fifo(5, "burst_plateau_min", "wired").usable_q_bytes(), 0);
  EXPECT_EQ(fifo(5, "burst_plateau", "wired").usable_q_bytes(), 5);
  EXPECT_EQ(router_fifo_text(RouterFifo{}), "");
  // Sizes are shown in units of 1024 bytes: 102400 is 100 KB and the band 51200 to 153600 is
  // 50-150 KB.
  RouterFifo t = fifo(102400, "burst_knee", "wired");
  t.band = {51200, 153600};
  t.q_delay_ms = 40;
  EXPECT_EQ(router_fifo_text(t), "router uplink FIFO: Q ~100 KB (band 50-150 KB, ~40.0 ms) via burst_knee");
}

TEST(StoreReadings, RouterFifoRebase) {
  RouterFifo f = fifo(100000, "burst_knee", "wired");
  f.q_delay_ms = 20;
  f.c_bps = 2500000;
  f.c_src = "ballpark";
  f.band = {95000, 105000};
  // The queue size shifts by the rate change times the delay: (3000000 - 2500000) * 0.020 s =
  // 10000. Both ends of the band move by the same 10000, so its width stays.
  ASSERT_TRUE(f.rebase(3000000, "measured"));
  EXPECT_EQ(f.q_bytes, 110000);
  EXPECT_EQ(f.band.lo, 105000);
  EXPECT_EQ(f.band.hi, 115000);
  EXPECT_EQ(f.c_src, "measured");
  EXPECT_FALSE(f.rebase(3500000, "measured"));  // measured does not replace measured
  RouterFifo g = fifo(100000, "burst_tail", "wired");
  g.q_delay_ms = 20;
  g.c_bps = 2500000;
  g.c_src = "slope";
  EXPECT_FALSE(g.rebase(3000000, "ballpark"));  // ballpark only lowers a slope rate
  // The lower rate is accepted: (2000000 - 2500000) * 0.020 s = -10000, which takes 100000 down to
  // 90000.
  EXPECT_TRUE(g.rebase(2000000, "ballpark"));
  EXPECT_EQ(g.q_bytes, 90000);
}

TEST(StoreReadings, TxCbsMerge) {
  TxCbs knee;
  knee.method = "knee_fit";
  knee.cbs_bytes = 60000;
  knee.peak_bps = 9e6;
  knee.peak_method = "ladder";
  knee.regime = "shaper-delay";
  // The stored knee is 60000. For queue_always the high end is an upper limit: 80000 agrees with
  // the knee and changes nothing, 50000 contradicts it and is adopted. For bound the low end is a
  // lower limit, so 40000 agrees and 70000 contradicts. timeline is adopted without any band, and
  // an empty method is not a reading.
  struct Row {
    const char* method;
    double lo, hi;
    bool adopted;
  } rows[] = {
      {"queue_always", 0, 80000, false}, {"queue_always", 0, 50000, true},
      {"bound", 40000, 0, false},        {"bound", 70000, 0, true},
      {"timeline", 0, 0, true},          {"", 0, 0, false},
  };
  for (const Row& r : rows) {
    // Each row starts from a fresh copy of the knee, so an adopted candidate does not affect the
    // next row.
    TxCbs s = knee;
    TxCbs c;
    c.method = r.method;
    c.band = {r.lo, r.hi};
    s.merge(c);
    EXPECT_EQ(s.method == r.method, r.adopted) << r.method << " " << r.lo << " " << r.hi;
    if (r.adopted) {  // the candidate had no peak: the stored one stays
      EXPECT_EQ(s.peak_bps, 9e6);
      EXPECT_EQ(s.regime, "shaper-delay");
    }
  }
}

}  // namespace
}  // namespace lineest
