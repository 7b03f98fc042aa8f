// The press log: folding of identical refusals, the 256-record window, the exact
// file form, and lenient reading of press_log.json.
#include "lineest/store/press_log.h"

#include <gtest/gtest.h>

#include <cmath>

#include "lineest/store/files.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using testing_support::TempDir;

// Two calls with the default arguments differ only in t_ms, so they count as the same refusal.
// Passing another dir or why is enough to make them distinct.
PressRecord refusal(std::int64_t t_ms, const char* dir = "rx", const char* why = "te unavailable") {
  PressRecord r;
  r.t_ms = t_ms;
  r.dir = dir;
  r.by = "button";
  r.out = "refused";
  r.why = why;
  r.seat = "aa|bb";
  return r;
}

TEST(PressLog, FiveIdenticalRefusalsAreOneRecord) {
  TempDir dir;
  PressLog log;
  log.set_path(dir.file("press_log.json"));
  // The presses carry t_ms 1000 to 1004. The folded record keeps 1000 as t_ms, moves t_last_ms on
  // to 1004 and counts the presses in n.
  for (int i = 0; i < 5; ++i) {
    PressRecord r = refusal(1000 + i);
    r.act = i == 0 ? "first" : "later";  // differs only in act / dur_ms: still folded
    r.dur_ms = i;
    r.line.kbit = 100.0 + i;
    log.append(r);
  }
  const auto recs = log.snapshot();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].n, 5);
  EXPECT_EQ(recs[0].t_ms, 1000);
  EXPECT_EQ(recs[0].t_last_ms, 1004);
  EXPECT_EQ(recs[0].act, "first");
  EXPECT_EQ(recs[0].line.kbit, 104.0);  // the line follows the latest press
  // The whole text is compared, so key order and number form are part of the file format:
  // nlohmann::json sorts keys by name and prints 104 as 104.0 because it is a double. The last
  // press had dur_ms 4, yet no dur_ms is written.
  EXPECT_EQ(read_file(dir.file("press_log.json")),
            R"({"recs":[{"act":"first","by":"button","dir":"rx","line":{"kbit":104.0,"tier":0},)"
            R"("n":5,"out":"refused","seat":"aa|bb","t_last_ms":1004,"t_ms":1000,"why":"te unavailable"}],"v":1})");
}

TEST(PressLog, OnlyTheNewestIdenticalRefusalFolds) {
  PressLog log;  // no path: memory only
  // Five appends must stay five records. The refusal at 3 equals the one at 1, but the committed
  // record lies between them. The one at 4 changes dir, and the one at 5 changes only why.
  log.append(refusal(1));
  PressRecord burst;
  burst.t_ms = 2;
  burst.dir = "rx";
  burst.by = "button";
  burst.out = "committed";
  log.append(burst);
  log.append(refusal(3));
  log.append(refusal(4, "tx"));
  log.append(refusal(5, "tx", "no headroom"));
  EXPECT_EQ(log.size(), 5u);
}

TEST(PressLog, KeepsTheNewest256) {
  TempDir dir;
  PressLog log;
  log.set_path(dir.file("p.json"));
  // One append more than the window holds: t_ms 0 is dropped, so the oldest record left is t_ms 1.
  for (int i = 0; i < 257; ++i) {
    PressRecord r;
    r.t_ms = i;
    r.out = "committed";
    log.append(r);
  }
  EXPECT_EQ(log.size(), 256u);
  EXPECT_EQ(log.snapshot().front().t_ms, 1);
  PressLog again;
  again.set_path(dir.file("p.json"));
  EXPECT_EQ(again.size(), 256u);

  // A file of 300 records loads as its last 256.
  nlohmann::json doc = {{"v", 1}, {"recs", nlohmann::json::array()}};
  // t_ms equals the index, so the first record left shows how many were dropped: 300 - 256 = 44.
  for (int i = 0; i < 300; ++i) doc["recs"].push_back({{"t_ms", i}});
  ASSERT_TRUE(write_file_atomic(dir.file("q.json"), doc.dump()));
  again.set_path(dir.file("q.json"));
  EXPECT_EQ(again.size(), 256u);
  EXPECT_EQ(again.snapshot().front().t_ms, 44);
}

