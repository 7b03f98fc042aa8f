// Network environment in the line lab: the router's web-page title as the
// gateway-identification worker reads it, and the connection census of the
// client seat (a connection of another process to the router is a gateway
// flow, one to the server is internet traffic, our own ones count nowhere).
#include <arpa/inet.h>
#include <net/if.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "lineest/netenv/connection_census.h"
#include "lineest/netenv/gateway_id.h"
#include "lineest/netenv/gateway_title.h"
#include "lineest/netenv/lan_policy.h"
#include "lineest/netenv/nic_offloads.h"
#include "lineest/core/estimator.h"
#include "lineest/store/line_identity.h"
#include "tests/lab/driver_support.h"
#include "tests/lab/lab_support.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

constexpr int kConnectTimeoutMs = 700;  // the worker's own time-outs
constexpr int kIoTimeoutMs = 1500;

class NetenvLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { guard_ = std::make_unique<lab::LabGuard>(lab::LabParams{}); }
  static void TearDownTestSuite() { guard_.reset(); }
  void SetUp() override { TEQO_LAB_REQUIRE(*guard_); }
  static inline std::unique_ptr<lab::LabGuard> guard_;
};

int connect_to(const std::string& ip, std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(NetenvLabTest, RouterPageTitle) {
  const std::string router = lab::lab_addr("router");
  ASSERT_FALSE(router.empty());
  lab::ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  EXPECT_EQ(gateway_http_title(router, kConnectTimeoutMs, kIoTimeoutMs), "TQLX Lab Router");

  // After that exchange the router is a live neighbour, and the client's link carries its address.
  const auto neighbours = read_neighbour_table();
  EXPECT_EQ(neighbour_state_of(neighbours, {router, "", 0}), kNeighbourLive);
  const auto own = adapter_addresses(if_nametoindex("cli0"));
  EXPECT_NE(std::find(own.begin(), own.end(), lab::lab_addr("client")), own.end());
  // The server has no web page: a refused connection gives an empty title at once.
  EXPECT_EQ(gateway_http_title(lab::lab_addr("server"), kConnectTimeoutMs, kIoTimeoutMs), "");
}

TEST_F(NetenvLabTest, GatewayIdLinesOfTheClientSeat) {
  lab::ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  const LineIdentity id = identify_line(0);
  ASSERT_EQ(id.gateway_ip, lab::lab_addr("router"));
  // The lab's veth MACs are random, locally administered addresses.
  EXPECT_EQ(gateway_vendor_line(id.line, ""), "gateway id: oui_vendor=? (locally administered)");

  // The worker with the real page fetch; the PTR lookup is scripted so that no
  // resolver is asked from inside the lab.
  auto channel = std::make_shared<GidAsyncChannel>();
  GatewayIdJob job{channel, id.gateway_ip, static_cast<int>(id.ifindex), false, {}};
  job.sources.reverse_dns = [](const std::string&) { return std::string(); };
  gateway_id_worker(job);
  std::lock_guard g(channel->mutex);
  EXPECT_TRUE(channel->done);
  EXPECT_EQ(channel->line, "gateway id: http_title=\"TQLX Lab Router\"");
}

TEST_F(NetenvLabTest, CensusOfTheClientSeat) {
  const std::string router = lab::lab_addr("router");
  const std::string server = lab::lab_addr("server");
  ASSERT_FALSE(router.empty());
  ASSERT_FALSE(server.empty());

  // A listener in the server's namespace (a socket stays in the namespace it was made in).
  int listener = -1;
  std::uint16_t port = 0;
  {
    lab::ScopedNetns in_server("server");
    ASSERT_TRUE(in_server.ok()) << in_server.error();
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, server.c_str(), &a.sin_addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }

  lab::ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // another process: holds one connection to the router and one to the server
    (void)connect_to(router, 80);
    (void)connect_to(server, port);
    sleep(10);
    _exit(0);
  }
  const int own = connect_to(server, port);  // ours: excluded
  EXPECT_GE(own, 0);

  LanShareCensus c;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  do {
    connection_census(c, static_cast<std::uint32_t>(getpid()));
    if (c.gateway_flows == 1 && c.wan == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  if (own >= 0) close(own);
  close(listener);

  EXPECT_EQ(c.gateway_flows, 1);  // the other process's connection to the router itself
  EXPECT_EQ(c.wan, 1);            // its connection to the server, through the gateway
  EXPECT_EQ(c.via_gateway, 1);
  EXPECT_EQ(c.lan, 0);
}

TEST_F(NetenvLabTest, ClientLinkOffloadsMatchEthtool) {
  // What ethtool itself says about the client's link (run inside its namespace).
  const auto k = lab::run_in("client", {"ethtool", "-k", "cli0"});
  if (!k.ok()) GTEST_SKIP() << "ethtool not available: " << k.err;
  const bool gro_on = k.out.find("generic-receive-offload: on") != std::string::npos;
  const bool tso_on = k.out.find("tx-tcp-segmentation: on") != std::string::npos;

  lab::ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  const int ifindex = static_cast<int>(if_nametoindex("cli0"));
  ASSERT_GT(ifindex, 0);
  const NicOffloads o = query_nic_offload_wmi(ifindex, 1.0);
  ASSERT_EQ(o.rsc.st, "ok");
  EXPECT_EQ(o.glob.rsc, gro_on ? 1 : 0);
  EXPECT_EQ(o.lso.op4, tso_on ? 1 : 0);
  EXPECT_EQ(o.udp_evt.decl, "unknown");
}

// The running program on the lab's client: the default route deleted and put
// back, and the router's side of the client's link switched off and on (the
// client's link loses its carrier, its route stays), each traced once each way.
TEST_F(NetenvLabTest, LosingAndRegainingTheRouteAndTheLinkIsTraced) {
  using namespace std::chrono_literals;
  testing_support::TempDir dir;
  testing_support::ScopedEnv config_dir("TEQO_CONFIG_DIR", dir.path().c_str());
  lab::set_lab_probe_targets();
  const std::string router = lab::lab_addr("router");
  ASSERT_FALSE(router.empty());
  lab::LogLines log;
  std::unique_ptr<ILineEstimator> est;
  {
    lab::ScopedNetns in_client("client");
    ASSERT_TRUE(in_client.ok()) << in_client.error();
    est = make_estimator(lab::lab_estimator_config(0));
    est->start(log.callbacks());
  }
  ASSERT_TRUE(log.wait_for("startup bytes: ", 90s)) << log.text();
  std::this_thread::sleep_for(2s);  // the main loop's first checks
  ASSERT_TRUE(lab::run_in("client", {"ip", "route", "del", "default"}).ok());
  EXPECT_TRUE(log.wait_for("no network: no default route", 10s));
  ASSERT_TRUE(lab::run_in("client", {"ip", "route", "add", "default", "via", router}).ok());
  EXPECT_TRUE(log.wait_for("network back: default route via " + router, 10s));
  ASSERT_TRUE(lab::run_in("router", {"ip", "link", "set", "lan0", "down"}).ok());
  EXPECT_TRUE(log.wait_for("link down: cli0 has no carrier or is switched off", 10s));
  ASSERT_TRUE(lab::run_in("router", {"ip", "link", "set", "lan0", "up"}).ok());
  EXPECT_TRUE(log.wait_for("link up again: cli0", 10s));
  est->stop();
  const std::string text = log.text();
  for (const char* once : {"no network: no default route", "network back: default route", "link down", "link up again"}) {
    std::size_t n = 0;
    for (std::size_t at = text.find(once); at != std::string::npos; at = text.find(once, at + 1)) ++n;
    EXPECT_EQ(n, 1u) << once << "\n" << text;
  }
}

}  // namespace
}  // namespace lineest
