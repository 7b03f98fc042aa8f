/*
 * Feeds recorded epochs back through a RealEstimator and compares the trace lines it writes with
 * those stored in the record. The fixture tests read JSON files from tests/fixtures. The later
 * tests build records in memory to check the JSON conversion, its refusals, and the file the
 * estimator writes while evaluating an epoch. Replays of a fixture run under a temporary
 * TEQO_CONFIG_DIR, so the result depends on the record and on earlier replays on the same
 * estimator, not on the machine's own stored lines.
 */
#include "lineest/estimator/epoch_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "lineest/core/config.h"
#include "lineest/estimator/epoch_evaluation.h"
#include "tests/support/meter_watched.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using testing_support::meter_watched;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// The prefix test keeps the rx_run_ series out, which has its own test below. Full paths are
// returned, so callers can match on the end of the path.
std::vector<std::string> fixture_files() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(std::string(TEQO_SOURCE_DIR) + "/tests/fixtures")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("epoch_", 0) == 0 && name.ends_with(".json")) out.push_back(e.path().string());
  }
  // Directory iteration has no defined order; sorting makes failures appear in the same order on
  // every machine.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(EpochFixtures, RecordedLabEpochsReplayToTheSameLinesEveryTime) {
  const auto files = fixture_files();
  ASSERT_GE(files.size(), 4u);  // download, upload, mixed, LAN-local
  for (const auto& f : files) {
    const auto record = read_epoch_record(f);
    ASSERT_TRUE(record.has_value()) << f;
    EXPECT_FALSE(record->made_by.empty()) << f;
    ASSERT_FALSE(record->expected_trace.empty()) << f;
    // The second pass gets a new directory and a new estimator, so a difference between the passes
    // means the replay depends on something outside the record.
    for (int run = 0; run < 2; ++run) {
      TempDir dir;
      ScopedEnv config_dir("TEQO_CONFIG_DIR", dir.path().c_str());
      RealEstimator est{Config{}, meter_watched()};  // the lab records predate the flag: watched
      EXPECT_EQ(replay_epoch_record(est, *record), record->expected_trace) << f << " run " << run;
    }
  }
}

// Looks at the stored text only and runs no estimator; that a replay really produces this text is
// checked by the test above. The last trace line is the one that carries the epoch's outcome.
TEST(EpochFixtures, EachKindEndsAsItShould) {
  for (const auto& f : fixture_files()) {
    const auto record = read_epoch_record(f);
    ASSERT_TRUE(record.has_value());
    const std::string& last = record->expected_trace.back();
    if (f.ends_with("epoch_lan_local.json")) {
      EXPECT_TRUE(last.ends_with("LAN-local (gateway WAN meter): epoch discarded, no commit")) << last;
    } else {
      // One epoch alone commits nothing on the counter tier: an onset needs two
      // agreeing idle-gated companions first.
      EXPECT_TRUE(last.ends_with("(not confident - abstaining)")) << last;
    }
    if (f.ends_with("epoch_download.json")) {
      // This record predates the loop's onset facts: its onset counts as not idle-gated.
      EXPECT_NE(last.find("rx onset: 40 Mbit/s (not idle-gated -> diagnostic)"), std::string::npos) << last;
    }
    // Here the direction is worked out again from the two polled series instead of being read from
    // the trace.
    if (f.ends_with("epoch_mixed.json")) {
      const auto rx = series_bytes(record->epoch.poll.rx);
      const auto tx = series_bytes(record->epoch.poll.tx);
      EXPECT_EQ(epoch_direction(rx, tx), EpochDirection::mixed);
    }
  }
}

