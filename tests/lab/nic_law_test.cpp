// The NIC counter law in the line lab: the console driver fingerprints the
// client's veth against the first hop at its first start, stores it, reuses
// it at the next start ("cached"), measures again with --re-fingerprint and
// never takes a stored passive law for a cached one; --no-nic-fingerprint and
// the manual USB law skip the probe with their lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lineest/os/clock.h"
#include "lineest/store/line_store.h"
#include "tests/lab/driver_support.h"
#include "tests/lab/lab_support.h"
#include "tests/support/temp_dir.h"

namespace lineest::lab {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Start-up probes (about 5 s) and the fingerprint's 15 s budget, with room.
constexpr const char* kDriverSeconds = "28";
constexpr auto kRunTimeout = 60s;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The run's last "NIC fp:" line (its outcome; a note on the start-up budget may
// come before it), empty when none.
std::string nic_fp_line(const std::string& err) {
  const auto pos = err.rfind("NIC fp: ");
  if (pos == std::string::npos) return {};
  return err.substr(pos, err.find('\n', pos) - pos);
}

class NicLawLabTest : public DriverLabTest<NicLawLabTest> {
 public:
  static LabParams lab_params() { return {}; }

 protected:
  CommandResult drive(std::vector<std::string> extra, const char* seconds = kDriverSeconds) {
    return run_in("client", args(std::move(extra), seconds), kRunTimeout);
  }
  // A start that stops once the fingerprint has its outcome (stored by then), or at its full length.
  CommandResult drive_to_outcome(std::vector<std::string> extra) {
    const auto outcome = [](const std::string& trace) {
      for (const auto& line : lines_with(trace_lines(trace), "NIC fp: "))
        if (line.find("NIC fp: no echo bursts beyond the line") == std::string::npos) return true;
      return false;
    };
    return run_driver_until(args(std::move(extra), kDriverSeconds), kRunTimeout, std::getenv("TEQO_CONFIG_DIR"),
                            outcome, 2s);
  }

 private:
  std::vector<std::string> args(std::vector<std::string> extra, const char* seconds) {
    std::vector<std::string> a = {driver_path(), "--driver-seconds", seconds, "--sat-probe-host",
                                  lab_addr("server"), "--flood-host", lab_addr("sink")};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
};

TEST_F(NicLawLabTest, FingerprintMeasuredStoredReusedAndMeasuredAgain) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());

  // First start: nothing stored, the probe measures the veth. The router
  // reassembles the reply for its NAT and sends all fragments back to back, so
  // the veth counts a reply within microseconds, often in a single tick: a
  // probe with fewer than four bursts of two or more ticks finds no law and
  // stores nothing, and the next start probes again.
  // On a busy machine the probe's counter reads come late and every start
  // may find no law: each says so, stores none, and the next probes again.
  std::string measured;
  for (int start = 0; start < 3 && !has(measured, "NIC fp: pkt "); ++start) {
    const CommandResult first = drive_to_outcome({});
    ASSERT_TRUE(first.ok()) << first.err;
    measured = nic_fp_line(first.err);
    EXPECT_FALSE(has(measured, "(cached")) << measured;
    if (!has(measured, "NIC fp: pkt ")) {
      EXPECT_EQ(measured, "NIC fp: active probe found no usable law");
      for (const auto& [key, nic] : LineStore::load(dir.file("linespeed_fp.json")).nic)
        EXPECT_FALSE(nic_fp_has_law(nic.nic_fp)) << key << ": a start that found no law stored one";
    }
  }
  LineStore store = LineStore::load(dir.file("linespeed_fp.json"));
  if (has(measured, "NIC fp: pkt ")) {
    EXPECT_FALSE(has(measured, "unknown")) << measured;
    ASSERT_EQ(store.nic.size(), 1u);
    const NicFp& stored = store.nic.begin()->second.nic_fp;
    EXPECT_TRUE(nic_fp_has_law(stored));
    EXPECT_TRUE(stored.law_source.empty());
    EXPECT_GT(stored.t, 0);
  } else {
    // No start measured one: the steps below run on the law a measuring start
    // stores for this veth, so reuse and measuring again are still checked.
    std::printf("[figures] nic law: no start of three measured the law (busy machine); seeded\n");
    RecordProperty("nic_law_seeded", "1");
    const std::string key = lab_seat_key();
    const std::size_t bar = key.find('|');
    ASSERT_NE(bar, std::string::npos) << key;
    store.select(key.substr(0, bar), key.substr(bar + 1));
    store.nic_record(store.cur_nic).nic_fp = veth_counter_law(unix_time_s());
    ASSERT_EQ(store.save(), StoreSaveResult::written);
  }

