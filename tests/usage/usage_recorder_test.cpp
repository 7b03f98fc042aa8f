#include "lineest/usage/usage_recorder.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <array>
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

// A snapshot that throws (a file, a walk of outside data) once ended the whole
// program from the recorder's thread: the dump is written without it and the
// failure is traced.
TEST(UsageRecorder, FailedSnapshotIsTracedAndTheDumpStillWritten) {
  Rig r;
  std::vector<std::string> traced;
  r.rec.set_trace([&](const std::string& line) { traced.push_back(line); });
  r.rec.set_snapshot_provider([](const UsageRecorder::AddressMapper&) -> nlohmann::json {
    throw std::runtime_error("snapshot exploded");
  });
  const std::int64_t t0 = 50 * kS;
  ASSERT_TRUE(r.rec.arm(r.settings(), t0, 2));
  EXPECT_TRUE(r.rec.drain_lanes(t0 + 5 * kS));
  EXPECT_TRUE(r.rec.last_result().written);
  EXPECT_EQ(traced, (std::vector<std::string>{"usage recorder: snapshot failed: snapshot exploded"}));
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

// The capture's feeds through a manual run: sequence values become byte
// deltas per flow, flows are announced once per dump (again after an end or a
// class change), and ends or classes of unknown flows write nothing.
TEST(UsageRecorder, PerFlowFeedsBecomeFlowAndByteRecords) {
  Rig r;
  const std::int64_t t0 = 50 * kS;
  const std::int64_t ms = 1000;
  ASSERT_TRUE(r.rec.arm(r.settings(), t0, 10));
  const std::array<std::uint8_t, 4> dns = {198, 51, 100, 7};
  const std::uint64_t ukey = flow_key_hash(1234, 53, false, dns.data());
  r.rec.record_tcp_flow(t0 + 1000 * ms, 0, 77, "192.0.2.10:40000", "203.0.113.5:443", "wan", 42);
  r.rec.record_etw_tcp(t0 + 1100 * ms, 77, 7, 1000, 5000, 5000);  // first values: baselines only
  r.rec.record_etw_tcp(t0 + 1200 * ms, 77, 7, 2460, 5000, 5100);
  r.rec.record_etw_tcp(t0 + 1300 * ms, 77, 1, 2000, 0, 0);  // backwards: nothing, baseline kept
  r.rec.record_etw_tcp(t0 + 1400 * ms, 77, 0, 9, 9, 9);     // no valid value: not even stored
  r.rec.record_etw_tcp(t0 + 2000 * ms, 78, 1, 4294967000u, 0, 0);  // a flow never announced
  r.rec.record_etw_tcp(t0 + 2100 * ms, 78, 1, 200, 0, 0);          // across 2^32
  r.rec.record_etw_udp(t0 + 3000 * ms, ukey, true, 60, 1, 1234, 5353, 53, false, dns.data());
  r.rec.record_udp_flow(t0 + 3100 * ms, 1, ukey, "lan");
  r.rec.record_udp_flow(t0 + 3200 * ms, 1, ukey, "lan");  // same class again
  r.rec.record_flow_end(t0 + 4000 * ms, 0, 77);
  r.rec.record_flow_end(t0 + 4100 * ms, 0, 99);  // never announced
  r.rec.record_etw_tcp(t0 + 4200 * ms, 77, 1, 9999, 0, 0);  // its baselines went with the end
  r.rec.record_etw_tcp(t0 + 4300 * ms, 77, 1, 10099, 0, 0);
  EXPECT_TRUE(r.rec.drain_lanes(t0 + 14 * kS));
  const std::vector<std::string> want = {
      "m 0 episode_start {\"pre_us\":0,\"trigger\":\"manual\"}",
      "f 1000000 1 tcp 10.0.0.1:40000 203.0.113.5:443 wan 42 prog42",
      "t 200000 1 1460 0 100",
      "t 900000 2 496 0 0",
      "f 900000 3 udp 0.0.0.0:5353 198.51.100.7:53 %2D 1234 prog1234",
      "u 0 3 s 60 1",
      "f 100000 3 udp 0.0.0.0:5353 198.51.100.7:53 lan 1234 prog1234",
      "x 900000 1",
      "f 300000 4 tcp 10.0.0.1:40000 203.0.113.5:443 wan 42 prog42",  // an ended key gets a new number
      "t 0 4 100 0 0",
      "m 5700000 episode_end {\"dur_us\":10000000,\"reason\":\"manual\"}",
  };
  EXPECT_EQ(r.body_lines(), want) << r.text;
  EXPECT_NE(r.text.find("\"tier\":\"etw\""), std::string::npos);
  EXPECT_EQ(r.text.find("192.0.2.10"), std::string::npos);
}

TEST(UsageRecorderNames, FlowKeyAndTicks) {
  const std::array<std::uint8_t, 4> addr = {198, 51, 100, 7};
  EXPECT_EQ(flow_key_hash(1234, 53, false, addr.data()), 0x25e95fd804939452ULL);  // FNV-1a worked by hand
  const std::array<std::uint8_t, 16> zeros{};
  EXPECT_EQ(flow_key_hash(1, 2, false, nullptr), flow_key_hash(1, 2, false, zeros.data()));
  EXPECT_EQ(flow_key_hash(1, 2, true, nullptr), flow_key_hash(1, 2, true, zeros.data()));
  EXPECT_NE(flow_key_hash(1, 2, true, nullptr), flow_key_hash(1, 2, false, nullptr));
  struct Case {
    std::int64_t ticks, hz, us;
  };
  for (const Case c : {Case{0, 1000000000, 0}, Case{10000000, 10000000, 1000000}, Case{1999, 1000000000, 1},
                       Case{-1999, 1000000000, -1}, Case{9007199254740993, 1000000000, 9007199254740}})
    EXPECT_EQ(ticks_to_us(c.ticks, c.hz), c.us) << c.ticks << "@" << c.hz;
}

TEST(UsageRecorderNames, BuildTagAndStamp) {
  EXPECT_EQ(dump_build_tag("0.9", 2112, 1), "v0.9b2112f1");
  EXPECT_EQ(dump_build_tag("1..2", 5, 1), "b5f1");
  EXPECT_EQ(dump_build_tag(".9", 5, 1), "b5f1");
  EXPECT_EQ(utc_stamp(0), "19700101T000000Z");
}

}  // namespace
}  // namespace lineest
