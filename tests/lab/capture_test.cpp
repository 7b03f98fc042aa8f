// The per-flow tier in the lab: the capture helper installed into a private
// prefix (as scripts/install-capture.sh installs it), the tier it gives with
// and without the group, what a member of the group gets from it (header
// records of the measured interface, never the packet socket), and a
// download's bytes as the capture sees them against the client interface's
// own counters.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lineest/capture/capture_file.h"
#include "lineest/capture/capture_access.h"
#include "lineest/capture/flow_capture.h"
#include "lineest/netenv/link_facts.h"
#include "lineest/netenv/offload_evidence.h"
#include "lineest/capture/packet_decode.h"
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
constexpr std::uint16_t kDatagramPort = 5240;
constexpr int kDatagrams = 20;
constexpr const char* kPayloadMark = "TQLX-PAYLOAD-MARK";
constexpr std::uint32_t kUdpHeaderFrame = 14 + 20 + 8;
constexpr int kHelperRefusesLoopback = 8;  // the helper's exit code
constexpr unsigned kMemberUidBase = 300000;  // far above any account of a test machine
constexpr unsigned kMemberUidSpan = 100000;
// A user of this test process alone, a member of the group and nothing else:
// the helper counts each user's helpers, so test runs side by side on one
// machine never share one user's allowance (as they would as nobody).
const std::string kUnprivilegedUid = std::to_string(kMemberUidBase + static_cast<unsigned>(getpid()) % kMemberUidSpan);
constexpr unsigned kIffPromisc = 0x100;

// The command prefix that runs a program as that user with the capture group only.
std::vector<std::string> as_member(gid_t gid, std::vector<std::string> argv) {
  std::vector<std::string> out = {"setpriv", "--reuid=" + kUnprivilegedUid, "--regid=" + kUnprivilegedUid,
                                  "--groups=" + std::to_string(gid), "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// The socket inodes among a process's descriptors.
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) out.insert(target.substr(8, target.size() - 9));
  }
  return out;
}

// The packet sockets of this thread's network namespace: inode -> owner uid.
std::map<std::string, std::string> packet_sockets() {
  std::map<std::string, std::string> out;
  std::ifstream in("/proc/thread-self/net/packet");
  std::string line;
  std::getline(in, line);  // sk RefCnt Type Proto Iface R Rmem User Inode
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string f[9];
    for (auto& x : f) row >> x;
    if (!f[8].empty()) out[f[8]] = f[7];
  }
  return out;
}

std::string proc_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// The first process whose command line starts with prefix, and a child of a process.
pid_t process_starting(const std::string& prefix) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (proc_text(e.path().string() + "/cmdline").rfind(prefix, 0) == 0) return std::stoi(name);
  }
  return -1;
}

pid_t child_of(pid_t parent) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = proc_text(e.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = -1;
    rest >> state >> ppid;
    if (ppid == parent) return std::stoi(name);
  }
  return -1;
}

void send_datagrams(const std::string& addr) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDatagramPort);
  ASSERT_EQ(inet_pton(AF_INET, addr.c_str(), &to.sin_addr), 1);
  std::string payload(200, 'x');
  payload.replace(0, std::strlen(kPayloadMark), kPayloadMark);
  for (int i = 0; i < kDatagrams; ++i) {
    sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  close(fd);
}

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

