// The lab's profiles: each line runs at its shaped rate from 0.5 Mbit/s to
// 1 Gbit/s, a boost line delivers its bucket at the peak rate and then holds
// the sustained rate, each router variant answers TTL-limited probes as it
// should, the carrier-grade NAT line sits in 100.64.0.0/10, a housemate's
// traffic shares the shaped line and a NAS's never touches it.
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/lab/lab_support.h"

namespace lineest::lab {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// TCP payload per full frame as tbf counts it: 1448 bytes (MSS with
// timestamps) of 1514 (IP MTU plus the Ethernet header).
constexpr double kGoodputShare = 1448.0 / 1514.0;
constexpr double kRateTolerance = 0.05;
constexpr int kMeasureSeconds = 3;  // after one omitted second of slow start
// lab.sh serve's ports: an iperf3 server each for downloads, uploads, the
// housemate's downloads, and the NAS.
constexpr const char* kPortDown = "5202";
constexpr const char* kPortUp = "5203";
constexpr const char* kPortMateDown = "5204";
constexpr const char* kPortNas = "5210";
constexpr auto kIperfTimeout = 40s;

struct Line {
  double down_mbit = 0;
  double up_mbit = 0;
};

// The shaped rates of the lab that is up, as `lab.sh status` reports them.
std::optional<Line> line_of_lab() {
  const CommandResult st = lab_sh({"status"});
  std::smatch m;
  const std::regex re("down_mbit=([0-9.]+) up_mbit=([0-9.]+)");
  if (!st.ok() || !std::regex_search(st.out, m, re)) return std::nullopt;
  return Line{std::stod(m[1]), std::stod(m[2])};
}

struct Iperf {
  std::optional<double> goodput_mbit;  // the receiver's, over the measured seconds
  std::vector<std::pair<double, double>> intervals;  // (seconds, bytes) each
  std::string error;
};

Iperf iperf(const std::string& host, const std::string& target, const char* port, bool download, int seconds,
            std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"iperf3", "-c", target, "-p", port, "-t", std::to_string(seconds), "-J",
                                   "--connect-timeout", "3000"};
  if (download) argv.push_back("-R");
  argv.insert(argv.end(), extra.begin(), extra.end());
  const CommandResult r = run_in(host, argv, kIperfTimeout);
  Iperf out;
  const auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (j.is_discarded() || !j.contains("end") || !j["end"].contains("sum_received")) {
    out.error = r.err + r.out.substr(0, 400);
    return out;
  }
  out.goodput_mbit = j["end"]["sum_received"]["bits_per_second"].get<double>() / 1e6;
  // The receiver's intervals: the client's own for a download, the server's
  // (--get-server-output) for an upload; a sender's show its socket writes.
  const nlohmann::json* intervals = &j["intervals"];
  if (!download && j.contains("server_output_json")) intervals = &j["server_output_json"]["intervals"];
  for (const auto& iv : *intervals)
    out.intervals.emplace_back(iv["sum"]["seconds"].get<double>(), iv["sum"]["bytes"].get<double>());
  return out;
}

LabParams profile(const std::string& name, std::vector<std::string> extra = {}) {
  LabParams p;
  p.profile = name;
  p.extra_args = std::move(extra);
  return p;
}

#define REQUIRE_LAB_OR_SKIP()                                                         \
  do {                                                                                \
    if (auto why = unavailable_reason()) GTEST_SKIP() << "line lab unavailable: " << *why; \
  } while (0)