TEST(PressLog, RecordForm) {
  PressRecord r;
  r.t_ms = 5;
  r.out = "committed";
  // by, dir and line are written even when empty or zero, while why, seat, n, after and ladder are
  // left out of this record.
  EXPECT_EQ(press_to_json(r).dump(), R"({"by":"","dir":"","line":{"kbit":0.0,"tier":0},"out":"committed","t_ms":5})");
  r.has_after = true;
  // The values are kbit, then tier, and has_after is set along with them. After a round trip
  // through JSON the flag must be true again.
  r.after = {950.5, 3};
  r.has_ladder = true;
  r.ladder.hop = "198.18.1.1";
  r.ladder.samples = 9;
  r.ladder.verdict = "knee";
  r.value_kbit = 1000;
  const nlohmann::json o = press_to_json(r);
  EXPECT_EQ(o["after"].dump(), R"({"kbit":950.5,"tier":3})");
  EXPECT_EQ(o["ladder"].dump(), R"({"dx_b":0.0,"hop":"198.18.1.1","onset_res_us":0.0,"rungs":0,"samples":9,"verdict":"knee"})");
  EXPECT_FALSE(o.contains("median_kbit"));

  // Numbers are read leniently: a float is rounded to an integer, a string falls back to the
  // default, n is raised to at least 1, and 1e30 is held at the int32 maximum instead of
  // overflowing.
  struct Row {
    const char* json;
    std::int64_t t_ms;
    std::int32_t n;
  } rows[] = {
      {R"({"t_ms": 1.5e12})", 1500000000000, 1},
      {R"({"t_ms": 2.5, "n": 0})", 2, 1},  // ties to even
      {R"({"t_ms": "x", "n": -3})", 0, 1},
      {R"({"n": 4.5})", 0, 4},
      {R"({"n": 1e30})", 0, 2147483647},
  };
  for (const Row& row : rows) {
    const PressRecord p = press_from_json(nlohmann::json::parse(row.json));
    EXPECT_EQ(p.t_ms, row.t_ms) << row.json;
    EXPECT_EQ(p.n, row.n) << row.json;
  }
  const PressRecord back = press_from_json(o);
  EXPECT_TRUE(back.has_after);
  EXPECT_EQ(back.ladder.samples, 9);
}

TEST(PressLog, BadFilesGiveAnEmptyLogThatTheNextAppendReplaces) {
  TempDir dir;
  for (const char* text : {"", "not json", "[1,2]", R"({"recs": 5})", R"({"recs": [1, "x", {"t_ms": 7}]})"}) {
    // A failed write is tolerated for the empty text only. That text comes first, so the log then
    // simply starts from an absent file.
    ASSERT_TRUE(write_file_atomic(dir.file("p.json"), text) || std::string(text).empty());
    PressLog log;
    log.set_path(dir.file("p.json"));
    // The limit is one because the last text has a single object among its three entries; the
    // number and the string cannot become records.
    EXPECT_LE(log.size(), 1u) << text;
  }
  // p.json still holds the last text of the loop, which has no "v". Finding v equal to 1
  // afterwards shows that the append rewrote the document.
  PressLog log;
  log.set_path(dir.file("p.json"));
  log.append(refusal(9));
  EXPECT_EQ(nlohmann::json::parse(read_file(dir.file("p.json")))["v"], 1);
}

TEST(PressLog, SnapshotDocumentTransformsSeats) {
  PressLog log;
  log.append(refusal(1));
  PressRecord no_seat;
  no_seat.out = "committed";
  log.append(no_seat);
  // Without a transform the seat text is blanked but its key stays, so a reader can still tell a
  // record that had a seat from one that had none.
  const auto plain = log.to_json({});
  EXPECT_EQ(plain["max"], 256u);
  EXPECT_EQ(plain["recs"][0]["seat"], "");
  EXPECT_FALSE(plain["recs"][1].contains("seat"));
  const auto hashed = log.to_json([](const std::string& s) { return "h(" + s + ")"; });
  EXPECT_EQ(hashed["recs"][0]["seat"], "h(aa|bb)");
}

TEST(PressLog, KbitOfAndWhyCodes) {
  struct Row {
    double in, out;
  } rows[] = {{125000, 1000.0}, {12345, 98.8}, {6.25, 0.1}, {6.0, 0.0}, {0, 0}, {-5, 0},
              {std::nan(""), 0}, {INFINITY, 0}};
  for (const Row& r : rows) EXPECT_EQ(kbit_of(r.in), r.out) << r.in;
  EXPECT_EQ(press_why_code("no headroom"), "headroom");
  EXPECT_EQ(press_why_code("foreign traffic (observe-only)"), "busy");
  // Matching is case-sensitive, so a capital N is enough to turn "headroom" into "other".
  EXPECT_EQ(press_why_code("No headroom"), "other");
  EXPECT_EQ(press_why_code(""), "other");
}

}  // namespace
}  // namespace lineest
