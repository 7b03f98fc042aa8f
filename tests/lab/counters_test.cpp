// Interface counters and the paced poll in the line lab: the client's veth is
// read through the thread's namespace, a paced capture during a bulk download
// accounts for every received octet, and a per-thread reader follows the thread
// when it changes namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "lineest/analysis/interface_counters.h"
#include "lineest/analysis/paced_poll.h"
#include "lineest/probes/paced_capture.h"
#include "lineest/os/interfaces.h"
#include "tests/lab/lab_support.h"

namespace lineest {
namespace {

constexpr const char* kDownloadSeconds = "2";
constexpr double kCaptureS = 8.0;        // longer than the download: the quiet end must stop it
constexpr double kPeriodUs = 1000.0;
constexpr std::uint32_t kDownloadBegunBytes = 64 * 1024;
constexpr double kStrayBytesShare = 0.01;  // ARP/ND frames between the brackets may add a little

class CountersLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lab::LabParams p;
    p.down_mbit = 40;
    guard_ = std::make_unique<lab::LabGuard>(p);
  }
  static void TearDownTestSuite() { guard_.reset(); }
  void SetUp() override { TEQO_LAB_REQUIRE(*guard_); }
  static inline std::unique_ptr<lab::LabGuard> guard_;

  // The client's lab veth (the only non-loopback link in its namespace).
  static os::LinkInfo client_link() {
    std::vector<os::LinkInfo> links;
    EXPECT_EQ(os::list_links(links), 0);
    for (const auto& l : links) {
      if (!l.loopback) return l;
    }
    return {};
  }
};

TEST_F(CountersLabTest, ClientVethIsAVirtualKindAndReadsInItsNamespace) {
  lab::ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  const os::LinkInfo cli = client_link();
  ASSERT_GT(cli.index, 0);
  EXPECT_EQ(cli.kind, "veth");
  EXPECT_EQ(cli.virtual_kind, os::VirtualKind::veth);
  EXPECT_EQ(os::iana_if_type(cli), os::kIfTypeEthernet);
  EXPECT_EQ(cli.driver, "veth");
  // A veth is no user uplink: only the default route or the command line picks it.
  EXPECT_TRUE(list_measurable_interfaces().empty());
  EXPECT_TRUE(read_if_counters(static_cast<std::uint32_t>(cli.index)).ok);
}

TEST_F(CountersLabTest, PacedPollDuringADownloadAccountsForEveryOctet) {
  lab::ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  const os::LinkInfo cli = client_link();
  ASSERT_GT(cli.index, 0);
  const auto idx = static_cast<std::uint32_t>(cli.index);

  const IfCounters idle = read_if_counters(idx);
  ASSERT_TRUE(idle.ok);
  auto download = std::async(std::launch::async, [] { return lab::lab_sh({"traffic", "down", kDownloadSeconds}); });
  // The capture's quiet end would stop it before a download that a busy host
  // starts late: it begins once the download's first bytes came.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const IfCounters now = read_if_counters(idx);
    if (now.ok && static_cast<std::uint32_t>(now.in_octets - idle.in_octets) >= kDownloadBegunBytes) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const IfCounters before = read_if_counters(idx);
  ASSERT_TRUE(before.ok);
  const PacedPoll p = paced_counter_poll(idx, kCaptureS, kPeriodUs);
  const lab::CommandResult r = download.get();
  const IfCounters after = read_if_counters(idx);
  ASSERT_TRUE(r.ok()) << r.err;
  ASSERT_TRUE(after.ok);

  EXPECT_EQ(p.timer, PaceTimerKind::hires);
  EXPECT_EQ(poll_pace_text(p.timer, p.period_us, p.median_gap_us).rfind("poll pace: timer=hires period=1ms achieved=", 0),
            0u);
  ASSERT_FALSE(p.rx.t_us.empty());
  std::int64_t rx_sum = 0;
  for (auto o : p.rx.octets) rx_sum += o;
  const auto counted = static_cast<std::int64_t>(static_cast<std::uint32_t>(after.in_octets - before.in_octets));
  EXPECT_LE(rx_sum, counted);
  EXPECT_GE(static_cast<double>(rx_sum), static_cast<double>(counted) * (1.0 - kStrayBytesShare));
  // 2 s of a 40 Mbit/s line: at least a few megabytes went through.
  EXPECT_GT(rx_sum, 4'000'000);
  EXPECT_LT(p.rx.t_us.back() - p.rx.t_us.front(), static_cast<std::int64_t>(kCaptureS * 1e6))
      << "the quiet end stopped the capture";
}