TEST(LabProfiles, EachLineRunsAtItsShapedRateFromSlowDslToGigabit) {
  REQUIRE_LAB_OR_SKIP();
  for (const char* name : {"dsl-2-0.5", "cable-50-10", "cable-300-50", "fibre-500-500", "fibre-1000-1000"}) {
    SCOPED_TRACE(name);
    LabGuard guard(profile(name));
    ASSERT_TRUE(guard.up()) << guard.error();
    ASSERT_TRUE(lab_sh({"serve"}).ok());
    const std::optional<Line> line = line_of_lab();
    ASSERT_TRUE(line.has_value());
    const std::string server = lab_addr("server");
    struct Dir {
      const char* what;
      const char* port;
      bool download;
      double mbit;
    };
    for (const Dir& d : {Dir{"download", kPortDown, true, line->down_mbit}, Dir{"upload", kPortUp, false, line->up_mbit}}) {
      const double expected = d.mbit * kGoodputShare;
      Iperf r = iperf("client", server, d.port, d.download, kMeasureSeconds, {"-O", "1"});
      ASSERT_TRUE(r.goodput_mbit.has_value()) << d.what << ": " << r.error;
      // A fast line short of its rate is measured once more: on a machine that
      // runs other labs beside this one, iperf3 itself may lack a core for a
      // moment. A shaper that is wrong is wrong twice; a rate above it is never retried.
      if (*r.goodput_mbit < expected * (1 - kRateTolerance)) {
        const Iperf again = iperf("client", server, d.port, d.download, kMeasureSeconds, {"-O", "1"});
        if (again.goodput_mbit && *again.goodput_mbit > *r.goodput_mbit) r = again;
      }
      RecordProperty(std::string(name) + "_" + d.what + "_goodput_mbit", std::to_string(*r.goodput_mbit));
      EXPECT_NEAR(*r.goodput_mbit, expected, expected * kRateTolerance) << d.what << " shaped at " << d.mbit;
    }
  }
}

// Reads a counter under /sys (which shows the namespace entered last).
std::optional<double> read_counter(const std::string& path) {
  std::ifstream in(path);
  double v = 0;
  if (!(in >> v)) return std::nullopt;
  return v;
}

TEST(LabProfiles, BoostDeliversItsBucketAtThePeakRateThenTheSustainedRate) {
  REQUIRE_LAB_OR_SKIP();
  // The profile: sustained 20/5 Mbit/s, peak 100/20, buckets of 10 MB down and 2 MB up.
  // Truth is what leaves each shaper: the isp's line0 (down), the router's wan0 (up).
  struct Case {
    const char* what;
    const char* port;
    bool download;
    const char* host;
    const char* dev;
    double sustained_mbit, peak_mbit, bucket_mb;
    int seconds;
  };
  const Case cases[] = {{"download", kPortDown, true, "isp", "line0", 20, 100, 10, 4},
                        {"upload", kPortUp, false, "router", "wan0", 5, 20, 2, 5}};
  constexpr auto kSample = 100ms;
  constexpr std::size_t kRateWindow = 2;  // samples: 200 ms per rate
  constexpr std::size_t kTailSamples = 10;
  LabGuard guard(profile("boost-20-100"));
  ASSERT_TRUE(guard.up()) << guard.error();
  ASSERT_TRUE(lab_sh({"serve"}).ok());
  const std::string server = lab_addr("server");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<double, double>> samples;  // (seconds, bytes)
    std::future<Iperf> transfer;
    {
      ScopedNetns in_shaper(c.host);
      ASSERT_TRUE(in_shaper.ok()) << in_shaper.error();
      const std::string path = std::string("/sys/class/net/") + c.dev + "/statistics/tx_bytes";
      const auto t0 = Clock::now();
      transfer = std::async(std::launch::async, [&] { return iperf("client", server, c.port, c.download, c.seconds); });
      for (auto next = t0; transfer.wait_until(next) != std::future_status::ready; next += kSample) {
        const std::optional<double> v = read_counter(path);
        ASSERT_TRUE(v.has_value()) << path;
        samples.emplace_back(std::chrono::duration<double>(Clock::now() - t0).count(), *v);
      }
    }
    ASSERT_TRUE(transfer.get().goodput_mbit.has_value());
    ASSERT_GT(samples.size(), kTailSamples + kRateWindow);
    auto rate_mbit = [&](std::size_t from, std::size_t to) {
      return (samples[to].second - samples[from].second) * 8 / 1e6 / (samples[to].first - samples[from].first);
    };
    // The peak phase ends at the last window above the midpoint of the two rates.
    const double mid_mbit = (c.peak_mbit + c.sustained_mbit) / 2;
    double best_mbit = 0;
    std::size_t peak_end = 0;
    for (std::size_t i = kRateWindow; i < samples.size(); ++i) {
      const double r = rate_mbit(i - kRateWindow, i);
      best_mbit = std::max(best_mbit, r);
      if (r > mid_mbit) peak_end = i;
    }
    const double peak_bytes = samples[peak_end].second - samples.front().second;
    // The bucket drains at peak minus sustained while frames leave at the peak rate.
    const double expected_peak_bytes = c.bucket_mb * 1e6 * c.peak_mbit / (c.peak_mbit - c.sustained_mbit);
    RecordProperty(std::string(c.what) + "_peak_bytes", std::to_string(peak_bytes));
    EXPECT_NEAR(peak_bytes, expected_peak_bytes, expected_peak_bytes * 0.2);
    EXPECT_NEAR(best_mbit, c.peak_mbit, c.peak_mbit * 0.1);
    // Then the sustained rate, over the last second of the transfer (its last sample
    // may fall after the end).
    const std::size_t last = samples.size() - 2;
    const double tail_mbit = rate_mbit(last - kTailSamples, last);
    EXPECT_NEAR(tail_mbit, c.sustained_mbit, c.sustained_mbit * 0.1);
  }
}

