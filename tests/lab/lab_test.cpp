// The line lab itself: the client sees the router and the isp as hops 1 and 2,
// the line's delay and download rate are the ones asked for, the router's
// services answer, and `down` leaves nothing behind (also after a crash).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/lab/lab_support.h"

extern char** environ;

namespace lineest::lab {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The lab runs with values other than its defaults, so the test also shows
// that the options reach the shapers and the relay.
constexpr double kDownMbit = 30;
constexpr double kUpMbit = 6;
constexpr double kDelayMs = 10;

constexpr std::uint16_t kTracePort = 33434;  // traceroute's first port: nobody listens
constexpr auto kProbeWait = 1000ms;          // an answer from hop 2 takes 2 x delay
constexpr int kEchoCount = 20;               // the minimum of 20 echoes drops scheduling noise
constexpr auto kEchoSpacing = 20ms;
// The relay adds about 0.3 ms per round trip; user-space stamps add a little.
constexpr double kRttSlackMs = 1.5;
constexpr int kBurstProbes = 20;  // Linux's default limit would answer about 6
constexpr int kDownloadSeconds = 5;
// Counters are read over the transfer's steady part: after slow start, before the end.
constexpr auto kRateWindowStart = 1s;
constexpr auto kRateWindowEnd = 4s;
constexpr std::uint64_t kTransferStartedBytes = 64 * 1024;
constexpr double kRateTolerance = 0.10;  // interface counters carry the tbf rate itself
// Goodput is about 94 % of the shaped rate (TCP/IP and Ethernet headers, slow start).
constexpr double kMinGoodputShare = 0.85;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

sockaddr_in ipv4(const std::string& addr, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  return sa;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

struct IcmpError {
  std::uint8_t origin = 0;
  std::uint8_t type = 0;
  std::string offender;
};

// Reads one error from the socket's error queue, waiting up to kProbeWait.
std::optional<IcmpError> read_error_queue(int fd) {
  pollfd p{fd, 0, 0};  // POLLERR is always reported
  if (poll(&p, 1, static_cast<int>(kProbeWait.count())) <= 0) return std::nullopt;
  char data[512];
  char control[512];
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (recvmsg(fd, &msg, MSG_ERRQUEUE) < 0) return std::nullopt;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
    const auto* ee = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
    IcmpError e;
    e.origin = ee->ee_origin;
    e.type = ee->ee_type;
    const auto* off = reinterpret_cast<const sockaddr_in*>(SO_EE_OFFENDER(ee));
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &off->sin_addr, text, sizeof text);
    e.offender = text;
    return e;
  }
  return std::nullopt;
}

// A UDP socket whose ICMP errors arrive on its error queue.
int ttl_probe_socket(int ttl) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  return fd;
}

// Sends one datagram; after a Time-Exceeded the next send reports the pending
// error (EHOSTUNREACH) instead of sending, so that error is absorbed and the
// send repeated.
bool send_probe(int fd, const sockaddr_in& to) {
  const char payload[] = "tqlx-probe";
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (sendto(fd, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0)
      return true;
    if (errno != EHOSTUNREACH && errno != ENETUNREACH) return false;
  }
  return false;
}

std::optional<double> min_echo_rtt_ms(const std::string& target, std::string* error) {
  Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (s.fd < 0) {
    *error = errno_text("ICMP datagram socket (ping_group_range not set?)");
    return std::nullopt;
  }
  // The reply's arrival is the kernel's stamp: a busy host wakes the test late,
  // which would add to every echo.
  const int on = 1;
  const bool stamped = setsockopt(s.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
  const auto realtime_ms = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  const sockaddr_in to = ipv4(target, 0);
  std::optional<double> best;
  for (int i = 0; i < kEchoCount; ++i) {
    icmphdr req{};
    req.type = ICMP_ECHO;
    req.un.echo.sequence = htons(static_cast<std::uint16_t>(i + 1));
    const double t0 = realtime_ms();
    if (sendto(s.fd, &req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      *error = errno_text("sendto echo");
      return std::nullopt;
    }
    for (;;) {
      pollfd p{s.fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(kProbeWait.count())) <= 0) break;
      icmphdr reply{};
      iovec iov{&reply, sizeof reply};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      if (recvmsg(s.fd, &msg, 0) < static_cast<ssize_t>(sizeof reply)) break;
      const double seen = realtime_ms();
      if (reply.type != ICMP_ECHOREPLY || reply.un.echo.sequence != req.un.echo.sequence) continue;
      double arrived = seen;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); stamped && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts{};
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          arrived = static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
        }
      }
      const double rtt_ms = arrived - t0;
      best = best ? std::min(*best, rtt_ms) : rtt_ms;
      break;
    }
    std::this_thread::sleep_for(kEchoSpacing);
  }
  if (!best) *error = "no echo reply from " + target;
  return best;
}

