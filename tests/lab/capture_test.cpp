// The per-flow tier in the lab: the capture helper installed into a private
// prefix (as scripts/install-capture.sh installs it), the tier it gives with
// and without the group, and a download's bytes as the capture sees them
// against the client interface's own counters.
#include <grp.h>
#include <sys/stat.h>
#include <net/if.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lineest/etw/etw_access.h"
#include "lineest/etw/etw_flow_capture.h"
#include "lineest/netenv/link_facts.h"
#include "lineest/netenv/offload_evidence.h"
#include "lineest/os/if_counters.h"
#include "tests/lab/driver_support.h"
#include "tests/lab/lab_support.h"

namespace lineest::lab {
namespace {

using namespace std::chrono_literals;

constexpr double kDownMbit = 40;
constexpr const char* kIperfPort = "5239";
constexpr const char* kDownloadSeconds = "5";
constexpr const char* kLanCopyRate = "150M";
constexpr double kByteTolerance = 0.02;
// Per frame on the client's interface: Ethernet 14 + IPv4 20 + TCP 20 + timestamps 12.
constexpr std::uint64_t kHeaderBytesPerFrame = 66;

class CaptureLabTest : public CaptureHelperLabTest<CaptureLabTest> {
 public:
  static LabParams lab_params() {
    LabParams p;
    p.down_mbit = kDownMbit;
    return p;
  }