// `lab.sh reshape` changes both shapers in place (a retrain, evening
// congestion): the line carries the new rate, then the old one again, and the
// lab is not rebuilt for it (the relay keeps running).
TEST(LabProfiles, ReshapeChangesTheShapedRatesInPlaceAndBack) {
  REQUIRE_LAB_OR_SKIP();
  LabGuard guard(profile("cable-50-10"));
  ASSERT_TRUE(guard.up()) << guard.error();
  ASSERT_TRUE(lab_sh({"serve"}).ok());
  const std::string server = lab_addr("server");
  // The relay of this lab only (other labs may run beside it): the relay processes of the wire namespace.
  const std::vector<std::string> relay_pids = {
      "exec", "wire", "sh", "-c", "pgrep --ns $$ --nslist net -f '[d]elay_relay'; true"};
  const CommandResult pids_before = lab_sh(relay_pids);
  ASSERT_FALSE(pids_before.out.empty()) << pids_before.err;
  struct Step {
    double down_mbit, up_mbit;
  };
  for (const Step& st : {Step{20, 4}, Step{50, 10}}) {
    SCOPED_TRACE(std::to_string(st.down_mbit));
    const CommandResult r = lab_sh({"reshape", "--down-mbit", std::to_string(st.down_mbit), "--up-mbit",
                                    std::to_string(st.up_mbit)});
    ASSERT_TRUE(r.ok()) << r.err;
    for (bool download : {true, false}) {
      const double expected = (download ? st.down_mbit : st.up_mbit) * kGoodputShare;
      const Iperf got = iperf("client", server, download ? kPortDown : kPortUp, download, kMeasureSeconds, {"-O", "1"});
      ASSERT_TRUE(got.goodput_mbit.has_value()) << got.error;
      EXPECT_NEAR(*got.goodput_mbit, expected, expected * kRateTolerance) << (download ? "download" : "upload");
    }
  }
  EXPECT_EQ(lab_sh(relay_pids).out, pids_before.out) << "the relay was restarted";
  const CommandResult st = lab_sh({"status"});
  EXPECT_NE(st.out.find("reshaped: down_mbit=50"), std::string::npos) << st.out;
}