// Runs of lab downloads (rx_run_<down Mbit/s>_<n>.json), replayed in order on one
// estimator: each epoch writes its recorded lines; the first download already
// commits the line (the ranker's confident pick), the later ones re-confirm it.
TEST(EpochFixtures, LabDownloadsCommitTheLineTheyRanOn) {
  // Keyed by the file name up to its last underscore: rx_run_40_2.json goes under rx_run_40,
  // together with the other downloads at that rate.
  std::map<std::string, std::vector<std::string>> runs;
  for (const auto& e : std::filesystem::directory_iterator(std::string(TEQO_SOURCE_DIR) + "/tests/fixtures")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("rx_run_", 0) == 0 && name.ends_with(".json"))
      runs[name.substr(0, name.rfind('_'))].push_back(e.path().string());
  }
  ASSERT_FALSE(runs.empty());
  for (auto& [run, files] : runs) {
    // The order is by text, so the run numbers need the same number of digits: _10 would be
    // replayed before _2.
    std::sort(files.begin(), files.end());
    // The rate in the key is in Mbit/s, and 1 Mbit/s is 125000 bytes/s: rx_run_40 gives 5,000,000.
    const double shaped_Bps = std::stod(run.substr(std::string("rx_run_").size())) * 125000;
    TempDir dir;
    ScopedEnv config_dir("TEQO_CONFIG_DIR", dir.path().c_str());
    // One estimator serves the whole run, because the later recorded traces depend on the line
    // committed by the earlier downloads. Creating it inside the file loop would break their
    // comparison.
    RealEstimator est{Config{}, meter_watched()};  // the lab records predate the flag: watched
    for (const auto& f : files) {
      const auto record = read_epoch_record(f);
      ASSERT_TRUE(record.has_value()) << f;
      EXPECT_FALSE(record->made_by.empty()) << f;
      EXPECT_EQ(replay_epoch_record(est, *record), record->expected_trace) << f;
      EXPECT_TRUE(est.committed_line(0).set) << f << ": committed from the first download on";
    }
    const CommittedLine rx = est.committed_line(0);
    ASSERT_TRUE(rx.set) << run;
    // The counters count frames: the committed value is the shaped rate within 3 %.
    EXPECT_NEAR(rx.value, shaped_Bps, 0.03 * shaped_Bps) << run;
    // Published in the sample the evaluation ended with (kbit/s), and kept in the store.
    EXPECT_DOUBLE_EQ(est.live_sample().max_rx, rx.value * 8 / 1000) << run;
    EXPECT_FALSE(est.live_sample().max_rx_ballpark);
    // Despite its name, bps holds bytes per second here, the same unit as the committed value.
    EXPECT_DOUBLE_EQ(RealEstimator::current_seat_record(est.line_store()).rx_committed.bps, rx.value);
    const auto first = read_epoch_record(files.front())->expected_trace;
    // The next check indexes size() - 2, which is unsigned and would wrap around on a shorter
    // trace.
    ASSERT_GE(first.size(), 2u);
    EXPECT_NE(first[first.size() - 2].find("rx confident: "), std::string::npos) << first[first.size() - 2];
    EXPECT_EQ(first.back().rfind("  LINE SPEED  rx: ", 0), 0u) << first.back();
  }
}

