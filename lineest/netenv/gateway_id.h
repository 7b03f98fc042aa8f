// Gateway identification: the "gateway id:" trace lines that name the router
// behind the measured attachment. Three producers, cheapest first:
//   vendor line: the gateway MAC's OUI in a built-in table of router and modem
//                makers, plus the link's DNS suffix (built synchronously);
//   name line:   reverse-DNS name, SSID of the connected Wi-Fi network and the
//                title of the gateway's web page (a detached worker, handed
//                back through a shared channel);
//   UPnP line:   model and manufacturer from the router's UPnP description.
// No decision depends on these lines; every failure just leaves its part out.
// Texts from outside (SSID, page title, UPnP values, PTR name, DNS suffix) are
// made valid UTF-8 here; the trace log blanks their control characters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lineest {

struct OuiVendor {
  std::uint32_t oui;  // first three MAC octets, first octet most significant
  const char* name;
};
// Sorted by OUI, strictly ascending (generated: tools/oui_table/make_oui_table.py).
extern const OuiVendor kOuiVendors[];
extern const std::size_t kOuiVendorCount;

// The channel between the estimator and one worker (shared by both).
struct GidAsyncChannel {
  std::mutex mutex;
  std::string line;
  bool done = false;
};

// Where the worker's facts come from; empty members take the real ones (tests fake them).
struct GatewayIdSources {
  std::function<std::string(const std::string& addr)> reverse_dns;
  std::function<std::string(int ifindex)> wifi_ssid;
  std::function<std::string(const std::string& host, int connect_ms, int io_ms)> http_title;
};

struct GatewayIdJob {
  std::shared_ptr<GidAsyncChannel> channel;
  std::string gateway_ip;  // address text, or "_"
  int ifindex = 0;
  bool is_wifi = false;
  GatewayIdSources sources;
};

[[nodiscard]] std::string gateway_vendor_line(const std::string& line_key, const std::string& dns_suffix);
[[nodiscard]] std::string interface_dns_suffix(int ifindex);
[[nodiscard]] std::string gateway_id_line(const std::string& ptr, const std::string& ssid, const std::string& title);
[[nodiscard]] std::string gateway_upnp_line(const std::string& manufacturer, const std::string& model_name,
                                            const std::string& friendly_name);
[[nodiscard]] std::string reverse_dns_name(const std::string& addr);
// The SSID of the first connected Wi-Fi interface; empty for index 0 or below, or none.
[[nodiscard]] std::string connected_wifi_ssid(int ifindex);
[[nodiscard]] std::optional<std::string_view> oui_vendor(std::uint32_t oui);
[[nodiscard]] bool parse_mac(std::string_view text, std::array<std::uint8_t, 6>& out);
[[nodiscard]] std::string quote_value(std::string_view text);
// The worker's body: PTR name, SSID (Wi-Fi attachments only), page title, then
// the name line into the channel with done set.
void gateway_id_worker(GatewayIdJob job);
// Starts the worker on a new thread, detached at once.
void start_gateway_id_worker(GatewayIdJob job);

}  // namespace lineest