// The Wi-Fi profile: the delay line releases frames in aggregates every 2-4
// ms, so a download reaches the client in clumps with idle gaps between them,
// and the line still carries its shaped rate.
TEST(LabProfiles, WifiDeliversInJitteredAggregatesAtTheShapedRate) {
  REQUIRE_LAB_OR_SKIP();
  LabGuard guard(profile("wifi-50-10"));
  ASSERT_TRUE(guard.up()) << guard.error();
  ASSERT_TRUE(lab_sh({"serve"}).ok());
  const std::string server = lab_addr("server");
  const std::optional<Line> line = line_of_lab();
  ASSERT_TRUE(line.has_value());
  std::vector<double> change_times;  // seconds at which the client's rx counter moved
  std::future<Iperf> transfer;
  {
    ScopedNetns in_client("client");
    ASSERT_TRUE(in_client.ok()) << in_client.error();
    const std::string path = "/sys/class/net/cli0/statistics/rx_bytes";
    const auto t0 = Clock::now();
    transfer = std::async(std::launch::async, [&] { return iperf("client", server, kPortDown, true, 4, {"-O", "1"}); });
    std::optional<double> last = read_counter(path);
    while (transfer.wait_for(100us) != std::future_status::ready) {
      const std::optional<double> v = read_counter(path);
      ASSERT_TRUE(v.has_value()) << path;
      if (last && *v > *last) change_times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      last = v;
    }
  }
  const Iperf got = transfer.get();
  ASSERT_TRUE(got.goodput_mbit.has_value()) << got.error;
  const double expected = line->down_mbit * kGoodputShare;
  EXPECT_NEAR(*got.goodput_mbit, expected, expected * kRateTolerance);
  // At 50 Mbit/s a frame arrives every 0.24 ms; in aggregates the counter moves
  // only every 2-4 ms. The median gap between moves (the sampler polls every
  // 0.1 ms) tells the two apart.
  ASSERT_GT(change_times.size(), 100u);
  std::vector<double> gaps;
  for (std::size_t i = 1; i < change_times.size(); ++i) gaps.push_back(change_times[i] - change_times[i - 1]);
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  const double median_gap_ms = gaps[gaps.size() / 2] * 1000;
  RecordProperty("median_gap_ms", std::to_string(median_gap_ms));
  EXPECT_GE(median_gap_ms, 1.5);
  EXPECT_LE(median_gap_ms, 6.0);
}

// ---------------------------------------------------------------- Time-Exceeded
constexpr std::uint16_t kTracePort = 33434;
constexpr int kProbes = 20;
constexpr auto kProbeSpacing = 20ms;
constexpr auto kAnswerWait = 1000ms;

// Sends kProbes TTL-limited datagrams to the server at kProbeSpacing and
// counts the Time-Exceeded answers per offender address.
std::map<std::string, int> time_exceeded_answers(int ttl) {
  std::map<std::string, int> answers;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answers;
  const int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kTracePort);
  inet_pton(AF_INET, lab_addr("server").c_str(), &to.sin_addr);
  auto drain = [&](std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{fd, 0, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return;
      char data[512], control[512];
      iovec iov{data, sizeof data};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) continue;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
        const auto* ee = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
        if (ee->ee_origin != SO_EE_ORIGIN_ICMP || ee->ee_type != ICMP_TIME_EXCEEDED) continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(SO_EE_OFFENDER(ee))->sin_addr, text, sizeof text);
        ++answers[text];
      }
    }
  };
  const char payload[] = "tqlx-probe";
  for (int i = 0; i < kProbes; ++i) {
    // After an error the next send reports it (EHOSTUNREACH) instead of sending: send again.
    for (int attempt = 0; attempt < 2; ++attempt)
      if (sendto(fd, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0) break;
    drain(kProbeSpacing);
  }
  drain(kAnswerWait);
  close(fd);
  return answers;
}

TEST(LabProfiles, EachRouterVariantAnswersTtlLimitedProbesAsItShould) {
  REQUIRE_LAB_OR_SKIP();
  struct Case {
    const char* profile;
    int router_min, router_max;  // answers from hop 1 of kProbes
    int isp_min;                 // answers from hop 2
  };
  const Case cases[] = {
      {"default", kProbes, kProbes, kProbes},   // lenient: every probe answered
      {"strict-icmp", 1, kProbes / 2, 1},       // Linux's default limits: a few, then about one a second
      {"silent-router", 0, 0, kProbes},         // the router says nothing; the isp still answers
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    LabGuard guard(profile(c.profile));
    ASSERT_TRUE(guard.up()) << guard.error();
    const std::string router = lab_addr("router");
    const std::string isp = lab_addr("isp");
    ScopedNetns in_client("client");
    ASSERT_TRUE(in_client.ok()) << in_client.error();
    auto hop1 = time_exceeded_answers(1);
    auto hop2 = time_exceeded_answers(2);
    EXPECT_GE(hop1[router], c.router_min);
    EXPECT_LE(hop1[router], c.router_max);
    EXPECT_GE(hop2[isp], c.isp_min);
    EXPECT_EQ(hop1.size() - (hop1.count(router) ? 1 : 0), 0u) << "hop 1 answered from elsewhere";
  }
}

