// Real replies of the lab router's miniupnpd (tests/fixtures/igd) through the
// client's parsers, as the meter reads them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lineest/gateway/gateway_wan_meter.h"
#include "lineest/gateway/igd_client.h"

namespace lineest {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TEQO_SOURCE_DIR) + "/tests/fixtures/igd/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(IgdFixtures, MiniupnpdAnswersParseAsTheMeterNeeds) {
  const std::string ssdp = fixture("miniupnpd_ssdp_answer.txt");
  ASSERT_FALSE(ssdp.empty());
  EXPECT_EQ(ssdp_location(ssdp), "http://198.18.1.1:5000/rootDesc.xml");

  const std::string desc_reply = fixture("miniupnpd_rootdesc.http");
  // The description lists Layer3Forwarding and DeviceProtection first, and
  // WANIPConnection in a nested device after it.
  const auto d = parse_igd_description(http_body(desc_reply), "198.18.1.1", 5000);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->control.control_url, "http://198.18.1.1:5000/ctl/CmnIfCfg");
  EXPECT_EQ(d->control.path, "/ctl/CmnIfCfg");
  EXPECT_EQ(d->identity.friendly_name, "TQLX Lab Router");
  EXPECT_EQ(d->identity.manufacturer, "Debian");
  EXPECT_EQ(d->identity.model_name, "Debian router");

  const std::string bytes = fixture("miniupnpd_GetTotalBytesReceived.http");
  ASSERT_TRUE(soap_reply_ok(bytes));
  EXPECT_EQ(leading_decimal(xml_tag_text(http_body(bytes), "NewTotalBytesReceived")), 140u);

  const std::string link = fixture("miniupnpd_GetCommonLinkProperties.http");
  ASSERT_TRUE(soap_reply_ok(link));
  EXPECT_GT(leading_decimal(xml_tag_text(http_body(link), "NewLayer1DownstreamMaxBitRate")), 0u);
  EXPECT_FALSE(xml_tag_text(http_body(link), "NewWANAccessType").empty());

  // Not offered: a fault, so the meter takes the 32-bit actions.
  EXPECT_FALSE(soap_reply_ok(fixture("miniupnpd_GetAddonInfos.http")));
}

}  // namespace
}  // namespace lineest
