#include "lineest/usage/usage_recorder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "lineest/base/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

constexpr std::int64_t kS = 1000000;

struct Rig {
  ManualClock clock;
  testing_support::TempDir dir;
  std::string text;
  UsageRecorder rec{&clock};
  UsageRecorder::ArmSettings settings() {
    UsageRecorder::ArmSettings s;
    s.capture_thread = false;
    s.outbox_dir = dir.path() + "/outbox";
    s.install_id = "0123abcdef";
    s.text_mirror = &text;
    s.pre_s = 10;
    s.post_s = 5;
    s.program_name_fn = [](std::uint32_t pid) { return "prog" + std::to_string(pid); };
    s.local_addresses_fn = [] {
      LocalAddrSet set;
      set.addresses = {*parse_ip_literal("192.0.2.10")};
      return set;
    };
    return s;
  }
  std::vector<std::string> body_lines() const {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
      const auto nl = text.find('\n', at);
      const std::string line = text.substr(at, nl - at);
      if (line[0] != '@' && line[0] != '#') out.push_back(line);
      at = nl + 1;
    }
    return out;
  }
};

TEST(UsageRecorder, ActivityEpisodeWithPrerollEndsWhenQuiet) {
  Rig r;
  r.rec.set_snapshot_provider([](const UsageRecorder::AddressMapper& map) {
    return nlohmann::json{{"live", {{"gateway", map("192.168.1.1")}, {"again", map("192.0.2.10")}}},
                          {"sys", {{"app", "x"}}},
                          {"Bad", 1}};
  });
  const std::int64_t t0 = 100 * kS;
  ASSERT_TRUE(r.rec.arm(r.settings(), t0, 0));
  EXPECT_FALSE(r.rec.arm(r.settings(), t0, 0));  // already active
  r.rec.record_totals(t0 + 1 * kS, 10, 20);       // falls out of the 10 s pre-roll
  r.rec.record_totals(t0 + 15 * kS, 30, 40);      // kept in the pre-roll
  r.rec.record_activity(t0 + 20 * kS, 1);         // episode starts
  r.rec.record_tcp_flow(t0 + 21 * kS, 0, 9, "192.0.2.10:5000", "203.0.113.9:443", "wan", 77);
  r.rec.record_counters(t0 + 22 * kS, 1000, 1, 0, 0);
  r.rec.record_activity(t0 + 23 * kS, 0);         // quiet from here: ends at +28 s
  r.rec.record_flow_end(t0 + 24 * kS, 0, 9);
  r.rec.record_counters(t0 + 29 * kS, 5, 1, 0, 0);  // after the quiet end: not written
  EXPECT_FALSE(r.rec.drain_lanes(t0 + 30 * kS));    // only events 3 s old are processed
  EXPECT_TRUE(r.rec.drain_lanes(t0 + 33 * kS));
  EXPECT_FALSE(r.rec.active);

  const DumpResult res = r.rec.last_result();
  EXPECT_TRUE(res.written);
  EXPECT_EQ(res.trigger, "episode");
  EXPECT_EQ(res.end_reason, "quiet");
  EXPECT_EQ(res.records, 6u);
  const std::vector<std::string> expected = {
      "n 0 30 40",
      "m 5000000 episode_start {\"pre_us\":5000000,\"trigger\":\"episode\"}",
      "f 1000000 1 tcp 10.0.0.1:5000 203.0.113.9:443 wan 77 prog77",
      "c 1000000 1000 1 0 0",
      "x 2000000 1",
      "m 4000000 episode_end {\"dur_us\":8000000,\"reason\":\"quiet\"}",
  };
  EXPECT_EQ(r.body_lines(), expected);
  // Header: the snapshot's sys member overrides, its mapper shares the flow numbering,
  // and an invalid record name is left out.
  EXPECT_NE(r.text.find("\"app\":\"x\""), std::string::npos);
  EXPECT_NE(r.text.find("@live {\"again\":\"10.0.0.1\",\"gateway\":\"10.0.0.2\"}"), std::string::npos);
  EXPECT_EQ(r.text.find("Bad"), std::string::npos);
  EXPECT_EQ(r.text.rfind("#tqlx 1\n@sys ", 0), 0u);
  const std::string name = std::filesystem::path(res.path).filename().string();
  EXPECT_EQ(name.rfind("tqlx_0123abcd_", 0), 0u) << name;
  EXPECT_TRUE(name.ends_with("_v0.9b2112f1.tqlx.gz")) << name;
  EXPECT_EQ(static_cast<std::uint64_t>(std::filesystem::file_size(res.path)), res.bytes);
}