// ---------------------------------------------------------------- addressing
TEST(LabProfiles, CarrierGradeNatPutsTheLineIn100_64AndTranslatesAgainAtTheIsp) {
  REQUIRE_LAB_OR_SKIP();
  LabGuard guard(profile("cgn"));
  ASSERT_TRUE(guard.up()) << guard.error();
  ASSERT_TRUE(lab_sh({"serve"}).ok());
  const auto in_cgn_range = [](const std::string& a) {
    in_addr v{};
    return inet_pton(AF_INET, a.c_str(), &v) == 1 && (ntohl(v.s_addr) & 0xFFC00000u) == 0x64400000u;  // 100.64/10
  };
  const std::string isp = lab_addr("isp");
  EXPECT_TRUE(in_cgn_range(isp)) << isp;
  EXPECT_TRUE(in_cgn_range(lab_addr("wan"))) << lab_addr("wan");
  const CommandResult wan = run_in("router", {"ip", "-4", "-o", "addr", "show", "dev", "wan0"});
  EXPECT_NE(wan.out.find(lab_addr("wan") + "/"), std::string::npos) << wan.out;
  {
    ScopedNetns in_client("client");
    ASSERT_TRUE(in_client.ok()) << in_client.error();
    auto hop2 = time_exceeded_answers(2);
    EXPECT_GT(hop2[isp], 0) << "hop 2 should answer from its 100.64/10 address";
  }
  // The server sees the isp's core address, not the subscriber's 100.64 one.
  auto transfer = std::async(std::launch::async, [&] {
    return iperf("client", lab_addr("server"), kPortDown, true, 3);
  });
  std::string peers;
  for (auto until = Clock::now() + 3s; Clock::now() < until && peers.empty(); std::this_thread::sleep_for(200ms))
    peers = run_in("server", {"ss", "-Htn", "state", "established", "( sport = :5202 )"}).out;
  EXPECT_TRUE(transfer.get().goodput_mbit.has_value());
  EXPECT_NE(peers.find("198.19.1.1:"), std::string::npos) << peers;
  EXPECT_EQ(peers.find("100.64."), std::string::npos) << peers;
}

TEST(LabProfiles, HousemateSharesTheShapedLine) {
  REQUIRE_LAB_OR_SKIP();
  LabGuard guard(profile("housemate"));
  ASSERT_TRUE(guard.up()) << guard.error();
  ASSERT_TRUE(lab_sh({"serve"}).ok());
  const std::optional<Line> line = line_of_lab();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(lab_addr("client").rfind("192.168.1.", 0), 0u) << "a home on RFC 1918 addresses";
  EXPECT_EQ(lab_addr("mate").rfind("192.168.1.", 0), 0u);
  const std::string server = lab_addr("server");
  // The housemate pulls at 40 % of the line while the client pulls all it can.
  const std::string share = std::to_string(line->down_mbit * 0.4) + "M";
  auto mate = std::async(std::launch::async, [&] {
    return iperf("mate", server, kPortMateDown, true, kMeasureSeconds, {"-O", "1", "-b", share});
  });
  const Iperf mine = iperf("client", server, kPortDown, true, kMeasureSeconds, {"-O", "1"});
  const Iperf theirs = mate.get();
  ASSERT_TRUE(mine.goodput_mbit && theirs.goodput_mbit) << mine.error << theirs.error;
  const double line_goodput = line->down_mbit * kGoodputShare;
  RecordProperty("client_mbit", std::to_string(*mine.goodput_mbit));
  RecordProperty("housemate_mbit", std::to_string(*theirs.goodput_mbit));
  EXPECT_NEAR(*mine.goodput_mbit + *theirs.goodput_mbit, line_goodput, line_goodput * kRateTolerance);
  EXPECT_GE(*theirs.goodput_mbit, line_goodput * 0.15) << "the housemate's flow got no share";
  EXPECT_LE(*mine.goodput_mbit, line_goodput * 0.85) << "the client kept the whole line";
}