TEST(EpochRecordJson, RoundTripAndRejects) {
  EpochRecord r;
  r.made_by = "test";
  r.note = "burst on #3 (rx/download)";
  // The four vectors are parallel, with one entry per poll, and must keep equal lengths for the
  // record to be read back.
  r.epoch.poll.rx.t_us = {1000, 2000};
  r.epoch.poll.rx.octets = {1500, 3000};
  r.epoch.poll.rx.pkts = {1, 2};
  r.epoch.poll.rx.late = {0, 1};
  r.epoch.poll.median_gap_us = 1000;
  r.epoch.poll.period_us = 1000;
  r.timing.flag = true;
  r.timing.end_ms = 42;
  r.timing.start_qpc = 7'000'000;
  r.timing.trigger_Bps = 1e6;
  r.timing.backlog_drain_slowest_Bps = 625000;
  r.args.target = "198.19.1.2";
  r.wan_meter_lan_local = false;
  // Four numbers per read, the last two being the rx and tx totals. 5,000,000,000 is above the
  // 32-bit limit of 4,294,967,295, so a total narrowed on the way would show up below.
  r.wan_reads = {{1000, 1020, 5'000'000'000ull, 60}, {2000, 2031, 5'000'001'500ull, 90}};
  const auto back = epoch_record_from_json(epoch_record_to_json(r));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->note, r.note);
  EXPECT_EQ(back->epoch.poll.rx.octets, r.epoch.poll.rx.octets);
  EXPECT_EQ(back->epoch.poll.rx.late, r.epoch.poll.rx.late);
  EXPECT_EQ(back->timing.end_ms, 42);
  EXPECT_EQ(back->timing.start_qpc, 7'000'000);
  EXPECT_EQ(back->timing.backlog_drain_slowest_Bps, 625000);
  EXPECT_EQ(back->args.target, "198.19.1.2");
  // Compared as an optional, so a false that came back as unset would fail too.
  EXPECT_EQ(back->wan_meter_lan_local, std::optional<bool>(false));
  ASSERT_EQ(back->wan_reads.size(), 2u);
  EXPECT_EQ(back->wan_reads[1].done_ms, 2031);
  EXPECT_EQ(back->wan_reads[1].total_rx, 5'000'001'500ull);
  EXPECT_EQ(back->wan_reads[1].total_tx, 90u);

  auto doc = epoch_record_to_json(r);
  // octets now has one entry while t_us, pkts and late still have two.
  doc["epoch"]["rx"]["octets"] = {1500};  // unequal series lengths
  EXPECT_FALSE(epoch_record_from_json(doc).has_value());
  // The document is rebuilt before each change, so a refusal has only one possible cause.
  doc = epoch_record_to_json(r);
  doc["version"] = 99;
  EXPECT_FALSE(epoch_record_from_json(doc).has_value());
  doc = epoch_record_to_json(r);
  doc.erase("timing");
  EXPECT_FALSE(epoch_record_from_json(doc).has_value());
  // Valid JSON that is not an object gives an empty result, not an exception.
  EXPECT_FALSE(epoch_record_from_json(nlohmann::json("text")).has_value());
  // Integer members refuse floats and numbers outside their type (converting
  // them is undefined behaviour); in-range integers still read.
  struct Case {
    const char* name;
    // Keys from the document's root down to the member that value replaces.
    std::vector<const char*> path;
    nlohmann::json value;
    bool ok;
  };
  // The limits follow the member types: 255 is the largest late flag and 300 is refused, while
  // 18446744073709551615 is 2^64 - 1, above the signed maximum of 9223372036854775807. A negative
  // time stamp is accepted because t_us is signed.
  const std::vector<Case> cases = {
      {"a time stamp of 1.3e90", {"epoch", "rx", "t_us"}, {1.3e90, 2000}, false},
      {"a fractional octet count", {"epoch", "rx", "octets"}, {1500.5, 3000}, false},
      {"a late flag beyond a byte", {"epoch", "rx", "late"}, {0, 300}, false},
      {"an end time beyond 64-bit signed", {"timing", "end_ms"}, 18446744073709551615ull, false},
      {"an interface index of 1e20", {"args", "ifindex"}, 1e20, false},
      {"a timer kind of -1e30", {"epoch", "timer"}, -1e30, false},
      {"a negative time stamp in range", {"epoch", "rx", "t_us"}, {-5, 2000}, true},
      {"the largest late flag", {"epoch", "rx", "late"}, {255, 0}, true},
      {"a WAN read of three numbers", {"wan_reads"}, {{1000, 1020, 5}}, false},
      {"a WAN total below zero", {"wan_reads"}, {{1000, 1020, -5, 6}}, false},
  };
  for (const auto& c : cases) {
    doc = epoch_record_to_json(r);
    nlohmann::json* at = &doc;
    // The non-const operator[] adds a key that does not exist, so a misspelled path would leave
    // the real member unchanged and test nothing.
    for (const char* key : c.path) at = &(*at)[key];
    *at = c.value;
    EXPECT_EQ(epoch_record_from_json(doc).has_value(), c.ok) << c.name;
  }
  TempDir dir;
  EXPECT_FALSE(read_epoch_record(dir.file("missing.json")).has_value());
}