TEST(UsageRecorder, ManualRunIgnoresActivityAndNamesClashes) {
  Rig r;
  auto s = r.settings();
  s.install_id = "abc";  // too short for the file name
  const std::int64_t t0 = 50 * kS;
  ASSERT_TRUE(r.rec.arm(s, t0, 4));
  r.rec.record_activity(t0 + 1 * kS, 1);
  r.rec.record_activity(t0 + 2 * kS, 0);
  r.rec.record_rtt(t0 + 3 * kS, 12.3456, false);
  EXPECT_TRUE(r.rec.drain_lanes(t0 + 7 * kS));
  const DumpResult first = r.rec.last_result();
  EXPECT_EQ(first.end_reason, "manual");
  EXPECT_EQ(r.body_lines().back(), "m 1000000 episode_end {\"dur_us\":4000000,\"reason\":\"manual\"}");
  EXPECT_EQ(r.body_lines()[1], "p 3000000 12346 0");
  EXPECT_NE(first.path.find("/tqlx_00000000_"), std::string::npos);
  // Same second, same name: the second dump gets "_2".
  ASSERT_TRUE(r.rec.arm(s, t0 + 10 * kS, 1));
  EXPECT_TRUE(r.rec.drain_lanes(t0 + 15 * kS));
  const DumpResult second = r.rec.last_result();
  EXPECT_TRUE(second.written);
  EXPECT_TRUE(second.path.ends_with("_v0.9b2112f1_2.tqlx.gz")) << second.path;
}

TEST(UsageRecorder, SizeCapsTruncateAndOversizeIsNotWritten) {
  Rig r;
  auto s = r.settings();
  s.max_bytes = 0;  // no room at all: the first event truncates, the file is still written
  const std::int64_t t0 = 10 * kS;
  ASSERT_TRUE(r.rec.arm(s, t0, 60));
  r.rec.record_totals(t0 + kS, 1, 2);
  EXPECT_TRUE(r.rec.drain_lanes(t0 + 5 * kS));
  DumpResult res = r.rec.last_result();
  EXPECT_TRUE(res.truncated);
  EXPECT_EQ(res.end_reason, "truncated");
  EXPECT_TRUE(res.written);

  s.max_bytes = 100;  // caps of a few bytes: truncated, and then too large to keep
  ASSERT_TRUE(r.rec.arm(s, t0 + 100 * kS, 60));
  r.rec.record_totals(t0 + 101 * kS, 1, 2);
  EXPECT_TRUE(r.rec.drain_lanes(t0 + 105 * kS));
  res = r.rec.last_result();
  EXPECT_FALSE(res.written);
  EXPECT_EQ(res.error, "oversize");
}

TEST(UsageRecorder, FeedsOutsideAnArmAreDroppedAndCountedOnlyAsBefore) {
  Rig r;
  r.rec.record_totals(1, 1, 1);  // not armed: dropped, never reported in a dump
  ASSERT_TRUE(r.rec.arm(r.settings(), 10 * kS, 1));
  EXPECT_TRUE(r.rec.drain_lanes(15 * kS));
  EXPECT_NE(r.text.find("\"drops\":{\"est\":0,\"etw\":0,\"flow\":0,\"preroll\":0}"), std::string::npos);
}

TEST(UsageRecorderNames, BuildTagAndStamp) {
  EXPECT_EQ(dump_build_tag("0.9", 2112, 1), "v0.9b2112f1");
  EXPECT_EQ(dump_build_tag("1..2", 5, 1), "b5f1");
  EXPECT_EQ(dump_build_tag(".9", 5, 1), "b5f1");
  EXPECT_EQ(utc_stamp(0), "19700101T000000Z");
}

}  // namespace
}  // namespace lineest