// The upload shaper's bucket (burst_up_bytes): the profile sets it on the
// router's tbf and a reshape keeps it.
TEST(LabProfiles, UploadBucketHoldsThroughAReshape) {
  REQUIRE_LAB_OR_SKIP();
  LabGuard guard(profile("cable-50-10-bucket16k"));
  ASSERT_TRUE(guard.up()) << guard.error();
  const auto qdisc = [] { return run_in("router", {"tc", "qdisc", "show", "dev", "wan0"}).out; };
  EXPECT_NE(qdisc().find("rate 10Mbit burst 16000b"), std::string::npos) << qdisc();
  ASSERT_TRUE(lab_sh({"reshape", "--up-mbit", "5"}).ok());
  EXPECT_NE(qdisc().find("rate 5Mbit burst 16000b"), std::string::npos) << qdisc();
  const CommandResult bad = lab_sh({"up", "--profile", "cable-50-10", "--burst-up-bytes", "100"});
  EXPECT_NE(bad.err.find("burst_up_bytes needs"), std::string::npos) << bad.err;
}

// traffic.sh's route-loss part cuts the client's default route during an
// upload beside it and gives it back exactly as it was.
TEST(LabProfiles, RouteLossCutsTheUploadAndGivesTheRouteBackAsItWas) {
  REQUIRE_LAB_OR_SKIP();
  LabGuard guard(profile("cable-50-10"));
  ASSERT_TRUE(guard.up()) << guard.error();
  const auto routes = [] { return run_in("client", {"ip", "route", "show"}).out; };
  const std::string before = routes();
  ASSERT_NE(before.find("default via "), std::string::npos) << before;
  auto plan = std::async(std::launch::async, [] {
    return run_command({std::string(TEQO_SOURCE_DIR) + "/tools/lab/traffic.sh", "bulk-up:3+route-loss:8:1"}, 60s);
  });
  bool cut = false;
  for (auto until = Clock::now() + 15s; Clock::now() < until && !cut; std::this_thread::sleep_for(100ms))
    cut = routes().find("default") == std::string::npos;
  const CommandResult r = plan.get();
  EXPECT_TRUE(cut) << "the default route never went";
  EXPECT_TRUE(r.ok()) << r.err;
  for (const char* mark : {"upload-flowing", "route-lost", "route-back", "result bulk-up"})
    EXPECT_NE(r.out.find(mark), std::string::npos) << mark << "\n" << r.out;
  EXPECT_EQ(routes(), before);
}

// traffic.sh's gw-silent part: during an upload beside it the router drops
// every frame from the client and sends it none, ARP included, while the
// client's link and route stay up; then it answers again with its rules as
// they were.
TEST(LabProfiles, GatewaySilenceDropsTheClientsFramesAndAnswersAgainAsItWas) {
  REQUIRE_LAB_OR_SKIP();
  LabGuard guard(profile("cable-50-10"));
  ASSERT_TRUE(guard.up()) << guard.error();
  const std::string router = lab_addr("router");
  const auto routes = [] { return run_in("client", {"ip", "route", "show"}).out; };
  const auto tables = [] { return run_in("router", {"nft", "list", "tables"}).out; };
  const auto link_up = [] {
    return run_in("client", {"ip", "-o", "link", "show", "dev", "cli0"}).out.find("LOWER_UP") != std::string::npos;
  };
  const auto ping_router = [&] {
    return run_in("client", {"ping", "-n", "-q", "-c", "2", "-i", "0.3", "-W", "1", router}).ok();
  };
  const std::string routes_before = routes();
  const std::string tables_before = tables();
  ASSERT_TRUE(ping_router());
  auto plan = std::async(std::launch::async, [] {
    return run_command({std::string(TEQO_SOURCE_DIR) + "/tools/lab/traffic.sh", "bulk-up:14+gw-silent:9:1"}, 60s);
  });
  bool silent = false;
  for (auto until = Clock::now() + 20s; Clock::now() < until && !silent; std::this_thread::sleep_for(100ms))
    silent = tables().find("tqlx_gw_silent") != std::string::npos;
  ASSERT_TRUE(silent) << "the router never went silent";
  // Silent: no answer, not even to ARP once the client forgets the router's address.
  EXPECT_FALSE(ping_router());
  ASSERT_TRUE(run_in("client", {"ip", "neigh", "flush", "dev", "cli0"}).ok());
  EXPECT_FALSE(ping_router());
  const std::string neigh = run_in("client", {"ip", "neigh", "show", router}).out;
  EXPECT_EQ(neigh.find("lladdr"), std::string::npos) << "ARP was answered: " << neigh;
  EXPECT_TRUE(link_up());
  EXPECT_EQ(routes(), routes_before);
  const CommandResult r = plan.get();
  EXPECT_TRUE(r.ok()) << r.err;
  for (const char* mark : {"upload-flowing", "gw-silent", "gw-back", "result bulk-up"})
    EXPECT_NE(r.out.find(mark), std::string::npos) << mark << "\n" << r.out;
  EXPECT_EQ(tables(), tables_before);
  EXPECT_TRUE(ping_router());
  EXPECT_TRUE(link_up());
  EXPECT_EQ(routes(), routes_before);
}

