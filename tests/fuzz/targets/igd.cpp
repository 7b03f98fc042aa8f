// The UPnP IGD control point: SSDP answers, device descriptions and SOAP replies.
// The input is every answer the "gateway" gives (a scripted exchange, no
// network), so one input drives discovery, the counter choice, two polls and the
// link label; the text helpers also see it directly.
#include <atomic>

#include "lineest/gateway/gateway_wan_meter.h"
#include "lineest/gateway/igd_client.h"
#include "tests/fuzz/fuzz_targets.h"

namespace teqo_fuzz {
namespace {
constexpr const char* kGateway = "198.18.0.1";
}

int fuzz_igd(const std::uint8_t* data, std::size_t size) {
  const std::string input(as_text(data, size));

  // The text functions on their own.
  (void)lineest::http_body(input);
  (void)lineest::ssdp_location(input);
  std::vector<std::string> locations;
  lineest::keep_ssdp_location(input, locations);
  (void)lineest::resolve_igd_url(input);
  (void)lineest::find_wan_common_control_url(input);
  (void)lineest::parse_igd_description(input, kGateway, 80);
  (void)lineest::xml_tag_text(input, "NewTotalBytesSent");
  (void)lineest::leading_decimal(input);
  (void)lineest::soap_reply_ok(input);

  // The meter with the input as every answer.
  lineest::GatewayWanMeterConfig config;
  config.gateway = kGateway;
  config.discovery_ms = 0;
  lineest::GatewayWanMeterIo io;
  io.exchange = [&input](const std::string&, std::uint16_t, const std::string&, int, int) { return input; };
  io.ssdp_search = [&input](const std::vector<std::string>&, int, const std::atomic<bool>&) {
    return std::optional<std::vector<std::string>>(std::vector<std::string>{input});
  };
  std::int64_t now_ms = 1'700'000'000'000;
  io.unix_ms = [&now_ms] { return now_ms += 1000; };
  lineest::GatewayWanMeter meter(config, io);
  if (meter.discover()) {
    meter.choose_counter_action();
    meter.read_link_properties(true);
    (void)meter.poll_counters();
    (void)meter.poll_counters();
    meter.read_link_properties(false);
    (void)meter.window_delta(0, now_ms);
    (void)meter.take_log_lines();
  }
  return 0;
}

}  // namespace teqo_fuzz