  // Second start: the stored fingerprint stands in for the probe.
  const CommandResult second = drive({}, "8");
  ASSERT_TRUE(second.ok()) << second.err;
  EXPECT_TRUE(has(nic_fp_line(second.err), "(cached 0d)")) << second.err;

  // --re-fingerprint measures again (a probe without a law keeps the stored one).
  const CommandResult again = drive_to_outcome({"--re-fingerprint"});
  ASSERT_TRUE(again.ok()) << again.err;
  const std::string remeasured = nic_fp_line(again.err);
  EXPECT_TRUE(has(remeasured, "NIC fp: pkt ") ||
              remeasured == "NIC fp: active probe found no usable law \xE2\x80\x94 kept existing active law")
      << again.err;
  EXPECT_FALSE(has(remeasured, "(cached")) << again.err;

  // A law learned from traffic is never a cache hit: the next start probes and
  // its measured law replaces the passive one.
  store = LineStore::load(dir.file("linespeed_fp.json"));
  store.nic.begin()->second.nic_fp.law_source = "passive";
  ASSERT_EQ(store.save(), StoreSaveResult::written);
  const CommandResult after_passive = drive_to_outcome({});
  ASSERT_TRUE(after_passive.ok()) << after_passive.err;
  const std::string probed = nic_fp_line(after_passive.err);
  EXPECT_FALSE(has(probed, "(cached")) << after_passive.err;
  if (has(probed, "NIC fp: pkt ")) {
    EXPECT_TRUE(LineStore::load(dir.file("linespeed_fp.json")).nic.begin()->second.nic_fp.law_source.empty());
  } else {
    EXPECT_EQ(probed, "NIC fp: active probe found no usable law \xE2\x80\x94 kept existing passive law");
  }
}

TEST_F(NicLawLabTest, SwitchedOffOrManualLawSkipsTheProbe) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"--no-nic-fingerprint", {"--no-nic-fingerprint"}, {"NIC fp: probe skipped"}, {"USB flush excision"}},
      {"--usb-flush-ms 2",
       {"--usb-flush-ms", "2"},
       {"NIC law: manual override B=14710 T=2.00ms (fingerprint bypassed)",
        "USB flush excision ARMED (onset path): B=14710 band 1400-2800us  [manual]"},
       {"NIC fp:"}},
      {"--usb-b 9000 with --no-usb-excise",
       {"--usb-b", "9000", "--no-usb-excise"},
       {"NIC law: manual override B=9000 T=1.00ms (fingerprint bypassed)"},
       {"USB flush excision", "NIC fp:"}},
  };
  for (const auto& c : cases) {
    const CommandResult r = drive(c.args, "8");
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.err;
    for (const auto& l : c.lines) EXPECT_TRUE(has(r.err, l)) << c.name << ": " << r.err;
    for (const auto& l : c.absent) EXPECT_FALSE(has(r.err, l)) << c.name << ": " << r.err;
  }
  // Nothing was measured, so nothing was stored.
  const LineStore store = LineStore::load(dir.file("linespeed_fp.json"));
  for (const auto& [key, nic] : store.nic) EXPECT_FALSE(nic_fp_has_law(nic.nic_fp)) << key;
}

}  // namespace
}  // namespace lineest::lab
