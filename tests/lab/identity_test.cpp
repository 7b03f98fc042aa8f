// Line identity in the line lab: from the client namespace the seat is the
// client's veth behind the home router. The router's MAC is the line key; with
// ARP off on the router its address stands in; without a default route the seat
// is "_|_".
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lineest/store/line_identity.h"
#include "lineest/store/line_store.h"
#include "tests/lab/lab_support.h"

namespace lineest {
namespace {

constexpr const char* kClientIf = "cli0";
constexpr const char* kRouterLanIf = "lan0";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A link's MAC as the host itself reports it (sysfs inside `lab.sh exec`).
std::string host_mac(const std::string& host, const std::string& ifname) {
  const auto r = lab::run_in(host, {"cat", "/sys/class/net/" + ifname + "/address"});
  return r.ok() ? trimmed(r.out) : std::string();
}

class IdentityLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { guard_ = std::make_unique<lab::LabGuard>(lab::LabParams{}); }
  static void TearDownTestSuite() { guard_.reset(); }
  void SetUp() override { TEQO_LAB_REQUIRE(*guard_); }
  static inline std::unique_ptr<lab::LabGuard> guard_;
};

TEST_F(IdentityLabTest, RouterMacIsTheLineKey) {
  const std::string client_mac = host_mac("client", kClientIf);
  const std::string router_mac = host_mac("router", kRouterLanIf);
  ASSERT_EQ(client_mac.size(), 17u);
  ASSERT_EQ(router_mac.size(), 17u);
  // Start with an empty neighbour cache, so the entry has to be resolved.
  ASSERT_TRUE(lab::run_in("client", {"ip", "neigh", "flush", "dev", kClientIf}).ok());

  lab::ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  const LineIdentity id = identify_line(0);
  EXPECT_EQ(id.nic, client_mac);
  EXPECT_EQ(id.line, router_mac);
  EXPECT_EQ(id.gateway_ip, lab::lab_addr("router"));
  EXPECT_GT(id.ifindex, 0u);
  EXPECT_EQ(seat_key(id.nic, id.line), client_mac + "|" + router_mac);
}

TEST_F(IdentityLabTest, RouterWithoutArpIsKnownByItsAddress) {
  const std::string client_mac = host_mac("client", kClientIf);
  ASSERT_TRUE(lab::run_in("router", {"ip", "link", "set", "dev", kRouterLanIf, "arp", "off"}).ok());
  ASSERT_TRUE(lab::run_in("client", {"ip", "neigh", "flush", "dev", kClientIf}).ok());
  LineIdentity id;
  {
    lab::ScopedNetns in_client("client");
    ASSERT_TRUE(in_client.ok()) << in_client.error();
    id = identify_line(0);
  }
  lab::run_in("router", {"ip", "link", "set", "dev", kRouterLanIf, "arp", "on"});
  EXPECT_EQ(id.nic, client_mac);
  EXPECT_EQ(id.line, lab::lab_addr("router"));
  EXPECT_EQ(id.gateway_ip, lab::lab_addr("router"));
}

TEST_F(IdentityLabTest, NoDefaultRouteIsTheUnknownSeat) {
  ASSERT_TRUE(lab::run_in("client", {"ip", "route", "del", "default"}).ok());
  LineIdentity id;
  {
    lab::ScopedNetns in_client("client");
    ASSERT_TRUE(in_client.ok()) << in_client.error();
    id = identify_line(0);
  }
  lab::run_in("client", {"ip", "route", "add", "default", "via", lab::lab_addr("router")});
  EXPECT_EQ(id.nic, "_");
  EXPECT_EQ(id.line, "_");
  EXPECT_EQ(id.gateway_ip, "");
  EXPECT_EQ(id.ifindex, 0u);
  EXPECT_EQ(seat_key(id.nic, id.line), "_|_");
}

}  // namespace
}  // namespace lineest