TEST(LabProfiles, NasTrafficNeverCrossesTheLine) {
  REQUIRE_LAB_OR_SKIP();
  LabGuard guard(profile("nas"));
  ASSERT_TRUE(guard.up()) << guard.error();
  ASSERT_TRUE(lab_sh({"serve"}).ok());
  const std::optional<Line> line = line_of_lab();
  ASSERT_TRUE(line.has_value());
  auto wan_bytes = [] {
    const CommandResult r = run_in("router", {"cat", "/sys/class/net/wan0/statistics/tx_bytes",
                                              "/sys/class/net/wan0/statistics/rx_bytes"});
    std::istringstream in(r.out);
    double tx = 0, rx = 0;
    in >> tx >> rx;
    return tx + rx;
  };
  const double wan_before = wan_bytes();
  // A copy to the NAS at four times the line's download rate.
  const double copy_mbit = line->down_mbit * 4;
  const Iperf copy = iperf("client", lab_addr("nas"), kPortNas, false, kMeasureSeconds,
                           {"-b", std::to_string(copy_mbit) + "M"});
  const double wan_after = wan_bytes();
  ASSERT_TRUE(copy.goodput_mbit.has_value()) << copy.error;
  EXPECT_GT(*copy.goodput_mbit, copy_mbit * 0.8) << "the LAN copy was held to a line rate";
  // Only stray frames (ARP, a few IGD or router packets), never the copy's megabytes.
  EXPECT_LT(wan_after - wan_before, 20000) << "NAS traffic crossed the line";
}

TEST(LabProfiles, ARouterWithUpnpOffOffersNoIgd) {
  REQUIRE_LAB_OR_SKIP();
  // The UPnP IGD's HTTP port on the router's LAN side: listening with the
  // default router, nothing there with igd=0 (the housemate still at home).
  const auto igd_listening = [] {
    return !run_in("router", {"ss", "-Hltn", "( sport = :5000 )"}).out.empty();
  };
  {
    LabGuard guard(profile("housemate"));
    ASSERT_TRUE(guard.up()) << guard.error();
    EXPECT_TRUE(igd_listening());
  }
  LabGuard guard(profile("housemate-noigd"));
  ASSERT_TRUE(guard.up()) << guard.error();
  EXPECT_FALSE(igd_listening());
  EXPECT_NE(lab_sh({"status"}).out.find(" igd=0"), std::string::npos);
  EXPECT_TRUE(run_in("mate", {"true"}).ok());
}

TEST(LabProfiles, AFaultyProfileIsRefusedNamingItsLine) {
  REQUIRE_LAB_OR_SKIP();
  SessionLock lock;  // should a profile pass by mistake, it must not rebuild someone's lab
  ASSERT_TRUE(lock.held()) << lock.error();
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"down_mbit=50\nup_mbit=fast\n", ":2: up_mbit needs a non-negative number"},
      {"# a comment\ncolour=blue\n", ":2: unknown setting 'colour'"},
      {"icmp=sometimes\n", ":1: icmp must be lenient, strict or silent"},
      {"cgn=yes\n", ":1: cgn must be 0 or 1"},
      {"down_mbit=50\nnot a setting\n", ":2: not a key=value line"},
      {"down_mbit=50\nboost_down_peak_mbit=40\nboost_down_mbyte=5\n", "peak above the sustained rate"},
  };
  const std::string path = std::string(std::getenv("TEQO_CONFIG_DIR")) + "/faulty.conf";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    {
      std::ofstream out(path);
      out << c.text;
    }
    const CommandResult r = lab_sh({"up", "--profile", path});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_NE(lab_sh({"up", "--profile", "no-such-line"}).err.find("no profile 'no-such-line'"), std::string::npos);
}

}  // namespace
}  // namespace lineest::lab