TEST_F(CountersLabTest, PerThreadReaderFollowsTheThreadAcrossNamespaces) {
  int cli_index = 0;
  {
    lab::ScopedNetns in_client("client");
    ASSERT_TRUE(in_client.ok()) << in_client.error();
    cli_index = client_link().index;
    ASSERT_TRUE(read_if_counters(static_cast<std::uint32_t>(cli_index)).ok);
  }
  // Back in the original namespace the lab veth's index means nothing (or
  // another link); loopback reads again through a reopened reader.
  EXPECT_TRUE(read_if_counters(1).ok);
  os::LinkInfo here;
  if (os::read_link(cli_index, here) != 0) {
    EXPECT_FALSE(read_if_counters(static_cast<std::uint32_t>(cli_index)).ok);
  }
  lab::ScopedNetns again("client");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(read_if_counters(static_cast<std::uint32_t>(cli_index)).ok);
}

// The kernel's own link kinds, built in a throw-away namespace and read from a
// thread that entered it with setns (so /sys still shows another namespace).
TEST(LinkKindsLab, KernelLinkKindsAreClassifiedFromAnotherNamespace) {
  if (auto why = lab::unavailable_reason()) GTEST_SKIP() << "line lab unavailable: " << *why;
  lab::SessionLock lock;  // lab.sh down removes every namespace of its prefix: not while this one is in use
  if (!lock.held()) GTEST_SKIP() << "lab session lock: " << lock.error();
  const std::string ns = lab::namespace_prefix() + "kinds";
  lab::run_command({"ip", "netns", "del", ns});
  ASSERT_TRUE(lab::run_command({"ip", "netns", "add", ns}).ok());
  const std::vector<std::vector<std::string>> setup = {
      {"link", "add", "br0", "type", "bridge"},        {"link", "add", "docker0", "type", "bridge"},
      {"link", "add", "virbr0", "type", "bridge"},     {"link", "add", "v0", "type", "veth", "peer", "v1"},
      {"link", "set", "v1", "master", "br0"},          {"tuntap", "add", "dev", "tun0", "mode", "tun"},
      {"tuntap", "add", "dev", "tap0", "mode", "tap"}, {"tuntap", "add", "dev", "tap1", "mode", "tap"},
      {"link", "set", "tap0", "master", "docker0"},
  };
  for (const auto& args : setup) {
    std::vector<std::string> argv = {"ip", "-n", ns};
    argv.insert(argv.end(), args.begin(), args.end());
    const lab::CommandResult r = lab::run_command(argv);
    ASSERT_TRUE(r.ok()) << args[0] << " " << args[1] << ": " << r.err;
  }
  for (const char* l : {"lo", "br0", "docker0", "virbr0", "v0", "v1", "tun0", "tap0", "tap1"}) {
    lab::run_command({"ip", "-n", ns, "link", "set", l, "up"});
  }
  std::vector<os::LinkInfo> links;
  std::vector<MeasurableInterface> measurable;
  int list_err = -1;
  std::string error;
  std::thread inside([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      error = "setns failed";
      return;
    }
    ::close(fd);
    list_err = os::list_links(links);
    measurable = list_measurable_interfaces();
  });
  inside.join();
  lab::run_command({"ip", "netns", "del", ns});
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_EQ(list_err, 0);
  std::map<std::string, os::VirtualKind> kinds;
  for (const auto& l : links) kinds[l.name] = l.virtual_kind;
  const std::map<std::string, os::VirtualKind> want = {
      {"lo", os::VirtualKind::none},
      {"br0", os::VirtualKind::bridge},
      {"docker0", os::VirtualKind::container_bridge},
      {"virbr0", os::VirtualKind::hypervisor_bridge},
      {"v0", os::VirtualKind::veth},
      {"v1", os::VirtualKind::bridge_member},
      {"tun0", os::VirtualKind::tun},
      {"tap0", os::VirtualKind::bridge_member},
      {"tap1", os::VirtualKind::tap},
  };
  EXPECT_EQ(kinds, want);
  EXPECT_TRUE(measurable.empty()) << "only virtual links and loopback here";
}

}  // namespace
}  // namespace lineest