 protected:
  void SetUp() override {
    CaptureHelperLabTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    helper_ = install_.helper;
    prefix_ = install_.prefix;
    setenv("TEQO_CAPTURE_HELPER", helper_.c_str(), 1);
    const group* g = getgrnam("teqo-capture");
    ASSERT_NE(g, nullptr);
    gid_ = g->gr_gid;
  }
  void TearDown() override { unsetenv("TEQO_CAPTURE_HELPER"); }
  std::string prefix_, helper_;
  gid_t gid_ = 0;
};

TEST_F(CaptureLabTest, InstalledHelperIsOwnedByTheGroupWithOnlyTheRawCapability) {
  struct stat st {};
  ASSERT_EQ(stat(helper_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, gid_);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  const CommandResult caps = run_command({"getcap", helper_});
  EXPECT_NE(caps.out.find("cap_net_raw=ep"), std::string::npos) << caps.out;
}

TEST_F(CaptureLabTest, TierOnForAMemberAndADownloadsBytesMatchTheInterfaceCounters) {
  ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  const int ifindex = static_cast<int>(if_nametoindex("cli0"));
  ASSERT_GT(ifindex, 0);
  {
    // Not a member: off, whatever the helper could do.
    EXPECT_EQ(compute_etw_access(true, false, "cli0"), (EtwAccess{EtwTier::off, EtwReason::not_in_group}));
  }
  CaptureGroupMember member;
  ASSERT_TRUE(member.ok());
  ASSERT_EQ(compute_etw_access(true, false, "cli0"), (EtwAccess{EtwTier::on, EtwReason::active}));

  auto cap = EtwFlowCapture::create();
  EtwFlowCapture::set_interface(cap, "cli0");
  ASSERT_TRUE(EtwFlowCapture::start(cap)) << EtwFlowCapture::status(cap).failed_step.value_or("?");
  EXPECT_EQ(EtwFlowCapture::status(cap).state, EtwCaptureState::seeded);

  std::future<CommandResult> sink = std::async(std::launch::async, [] {
    return run_in("server", {"iperf3", "-s", "-1", "-B", lab_addr("server"), "-p", kIperfPort}, 60s);
  });
  std::this_thread::sleep_for(1s);
  // A 0.5 s settle before and after, so the counters and the capture cover the same frames.
  EtwFlowCapture::drain_byte_entries(cap, {});
  os::LinkCounters before, after;
  ASSERT_EQ(os::read_link_counters(ifindex, before), 0);
  const CommandResult traffic =
      run_in("client", {"iperf3", "-c", lab_addr("server"), "-p", kIperfPort, "-R", "-t", kDownloadSeconds}, 40s);
  ASSERT_TRUE(traffic.ok()) << traffic.out << traffic.err;
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(os::read_link_counters(ifindex, after), 0);
  std::this_thread::sleep_for(300ms);  // the last ring block is handed over within 50 ms

  std::uint64_t flow_bytes = 0;  // the largest connection's received bytes (the download)
  std::vector<EtwFlowEvent> events;
  EtwFlowCapture::drain_flow_events(cap, [&](const EtwFlowEvent& e) { events.push_back(e); }, 200000);
  for (const EtwFlowEvent& e : events) {
    if (e.has_final_entry) {
      flow_bytes = std::max<std::uint64_t>(flow_bytes, seq_delta(e.final_entry.rcv_nxt_first, e.final_entry.rcv_nxt_last));
    }
  }
  EtwFlowCapture::drain_byte_entries(cap, [&](const EtwByteEntry& e) {
    if (e.rcv_nxt_valid) flow_bytes = std::max<std::uint64_t>(flow_bytes, seq_delta(e.rcv_nxt_first, e.rcv_nxt_last));
  });
  const EtwCaptureStatus st = EtwFlowCapture::status(cap);
  EtwFlowCapture::stop(cap);
  sink.wait();

  const std::uint64_t frames = after.rx_packets - before.rx_packets;
  const std::uint64_t counted = after.rx_bytes - before.rx_bytes;
  ASSERT_GT(counted, frames * kHeaderBytesPerFrame);
  const double payload = static_cast<double>(counted - frames * kHeaderBytesPerFrame);
  std::printf("capture: download %llu bytes by its ACKs, interface %.0f payload bytes (%+.2f %%), cpu %.4f\n",
              static_cast<unsigned long long>(flow_bytes), payload,
              100.0 * (static_cast<double>(flow_bytes) - payload) / payload, st.consumer_cpu);
  // At 40 Mbit/s for 5 s: about 24 MB.
  EXPECT_GT(payload, 0.5 * kDownMbit * 1e6 / 8 * 5);
  EXPECT_NEAR(static_cast<double>(flow_bytes), payload, payload * kByteTolerance)
      << "interface " << counted << " bytes in " << frames << " frames; lost " << st.events_lost;
  EXPECT_EQ(st.events_lost, 0u);
  EXPECT_LT(st.consumer_cpu, 0.1);
}

// The router's own sender hands the client's veth TSO units whole, and the
// veth counts each as one packet: the offload evidence must see the coalesced
// units and judge the counter as counting them ("merged").
TEST_F(CaptureLabTest, OffloadEvidenceSeesTheUnitsAVethHandsOnWhole) {
  ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  const int ifindex = static_cast<int>(if_nametoindex("cli0"));
  ASSERT_GT(ifindex, 0);
  CaptureGroupMember member;
  ASSERT_TRUE(member.ok());
  auto cap = EtwFlowCapture::create();
  EtwFlowCapture::set_interface(cap, "cli0");
  ASSERT_TRUE(EtwFlowCapture::start(cap)) << EtwFlowCapture::status(cap).failed_step.value_or("?");
  EtwFlowCapture::set_link_mtu(cap, static_cast<std::uint32_t>(interface_mtu(ifindex)));

  const std::string router = lab_addr("router");
  std::future<CommandResult> sink = std::async(std::launch::async, [&] {
    return run_in("router", {"iperf3", "-s", "-1", "-B", router, "-p", kIperfPort}, 60s);
  });
  std::this_thread::sleep_for(1s);
  os::LinkCounters before, after;
  ASSERT_EQ(os::read_link_counters(ifindex, before), 0);
  ASSERT_TRUE(EtwFlowCapture::set_rsc_level(cap, true));
  // Paced like a home NAS: an unpaced copy between namespaces moves gigabytes a second.
  const CommandResult copy = run_in(
      "client", {"iperf3", "-c", router, "-p", kIperfPort, "-R", "-b", kLanCopyRate, "-t", kDownloadSeconds}, 40s);
  ASSERT_TRUE(copy.ok()) << copy.out << copy.err;
  std::this_thread::sleep_for(300ms);  // the last ring block is handed over within 50 ms
  ASSERT_EQ(os::read_link_counters(ifindex, after), 0);
  const OffloadEvidenceSums sums = EtwFlowCapture::take_offload_evidence(cap);
  EXPECT_TRUE(EtwFlowCapture::set_rsc_level(cap, false));
  const EtwCaptureStatus st = EtwFlowCapture::status(cap);
  EtwFlowCapture::stop(cap);
  sink.wait();

  const auto dpkts = static_cast<double>((after.rx_packets - after.rx_multicast) - (before.rx_packets - before.rx_multicast));
  const auto doct = static_cast<double>(after.rx_bytes - before.rx_bytes);
  const RscBasisEvidence basis = rsc_basis_verdict(sums, dpkts, doct, st.events_lost, 0, 0);
  std::printf("capture: %s\n", rsc_basis_line(basis).c_str());
  EXPECT_GT(sums.n1601, 0u) << "no coalesced unit seen";
  EXPECT_EQ(sums.parse_failures, 0u);
  EXPECT_EQ(basis.verdict, "merged") << rsc_basis_line(basis);
}

TEST_F(CaptureLabTest, TheProgramTracesItsTierWithAndWithoutTheGroup) {
  const std::string driver = driver_path();
  const std::string scratch = prefix_ + "/config";
  std::filesystem::create_directories(scratch);
  std::vector<std::string> args = {"env", "TEQO_CONFIG_DIR=" + scratch, driver, "--driver-seconds", "6",
                                   "--sat-probe-host", lab_addr("server"), "--flood-host", lab_addr("sink")};
  const CommandResult without = run_in("client", args, 40s);
  EXPECT_NE(without.err.find("etw tier: off (not_in_group); flow source: counters"), std::string::npos) << without.err;
  EXPECT_EQ(without.err.find("etw capture: started"), std::string::npos);

  std::vector<std::string> member = {"setpriv", "--groups", std::to_string(gid_), "--"};
  member.insert(member.end(), args.begin(), args.end());
  const CommandResult with = run_in("client", member, 40s);
  EXPECT_NE(with.err.find("etw tier: on (active); flow source: counters"), std::string::npos) << with.err;
  EXPECT_NE(with.err.find("etw capture: started on cli0 (seeded"), std::string::npos) << with.err;
}

}  // namespace
}  // namespace lineest::lab