// Reads a counter file under /sys (which shows the namespace entered last).
std::optional<std::uint64_t> read_counter(const std::string& path) {
  std::ifstream in(path);
  std::uint64_t v = 0;
  if (!(in >> v)) return std::nullopt;
  return v;
}

// One HTTP/1.0 GET; returns the whole answer (headers and body).
std::string http_get(const std::string& host, std::uint16_t port, const std::string& path) {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = ipv4(host, port);
  const timeval tv{2, 0};
  setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return {};
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  if (send(s.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return {};
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = recv(s.fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  return answer;
}

class LineLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    LabParams p;
    p.down_mbit = kDownMbit;
    p.up_mbit = kUpMbit;
    p.delay_ms = kDelayMs;
    guard_ = std::make_unique<LabGuard>(p);
  }
  static void TearDownTestSuite() { guard_.reset(); }
  void SetUp() override { TEQO_LAB_REQUIRE(*guard_); }

  static inline std::unique_ptr<LabGuard> guard_;
};

TEST_F(LineLabTest, TtlLimitedProbeDrawsTimeExceededFromEachHop) {
  struct Case {
    int ttl;
    const char* hop;
  };
  const Case cases[] = {
      {1, "router"},  // the home router answers at once
      {2, "isp"},     // the first public hop, across the delayed line
  };
  const sockaddr_in server = ipv4(lab_addr("server"), kTracePort);
  ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  for (const Case& c : cases) {
    SCOPED_TRACE("ttl " + std::to_string(c.ttl));
    Fd s(ttl_probe_socket(c.ttl));
    ASSERT_GE(s.fd, 0) << errno_text("socket");
    ASSERT_TRUE(send_probe(s.fd, server)) << errno_text("sendto");
    const std::optional<IcmpError> e = read_error_queue(s.fd);
    ASSERT_TRUE(e.has_value()) << "no ICMP error within " << kProbeWait.count() << " ms";
    EXPECT_EQ(e->origin, SO_EE_ORIGIN_ICMP);
    EXPECT_EQ(e->type, ICMP_TIME_EXCEEDED);
    EXPECT_EQ(e->offender, lab_addr(c.hop));
  }
}

TEST_F(LineLabTest, LenientRouterAnswersEveryProbeOfABurst) {
  const sockaddr_in server = ipv4(lab_addr("server"), kTracePort);
  ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  Fd s(ttl_probe_socket(1));
  ASSERT_GE(s.fd, 0);
  int answered = 0;
  for (int i = 0; i < kBurstProbes; ++i) {
    ASSERT_TRUE(send_probe(s.fd, server)) << errno_text("sendto");
    if (auto e = read_error_queue(s.fd); e && e->type == ICMP_TIME_EXCEEDED) ++answered;
  }
  EXPECT_EQ(answered, kBurstProbes);
}

TEST_F(LineLabTest, RttToTheIspHopIsTwiceTheOneWayDelay) {
  const std::string isp = lab_addr("isp");
  ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  std::string error;
  const std::optional<double> rtt_ms = min_echo_rtt_ms(isp, &error);
  ASSERT_TRUE(rtt_ms.has_value()) << error;
  RecordProperty("min_rtt_ms", std::to_string(*rtt_ms));
  const double expected_ms = 2 * kDelayMs;
  EXPECT_GE(*rtt_ms, expected_ms - 0.1) << "the line returned faster than its delay";
  EXPECT_LE(*rtt_ms, expected_ms + kRttSlackMs);
}

TEST_F(LineLabTest, BulkDownloadRunsAtTheShapedRate) {
  CommandResult traffic;
  std::thread runner([&traffic] {
    traffic = lab_sh({"traffic", "down", std::to_string(kDownloadSeconds)}, 60s);
  });
  std::optional<double> rate_mbit;
  std::string failure;
  {
    ScopedNetns in_client("client");
    if (!in_client.ok()) {
      failure = in_client.error();
    } else {
      const std::string rx_path = "/sys/class/net/cli0/statistics/rx_bytes";
      const std::optional<std::uint64_t> base = read_counter(rx_path);
      // The transfer starts once lab.sh has started iperf3 on the server.
      std::optional<Clock::time_point> started;
      const auto give_up = Clock::now() + 10s;
      while (base && !started && Clock::now() < give_up) {
        std::this_thread::sleep_for(20ms);
        const auto now_bytes = read_counter(rx_path);
        if (now_bytes && *now_bytes - *base > kTransferStartedBytes) started = Clock::now();
      }
      if (!base) {
        failure = "cannot read " + rx_path;
      } else if (!started) {
        failure = "the download did not start";
      } else {
        std::this_thread::sleep_until(*started + kRateWindowStart);
        const auto t1 = Clock::now();
        const auto c1 = read_counter(rx_path);
        std::this_thread::sleep_until(*started + kRateWindowEnd);
        const auto t2 = Clock::now();
        const auto c2 = read_counter(rx_path);
        if (c1 && c2)
          rate_mbit = static_cast<double>(*c2 - *c1) * 8 / 1e6 /
                      std::chrono::duration<double>(t2 - t1).count();
      }
    }
  }
  runner.join();
  ASSERT_TRUE(traffic.ok()) << traffic.err << traffic.out;
  ASSERT_TRUE(rate_mbit.has_value()) << failure;
  RecordProperty("counter_rate_mbit", std::to_string(*rate_mbit));
  EXPECT_NEAR(*rate_mbit, kDownMbit, kDownMbit * kRateTolerance);

  std::smatch m;
  const std::regex goodput_re("goodput ([0-9.]+) Mbit/s");
  ASSERT_TRUE(std::regex_search(traffic.out, m, goodput_re)) << traffic.out;
  const double goodput_mbit = std::stod(m[1]);
  RecordProperty("goodput_mbit", std::to_string(goodput_mbit));
  EXPECT_GE(goodput_mbit, kDownMbit * kMinGoodputShare);
  EXPECT_LE(goodput_mbit, kDownMbit);
}

TEST_F(LineLabTest, RouterServesItsPageAndIgdDescription) {
  const std::string router = lab_addr("router");
  ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  const std::string page = http_get(router, 80, "/");
  EXPECT_NE(page.find("200 OK"), std::string::npos) << page;
  EXPECT_NE(page.find("<title>"), std::string::npos) << page;
  const std::string desc = http_get(router, 5000, "/rootDesc.xml");
  EXPECT_NE(desc.find("WANCommonInterfaceConfig:1"), std::string::npos)
      << "no IGD description (is miniupnpd installed?): " << desc;
}

// Lab namespaces that exist now.
std::vector<std::string> lab_namespaces() {
  std::vector<std::string> names;
  const CommandResult r = run_command({"ip", "netns", "list"});
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const std::string name = line.substr(0, line.find(' '));
    if (name.rfind(namespace_prefix(), 0) == 0) names.push_back(name);
  }
  return names;
}