// The program side run by an unprivileged member (capture_record reads the
// helper's records as the program does): it holds no packet socket, only the
// helper does and keeps it out of reach; records of cli0 arrive cut at their
// headers, loopback is refused and never seen, promiscuous mode stays off.
TEST_F(CaptureLabTest, AMemberGetsHeaderRecordsOfTheMeasuredInterfaceAndNeverThePacketSocket) {
  ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  ASSERT_EQ(chmod(prefix_.c_str(), 0755), 0);  // nobody reaches the helper; the group decides the rest
  const std::string out_dir = prefix_ + "/member";
  std::filesystem::create_directories(out_dir);
  const auto member_uid = static_cast<uid_t>(std::stoul(kUnprivilegedUid));
  ASSERT_EQ(chown(out_dir.c_str(), member_uid, member_uid), 0);
  const std::string tool = (std::filesystem::path(driver_path()).parent_path().parent_path() /
                            "capture_record/capture_record").string();
  ASSERT_TRUE(std::filesystem::exists(tool)) << tool;

  const CommandResult lo = run_in("client", as_member(gid_, {tool, "--interface", "lo", "--out", out_dir + "/lo.pcapng",
                                                             "--seconds", "1"}), 30s);
  EXPECT_NE(lo.exit_code, 0);
  EXPECT_NE(lo.err.find("exit " + std::to_string(kHelperRefusesLoopback)), std::string::npos) << lo.err;

  const std::string file = out_dir + "/cli0.pcapng";
  std::future<CommandResult> member = std::async(std::launch::async, [&] {
    return run_in("client", as_member(gid_, {tool, "--interface", "cli0", "--out", file, "--frames", "100000",
                                              "--seconds", "4"}), 30s);
  });
  pid_t program = -1, helper = -1;
  for (int i = 0; i < 100 && helper <= 0; ++i) {
    std::this_thread::sleep_for(50ms);
    program = process_starting(tool + " --interface cli0 --out " + file);
    helper = program > 0 ? child_of(program) : -1;
  }
  ASSERT_GT(helper, 0) << "no helper under the program";
  // The program runs without any capability: it could not open a packet socket of its own.
  const std::string status = proc_text("/proc/" + std::to_string(program) + "/status");
  EXPECT_NE(status.find("CapEff:\t0000000000000000"), std::string::npos) << status;
  std::this_thread::sleep_for(300ms);  // the helper's ready record
  send_datagrams(lab_addr("server"));
  send_datagrams("127.0.0.1");

  const std::map<std::string, std::string> packet = packet_sockets();
  for (const std::string& inode : socket_inodes(program)) {
    EXPECT_EQ(packet.count(inode), 0u) << "the program holds packet socket " << inode;
  }
  int helper_packet = 0;
  for (const std::string& inode : socket_inodes(helper)) {
    if (packet.count(inode) != 0) {
      ++helper_packet;
      EXPECT_EQ(packet.at(inode), kUnprivilegedUid);
    }
  }
  EXPECT_EQ(helper_packet, 1) << "the helper keeps one packet socket";
  // Nor can the member reach into the helper for it.
  const CommandResult reach = run_in("client", as_member(gid_, {"ls", "/proc/" + std::to_string(helper) + "/fd"}));
  EXPECT_NE(reach.exit_code, 0) << reach.out;
  EXPECT_EQ(std::stoul(proc_text("/sys/class/net/cli0/flags"), nullptr, 16) & kIffPromisc, 0u);

  const CommandResult done = member.get();
  ASSERT_TRUE(done.ok()) << done.out << done.err;
  std::ifstream in(file, std::ios::binary);
  const auto frames = read_pcapng(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  ASSERT_TRUE(frames.has_value());
  int datagrams = 0;
  for (const StoredFrame& f : *frames) {
    const std::string bytes(f.bytes.begin(), f.bytes.end());
    EXPECT_EQ(bytes.find(kPayloadMark), std::string::npos) << "a payload passed the helper";
    DecodedPacket p;
    if (decode_frame(f.bytes.data(), static_cast<std::uint32_t>(f.bytes.size()), p) != DecodeResult::ok) continue;
    EXPECT_NE(p.src[0], 127) << "a loopback frame";
    EXPECT_NE(p.dst[0], 127) << "a loopback frame";
    if (p.protocol == 17 && p.dst_port == kDatagramPort) {
      ++datagrams;
      EXPECT_EQ(f.bytes.size(), kUdpHeaderFrame);
      EXPECT_EQ(f.wirelen, kUdpHeaderFrame + 200);
    }
  }
  EXPECT_EQ(datagrams, kDatagrams) << frames->size() << " frames";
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

// The driver as nobody: off without the group; with it the tier is on and the
// capture starts through the helper.
TEST_F(CaptureLabTest, TheProgramTracesItsTierWithAndWithoutTheGroup) {
  ASSERT_EQ(chmod(prefix_.c_str(), 0755), 0);
  const std::string driver = driver_path();
  auto driver_args = [&](const std::string& scratch) {
    std::filesystem::create_directories(scratch);
    const auto member_uid = static_cast<uid_t>(std::stoul(kUnprivilegedUid));
    EXPECT_EQ(chown(scratch.c_str(), member_uid, member_uid), 0);
    return std::vector<std::string>{"env", "TEQO_CONFIG_DIR=" + scratch, driver, "--driver-seconds", "6",
                                    "--sat-probe-host", lab_addr("server"), "--flood-host", lab_addr("sink")};
  };
  const std::vector<std::string> nobody = {"setpriv", "--reuid=" + kUnprivilegedUid, "--regid=" + kUnprivilegedUid,
                                           "--clear-groups", "--"};
  std::vector<std::string> args = nobody;
  for (const std::string& a : driver_args(prefix_ + "/config")) args.push_back(a);
  const CommandResult without = run_in("client", args, 40s);
  EXPECT_NE(without.err.find("etw tier: off (not_in_group); flow source: counters"), std::string::npos) << without.err;
  EXPECT_EQ(without.err.find("etw capture: started"), std::string::npos);

  const CommandResult with = run_in("client", as_member(gid_, driver_args(prefix_ + "/config-member")), 40s);
  EXPECT_NE(with.err.find("etw tier: on (active); flow source: counters"), std::string::npos) << with.err;
  EXPECT_NE(with.err.find("etw capture: started on cli0 (seeded"), std::string::npos) << with.err;
}

}  // namespace
}  // namespace lineest::lab
