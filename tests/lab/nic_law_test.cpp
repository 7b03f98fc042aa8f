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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lineest/os/clock.h"
#include "lineest/store/line_store.h"
#include "tests/lab/driver_support.h"
#include "tests/lab/host_load.h"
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

// The pass's step before the law probe: the probe ran between its line and the law's.
constexpr const char* kBeforeProbe = "minRTT (";
constexpr auto kTraceCheck = 300ms;  // run_driver_until looks at the trace four times a second
// Starts that may probe before a law must have been measured: on a quiet
// machine a probe counts too few bursts now and then (the router sends a
// reply's fragments back to back, often within one tick of the veth).
constexpr int kProbeStarts = 3;

// One start that probed: its run, its "NIC fp:" outcome and how busy the
// machine was while the probe ran.
struct ProbeStart {
  CommandResult run;
  std::string outcome;
  HostLoad load;
};

class NicLawLabTest : public DriverLabTest<NicLawLabTest> {
 public:
  static LabParams lab_params() { return {}; }

 protected:
  CommandResult drive(std::vector<std::string> extra, const char* seconds = kDriverSeconds) {
    return run_in("client", args(std::move(extra), seconds), kRunTimeout);
  }
  // A start that stops once the fingerprint has its outcome (stored by then),
  // or at its full length, with the machine's load over its probe.
  ProbeStart drive_to_outcome(std::vector<std::string> extra) {
    LoadLog load({kBeforeProbe});
    std::optional<std::chrono::steady_clock::time_point> outcome_at;
    const auto outcome = [&](const std::string& trace) {
      load.note(trace);
      for (const auto& line : lines_with(trace_lines(trace), "NIC fp: ")) {
        if (line.find("NIC fp: no echo bursts beyond the line") != std::string::npos) continue;
        if (!outcome_at) outcome_at = std::chrono::steady_clock::now();
        return true;
      }
      return false;
    };
    ProbeStart start;
    start.run = run_driver_until(args(std::move(extra), kDriverSeconds), kRunTimeout, std::getenv("TEQO_CONFIG_DIR"),
                                 outcome, 2s);
    start.outcome = nic_fp_line(start.run.err);
    const auto end = outcome_at.value_or(std::chrono::steady_clock::now());
    start.load = load.saw(kBeforeProbe) ? load.between(load.seen_at(kBeforeProbe) - kTraceCheck, end) : load.whole();
    return start;
  }
  // Up to kProbeStarts starts with `extra` until one measures a law. A start
  // that finds none passes only where the machine was busy while its probe
  // ran (this test's own reading): on a quiet machine a probe that never
  // finds a law fails here. `missed` checks each start that found none.
  ProbeStart probe_until_law(const char* step, const std::vector<std::string>& extra,
                             const std::function<void(const ProbeStart&)>& missed) {
    ProbeStart last;
    std::vector<std::string> quiet_misses;
    for (int n = 1; n <= kProbeStarts; ++n) {
      last = drive_to_outcome(extra);
      EXPECT_TRUE(last.run.ok()) << last.run.err;
      EXPECT_FALSE(has(last.outcome, "(cached")) << last.run.err;
      std::printf("[figures] nic law, %s, start %d: %s; while the probe ran: %s\n", step, n, last.outcome.c_str(),
                  last.load.text().c_str());
      if (has(last.outcome, "NIC fp: pkt ")) return last;
      missed(last);
      if (!last.load.busy()) quiet_misses.push_back("start " + std::to_string(n) + ": " + last.load.text());
    }
    if (quiet_misses.empty()) return last;  // busy all along: no start could be expected to find it
    std::string why;
    for (const auto& q : quiet_misses) why += "\n  " + q;
    ADD_FAILURE() << step << ": no start of " << kProbeStarts << " measured the law, and the machine was not busy "
                  << "while the probe ran in " << quiet_misses.size() << " of them (busy: CPUs idle under "
                  << kBusyIdleShare * 100 << " % or a task waiting for a CPU over " << kBusyWaitShare * 100
                  << " % of the time)" << why << "\nlast start:\n" << last.run.err;
    return last;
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

  // First start: nothing stored, the probe measures the veth. A start whose
  // probe finds no law says so, stores none, and the next start probes again.
  const ProbeStart first = probe_until_law("first start", {}, [&](const ProbeStart& s) {
    EXPECT_EQ(s.outcome, "NIC fp: active probe found no usable law");
    for (const auto& [key, nic] : LineStore::load(dir.file("linespeed_fp.json")).nic)
      EXPECT_FALSE(nic_fp_has_law(nic.nic_fp)) << key << ": a start that found no law stored one";
  });
  LineStore store = LineStore::load(dir.file("linespeed_fp.json"));
  if (has(first.outcome, "NIC fp: pkt ")) {
    EXPECT_FALSE(has(first.outcome, "unknown")) << first.outcome;
    ASSERT_EQ(store.nic.size(), 1u);
    const NicFp& stored = store.nic.begin()->second.nic_fp;
    EXPECT_TRUE(nic_fp_has_law(stored));
    EXPECT_TRUE(stored.law_source.empty());
    EXPECT_GT(stored.t, 0);
  } else {
    // No start measured one on a machine busy all along (or the test has
    // failed above): the steps below run on the law a measuring start stores
    // for this veth, so reuse and measuring again are still checked.
    std::printf("[figures] nic law: no start of %d measured the law; seeded\n", kProbeStarts);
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
  probe_until_law("--re-fingerprint", {"--re-fingerprint"}, [](const ProbeStart& s) {
    EXPECT_EQ(s.outcome, "NIC fp: active probe found no usable law \xE2\x80\x94 kept existing active law") << s.run.err;
  });

  // A law learned from traffic is never a cache hit: the next start probes and
  // its measured law replaces the passive one (a start without a law keeps it,
  // and the next probes again).
  store = LineStore::load(dir.file("linespeed_fp.json"));
  store.nic.begin()->second.nic_fp.law_source = "passive";
  ASSERT_EQ(store.save(), StoreSaveResult::written);
  const ProbeStart after_passive = probe_until_law("after a passive law", {}, [](const ProbeStart& s) {
    EXPECT_EQ(s.outcome, "NIC fp: active probe found no usable law \xE2\x80\x94 kept existing passive law")
        << s.run.err;
  });
  if (has(after_passive.outcome, "NIC fp: pkt "))
    EXPECT_TRUE(LineStore::load(dir.file("linespeed_fp.json")).nic.begin()->second.nic_fp.law_source.empty());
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