std::vector<pid_t> pids_in(const std::string& ns) {
  std::vector<pid_t> pids;
  std::istringstream in(run_command({"ip", "netns", "pids", ns}).out);
  for (long p; in >> p;) pids.push_back(static_cast<pid_t>(p));
  return pids;
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const std::size_t close_paren = line.rfind(')');
  return close_paren != std::string::npos && line.size() > close_paren + 2 &&
         line[close_paren + 2] == 'Z';  // a zombie has ended; only its parent's wait is due
}

// Starts `sleep 600` in a namespace (stdio on /dev/null) and waits until the
// namespace lists it. Returns its pid, or -1.
pid_t sleep_in(const std::string& ns) {
  pid_t pid = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
  const char* argv[] = {"ip", "netns", "exec", ns.c_str(), "sleep", "600", nullptr};
  const int rc = posix_spawnp(&pid, "ip", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    const auto p = pids_in(ns);
    if (std::find(p.begin(), p.end(), pid) != p.end()) break;
  }
  return pid;
}

TEST(LineLabLifecycle, UpIsIdempotentAndDownLeavesNothingBehind) {
  if (auto why = unavailable_reason()) GTEST_SKIP() << "line lab unavailable: " << *why;
  SessionLock lock;
  ASSERT_TRUE(lock.held()) << lock.error();

  // What a crashed run leaves: a lab namespace with a veth and a process in it.
  const std::string stray = namespace_prefix() + "crashed";
  ASSERT_TRUE(run_command({"ip", "netns", "add", stray}).ok());
  ASSERT_TRUE(run_command({"ip", "-n", stray, "link", "add", "tqlxc0", "type", "veth", "peer", "name", "tqlxc1"}).ok());
  const pid_t sleeper = sleep_in(stray);
  ASSERT_GT(sleeper, 0);
  // Namespaces of other labs that only a loose name match would take
  // ("tqlx9x-" beside "tqlx-", "tqlx19x-" beside "tqlx1-", or the prefix
  // found further in): no `down` of this lab may touch them or their processes.
  std::string stem = namespace_prefix();
  stem.pop_back();
  const std::vector<std::string> neighbours = {stem + "9x-keep", "x" + namespace_prefix() + "keep"};
  std::vector<pid_t> neighbour_pids;
  for (const std::string& n : neighbours) {
    run_command({"ip", "netns", "del", n});
    ASSERT_TRUE(run_command({"ip", "netns", "add", n}).ok()) << n;
    neighbour_pids.push_back(sleep_in(n));
    ASSERT_GT(neighbour_pids.back(), 0) << n;
  }

  const CommandResult up = lab_sh({"up"});
  ASSERT_TRUE(up.ok()) << up.err;
  const CommandResult again = lab_sh({"up"});
  ASSERT_TRUE(again.ok()) << again.err;
  EXPECT_NE(again.err.find("already up"), std::string::npos) << again.err;
  const CommandResult status = lab_sh({"status"});
  EXPECT_EQ(status.out.rfind("up ", 0), 0u) << status.out;
  EXPECT_EQ(lab_namespaces().size(), 5u) << "the crashed run's namespace should be gone";

  // No lab interface has an end in this (the machine's) namespace.
  for (const char* dev : {"cli0", "lan0", "wan0", "wr0", "wi0", "line0", "core0", "srv0"})
    EXPECT_EQ(if_nametoindex(dev), 0u) << dev << " is in the root namespace";

  std::vector<pid_t> lab_pids;
  for (const std::string& ns : lab_namespaces())
    for (pid_t p : pids_in(ns)) lab_pids.push_back(p);
  EXPECT_FALSE(lab_pids.empty()) << "the relay and the router's services run in the lab";

  const CommandResult down = lab_sh({"down"});
  ASSERT_TRUE(down.ok()) << down.err;
  EXPECT_TRUE(lab_namespaces().empty());
  for (pid_t p : lab_pids) EXPECT_TRUE(process_gone(p)) << "process " << p << " survived down";
  int wstatus = 0;
  ASSERT_EQ(waitpid(sleeper, &wstatus, 0), sleeper);
  EXPECT_TRUE(WIFSIGNALED(wstatus)) << "the crashed run's process was not ended";
  EXPECT_FALSE(lab_sh({"status"}).ok());

  // down is idempotent.
  EXPECT_TRUE(lab_sh({"down"}).ok());

  for (std::size_t i = 0; i < neighbours.size(); ++i) {
    EXPECT_EQ(access(("/run/netns/" + neighbours[i]).c_str(), F_OK), 0) << neighbours[i] << " was deleted";
    EXPECT_FALSE(process_gone(neighbour_pids[i])) << "the process in " << neighbours[i] << " was ended";
    kill(neighbour_pids[i], SIGKILL);
    waitpid(neighbour_pids[i], nullptr, 0);
    run_command({"ip", "netns", "del", neighbours[i]});
  }
}