TEST(EpochRecordJson, EstimatorRecordsEachEvaluatedEpochWhenAsked) {
  TempDir out;
  ScopedEnv record_dir(kEpochRecordDirEnv, out.path().c_str());
  RealEstimator est{Config{}};
  est.epoch_state().measurability_traced = true;
  CapturedEpoch epoch;
  epoch.poll.rx.t_us = {1000};
  epoch.poll.rx.octets = {900};
  epoch.poll.rx.pkts = {1};
  epoch.poll.rx.late = {0};
  EpochTiming timing;
  // The end time names the file: 1234 is written as epoch_1234.json.
  timing.end_ms = 1234;
  MainLoopArgs args;
  double last_active = 0;
  // The note set before the evaluation is the one stored in the record.
  est.note("burst on #7 (rx/download)");
  est.evaluate_epoch(epoch, args, false, &last_active, timing);
  const auto record = read_epoch_record(out.file("epoch_1234.json"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->note, "burst on #7 (rx/download)");
  EXPECT_TRUE(record->timing.flag);  // replays use the capture's clock
  EXPECT_EQ(record->epoch.poll.rx.octets, std::vector<std::int64_t>{900});
  // Only a bracketed clock time is cut off; other bracketed text belongs to the line and stays.
  EXPECT_EQ(unstamped_trace_line("[12:00:00] text"), "text");
  EXPECT_EQ(unstamped_trace_line("[x] text"), "[x] text");
}

// The path watch is not recorded, its verdict is: a recorded epoch whose
// transfer was disturbed replays to the same discard, and an older record
// without the field replays as whole.
TEST(EpochRecordJson, ADisturbedEpochReplaysItsDiscard) {
  TempDir out;
  ScopedEnv record_dir(kEpochRecordDirEnv, out.path().c_str());
  RealEstimator est{Config{}};
  CapturedEpoch epoch;
  epoch.tx = true;
  epoch.poll.tx.t_us = {1000, 2000};
  epoch.poll.tx.octets = {9000, 9000};
  epoch.poll.tx.pkts = {6, 6};
  epoch.poll.tx.late = {0, 0};
  EpochTiming timing;
  timing.end_ms = 4321;
  // A non-empty reason makes the evaluation return false, and it is quoted in the discard line.
  timing.cut_by = "the upload's connection went unanswered for 2.3 s (the path stopped answering)";
  MainLoopArgs args;
  double last_active = 0;
  est.note("burst on #7 (tx/upload)");
  EXPECT_FALSE(est.evaluate_epoch(epoch, args, false, &last_active, timing));
  // The note, an em dash written as its UTF-8 bytes, then the reason from cut_by.
  const std::string discard = "burst on #7 (tx/upload)  \xE2\x80\x94  epoch discarded, no reading: the upload's "
                              "connection went unanswered for 2.3 s (the path stopped answering)";
  const auto record = read_epoch_record(out.file("epoch_4321.json"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->timing.cut_by, timing.cut_by);
  TempDir config;
  ScopedEnv config_dir("TEQO_CONFIG_DIR", config.path().c_str());
  ScopedEnv no_records(kEpochRecordDirEnv, "");
  // A second estimator that never got the note or the timing directly, so the discard line can
  // come only from the record. The comparison also shows that it is the single line written.
  RealEstimator again{Config{}};
  EXPECT_EQ(replay_epoch_record(again, *record), std::vector<std::string>{discard});
  auto doc = epoch_record_to_json(*record);
  // This member is optional and reads as empty when absent, unlike the whole timing object,
  // without which a record is refused.
  doc["timing"].erase("cut_by");
  EXPECT_EQ(epoch_record_from_json(doc)->timing.cut_by, "");
}

}  // namespace
}  // namespace lineest
