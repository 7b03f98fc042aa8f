// The commit state machine of one direction: one row per case with the verdict
// word and the bracketed text it produces. Rates in MB/s (1e6 bytes/s); texts
// print Mbit/s (x 8).
#include "lineest/analysis/rate_compare.h"
#include "lineest/decisions/commit.h"

#include <gtest/gtest.h>

#include <cmath>

namespace lineest {
namespace {

constexpr double MB = 1e6;
// Passed to every commit so that a test can tell a new stamp from the "old" one that line_at sets.
constexpr const char* kStamp = "2026-12-14 09:00:00";

// Builds a committed line whose time, confidence and stamp differ from what the readings bring, so
// that a field left alone can be told from one that was rewritten.
CommittedLine line_at(double value) {
  CommittedLine l;
  l.set = true;
  l.value = value;
  l.t = 1000;
  l.confidence = 0.6;
  l.stamp = "old";
  return l;
}

// The rows fill this by position, so the order of the fields is part of every table below;
// inserting one in the middle would shift values silently between the flags. A mark of 0 means
// there is no fresh high-water mark, and the three flags default to off.
struct Reading {
  double value;
  double confidence;
  CommitSource source;
  double now;
  double hwm = 0;
  bool corroborated = false;
  bool supersede_weak = false;
  bool track_small_drop = false;
};

// Spreads a Reading over the arguments of apply_line_commit. The line and the history are changed
// in place, so offering twice with the same pair plays two successive readings.
CommitVerdict offer(CommittedLine& l, CandidateHistory& h, const Reading& r) {
  return apply_line_commit(l, h, r.value, r.confidence, r.source, r.now, r.hwm, r.corroborated, r.supersede_weak,
                           r.track_small_drop, kStamp);
}

// Each row gets a new line and an empty history, so a hold on a low reading here means that one
// reading alone was not enough; the next test supplies the second.
TEST(ApplyLineCommit, SingleReadings) {
  struct Row {
    const char* why;
    bool set;
    double committed;
    Reading r;
    CommitVerdict want;
    double value_after;
    const char* text;
  };
  // Against a committed 50, a reading from 42.5 (0.85 x) up to 50 only refreshes, one above 50 up
  // to 57.5 (1.15 x) commits without help, and a higher one needs corroboration or a ballpark line
  // to supersede. With tracking the refresh also moves the value down, but not under the mark: 43
  // with a mark of 45 leaves 45. Below the band, a single reading steps down only if it is
  // measured with high confidence and no mark blocks it, or if it supersedes a ballpark line.
  const Row rows[] = {
      {"first reading commits", false, 0, {50 * MB, 0.5, CommitSource::passive, 2000}, CommitVerdict::up, 50 * MB,
       "[committed]"},
      {"exactly 1.15 x uncorroborated commits", true, 50 * MB, {57.5 * MB, 0.5, CommitSource::passive, 2000},
       CommitVerdict::up, 57.5 * MB, "[committed]"},
      {"57.6 uncorroborated holds", true, 50 * MB, {57.6 * MB, 0.5, CommitSource::passive, 2000}, CommitVerdict::hold,
       50 * MB, "[held (400 Mbit/s stands)]"},
      {"a corroborated big raise commits", true, 50 * MB, {90 * MB, 0.5, CommitSource::passive, 2000, 0, true},
       CommitVerdict::up, 90 * MB, "[committed]"},
      {"a clean reading supersedes a ballpark line", true, 50 * MB,
       {90 * MB, 0.5, CommitSource::passive, 2000, 0, false, true}, CommitVerdict::up, 90 * MB, "[committed]"},
      {"equal reading re-confirms", true, 50 * MB, {50 * MB, 0.5, CommitSource::passive, 2000},
       CommitVerdict::refresh, 50 * MB, "[re-confirmed (400 Mbit/s)]"},
      {"86 % holds the value (no tracking)", true, 50 * MB, {43 * MB, 0.5, CommitSource::passive, 2000},
       CommitVerdict::refresh, 50 * MB, "[re-confirmed (400 Mbit/s)]"},
      {"exactly 85 % is still the band", true, 50 * MB, {42.5 * MB, 0.5, CommitSource::passive, 2000},
       CommitVerdict::refresh, 50 * MB, "[re-confirmed (400 Mbit/s)]"},
      {"86 % with tracking follows down", true, 50 * MB, {43 * MB, 0.5, CommitSource::measured, 2000, 0, false, false, true},
       CommitVerdict::refresh, 43 * MB, "[re-confirmed (344 Mbit/s)]"},
      {"tracking stops at the fresh mark", true, 50 * MB,
       {43 * MB, 0.5, CommitSource::measured, 2000, 45 * MB, false, false, true}, CommitVerdict::refresh, 45 * MB,
       "[re-confirmed (360 Mbit/s)]"},
      {"measured 20 at 0.9 steps down at once", true, 50 * MB, {20 * MB, 0.9, CommitSource::measured, 2000},
       CommitVerdict::down, 20 * MB, "[STEP-DOWN (line dropped)]"},
      {"measured 20 with a fresh mark of 40 holds first", true, 50 * MB,
       {20 * MB, 0.9, CommitSource::measured, 2000, 40 * MB}, CommitVerdict::hold, 50 * MB,
       "[held (400 Mbit/s stands)]"},
      {"saturated 20 at 0.85 needs a second", true, 50 * MB, {20 * MB, 0.85, CommitSource::saturated, 2000},
       CommitVerdict::hold, 50 * MB, "[held (400 Mbit/s stands)]"},
      {"passive half at 0.9 holds", true, 50 * MB, {25 * MB, 0.9, CommitSource::passive, 2000}, CommitVerdict::hold,
       50 * MB, "[held (400 Mbit/s stands)]"},
      {"measured at 0.79 holds", true, 50 * MB, {20 * MB, 0.79, CommitSource::measured, 2000}, CommitVerdict::hold,
       50 * MB, "[held (400 Mbit/s stands)]"},
      {"clean drop against a ballpark line", true, 50 * MB,
       {20 * MB, 0.45, CommitSource::passive, 2000, 0, false, true}, CommitVerdict::down, 20 * MB,
       "[STEP-DOWN (line dropped)]"},
      {"confidence 0.35 holds", true, 50 * MB, {60 * MB, 0.35, CommitSource::measured, 2000, 0, true},
       CommitVerdict::hold, 50 * MB, "[held (400 Mbit/s stands)]"},
      {"zero reading holds", false, 0, {0, 0.9, CommitSource::measured, 2000}, CommitVerdict::hold, 0, "[no commit]"},
      {"NaN reading holds", false, 0, {NAN, 0.9, CommitSource::measured, 2000}, CommitVerdict::hold, 0, "[no commit]"},
  };
  for (const auto& row : rows) {
    // The text function takes both directions and an index, so the line under test sits in slot 0
    // and the other stays unset.
    std::array<CommittedLine, 2> lines;
    if (row.set) lines[0] = line_at(row.committed);
    CandidateHistory h;
    const CommitVerdict v = offer(lines[0], h, row.r);
    EXPECT_EQ(v, row.want) << row.why;
    EXPECT_DOUBLE_EQ(lines[0].value, row.value_after) << row.why;
    // No raise was held earlier, so the text must come without a "supersedes HELD" part.
    double held = 0;
    EXPECT_EQ(commit_verdict_text(v, lines, 0, held), row.text) << row.why;
  }
}

TEST(ApplyLineCommit, StepDownNeedsAgreeingReadingsWithin1800s) {
  struct Row {
    const char* why;
    CommitSource source;
    double conf;
    double hwm;
    double second_at;
    double second_value;
    CommitVerdict want_second;
  };
  // The first reading is always 20 at time 2000. A second at 3700 is 1700 s later and counts; one
  // at 3801 is 1801 s later, so the first has expired and the pair is incomplete. 21 and 22 lie
  // within 15 % of 20, while 30 is 1.5 times as high and does not agree. The first row shows that
  // a second agreeing reading overrides the mark that stopped the first.
  const Row rows[] = {
      {"measured, mark blocks: second agreeing steps down", CommitSource::measured, 0.9, 40 * MB, 2500, 21 * MB,
       CommitVerdict::down},
      {"saturated: second agreeing within 1800 s", CommitSource::saturated, 0.85, 0, 3700, 22 * MB,
       CommitVerdict::down},
      {"saturated: second after 1800 s holds again", CommitSource::saturated, 0.85, 0, 3801, 20 * MB,
       CommitVerdict::hold},
      {"saturated: a disagreeing second holds", CommitSource::saturated, 0.85, 0, 2500, 30 * MB,
       CommitVerdict::hold},
  };
  for (const auto& r : rows) {
    CommittedLine l = line_at(50 * MB);
    CandidateHistory h;
    EXPECT_EQ(offer(l, h, {20 * MB, r.conf, r.source, 2000, r.hwm}), CommitVerdict::hold) << r.why;
    // The held reading must be remembered, or the second one would have nothing to agree with.
    EXPECT_EQ(h.size(), 1u) << r.why;
    const CommitVerdict v = offer(l, h, {r.second_value, r.conf, r.source, r.second_at, r.hwm});
    EXPECT_EQ(v, r.want_second) << r.why;
    // After a step-down the history is empty, so the next drop has to collect its own evidence,
    // and the line takes the second reading itself, not a mean of the two.
    if (v == CommitVerdict::down) {
      EXPECT_TRUE(h.empty()) << r.why;
      EXPECT_EQ(l.value, r.second_value) << r.why;
    }
  }
}

TEST(ApplyLineCommit, RefreshKeepsTheLargerConfidenceAndStampsTheTime) {
  CommittedLine l = line_at(50 * MB);
  CandidateHistory h;
  // 45 is 0.9 x the committed 50, inside the band: the value stays 50 and the larger confidence,
  // 0.6 over 0.45, is kept, but time and stamp move to this reading.
  EXPECT_EQ(offer(l, h, {45 * MB, 0.45, CommitSource::passive, 3000}), CommitVerdict::refresh);
  EXPECT_EQ(l.confidence, 0.6);
  EXPECT_EQ(l.t, 3000);
  EXPECT_EQ(l.stamp, kStamp);
  // Still judged against 50, since the refresh left the value alone: 55 is 1.1 x and commits
  // uncorroborated.
  EXPECT_EQ(offer(l, h, {55 * MB, 0.45, CommitSource::passive, 3100}), CommitVerdict::up);
  EXPECT_EQ(l.confidence, 0.45) << "a change replaces the confidence";
}

TEST(CommitVerdictText, HeldCandidate) {
  struct Row {
    const char* why;
    CommitVerdict verdict;
    double committed;
    double held;
    const char* text;
    double held_after;
  };
  // A raise or a step-down always resets the held candidate to 0, but the text names it only if it
  // agrees with the line now committed: 86 and 80 lie within 15 % of 84, whereas 84 is 1.68 times
  // 50. A refresh or a hold leaves it waiting. The texts print 84 MB/s as 672 Mbit/s.
  const Row rows[] = {
      {"agreeing held raise is superseded", CommitVerdict::up, 86 * MB, 84 * MB,
       "[committed; supersedes HELD 672 Mbit/s]", 0},
      {"a far held raise is cleared silently", CommitVerdict::up, 50 * MB, 84 * MB, "[committed]", 0},
      {"down clears it too", CommitVerdict::down, 80 * MB, 84 * MB,
       "[STEP-DOWN (line dropped); supersedes HELD 672 Mbit/s]", 0},
      {"refresh keeps it", CommitVerdict::refresh, 86 * MB, 84 * MB, "[re-confirmed (688 Mbit/s)]", 84 * MB},
      {"hold keeps it", CommitVerdict::hold, 86 * MB, 84 * MB, "[held (688 Mbit/s stands)]", 84 * MB},
  };
  for (const auto& r : rows) {
    // Uses slot 1 with slot 0 unset, so reading the wrong direction would yield "no commit" and
    // fail.
    std::array<CommittedLine, 2> lines{CommittedLine{}, line_at(r.committed)};
    // A copy, because the call clears the held value through its reference.
    double held = r.held;
    EXPECT_EQ(commit_verdict_text(r.verdict, lines, 1, held), r.text) << r.why;
    EXPECT_EQ(held, r.held_after) << r.why;
  }
  std::array<CommittedLine, 2> none{};
  // The name depends on the line as well as the verdict: with nothing committed, even a refresh
  // reads "no commit".
  EXPECT_EQ(commit_verdict_name(CommitVerdict::refresh, none, 0), "no commit");
  EXPECT_EQ(commit_verdict_from_string("refresh"), CommitVerdict::refresh);
  // An unknown word gives an empty result instead of some default verdict.
  EXPECT_FALSE(commit_verdict_from_string("maybe"));
}

TEST(RateCompare, DecimalBoundariesHold) {
  // 1.15 and 0.85 have no exact binary form, so a bare product could land a hair on the wrong side
  // of the boundary. The helpers must accept the exact decimal limit and still refuse 57,500,001,
  // which is one byte per second more.
  EXPECT_TRUE(at_most_times(57.5e6, 50e6, 1.15));
  EXPECT_FALSE(at_most_times(57.500001e6, 50e6, 1.15));
  EXPECT_TRUE(at_least_times(42.5e6, 50e6, 0.85));
  EXPECT_TRUE(below_times(42.49e6, 50e6, 0.85));
  EXPECT_TRUE(rates_agree(115, 100));
  EXPECT_FALSE(rates_agree(115.01, 100));
  // The raw ratio is 2.2, but 0.5 is lifted to 1 first, and 1.1 against 1 is within 15 %. This
  // keeps tiny rates from disagreeing over noise.
  EXPECT_TRUE(rates_agree(0.5, 1.1)) << "below 1 counts as 1";
  // A NaN must compare as false, so that it cannot pass for a raise.
  EXPECT_FALSE(above_times(NAN, 1, 1.15));
  EXPECT_EQ(format_mbit(0), "-");
  EXPECT_EQ(format_mbit(50e6), "400 Mbit/s");
}

}  // namespace
}  // namespace lineest