// A lab someone brought up by hand with the same instance number as this test
// run's lab (same TQLX_LAB_INSTANCE, no run id): the test run's up and down
// never touch its namespaces or its processes, and the run's names share no
// prefix with it.
TEST(LineLabLifecycle, ALabStartedByHandWithTheSameInstanceNumberIsNeverTouched) {
  if (auto why = unavailable_reason()) GTEST_SKIP() << "line lab unavailable: " << *why;
  SessionLock lock;
  ASSERT_TRUE(lock.held()) << lock.error();
  const char* instance = std::getenv("TQLX_LAB_INSTANCE");
  const std::string n = instance == nullptr ? "" : instance;
  const std::string hand_prefix = std::string("tqlx") + (n.empty() || n == "0" ? "" : n) + "-";
  EXPECT_NE(namespace_prefix().rfind(hand_prefix, 0), 0u) << "the run's labs are named as hand-started ones";
  const std::string hand = hand_prefix + "handkeep";
  run_command({"ip", "netns", "del", hand});
  ASSERT_TRUE(run_command({"ip", "netns", "add", hand}).ok()) << hand;
  const pid_t sleeper = sleep_in(hand);
  ASSERT_GT(sleeper, 0);

  const CommandResult up = lab_sh({"up"});
  EXPECT_TRUE(up.ok()) << up.err;
  for (const std::string& ns : lab_namespaces()) EXPECT_NE(ns.rfind(hand_prefix, 0), 0u) << ns;
  const CommandResult down = lab_sh({"down"});
  EXPECT_TRUE(down.ok()) << down.err;

  EXPECT_EQ(access(("/run/netns/" + hand).c_str(), F_OK), 0) << hand << " was deleted by the test run's down";
  EXPECT_FALSE(process_gone(sleeper)) << "the hand-started lab's process was ended";
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
  run_command({"ip", "netns", "del", hand});
}

}  // namespace
}  // namespace lineest::lab
