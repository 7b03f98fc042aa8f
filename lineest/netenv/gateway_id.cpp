/*
 * Gathers hints about what the default gateway is and formats them as "gateway id:" lines. The
 * line builders work on values they are given and return an empty string when there is nothing to
 * report. The lookups for the reverse DNS name, the wifi name and the web page title can block, so
 * a detached worker runs them one after another. It hands the finished line over through the job's
 * channel under a mutex.
 */
#include "lineest/netenv/gateway_id.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "lineest/base/thread_body.h"
#include "lineest/netenv/gateway_title.h"
#include "lineest/netenv/wifi_monitor.h"
#include "lineest/os/link_dns.h"

namespace lineest {
namespace {

constexpr int kTitleConnectTimeoutMs = 700;  // a LAN router answers a connect in a few ms
constexpr int kTitleIoTimeoutMs = 1500;
constexpr std::uint8_t kLocallyAdministeredBit = 0x02;
constexpr std::size_t kMacOctets = 6;
constexpr std::size_t kHostBufferBytes = 1025;  // NI_MAXHOST
constexpr std::string_view kLinePrefix = "gateway id:";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex2(std::uint8_t v) {
  constexpr char kHex[] = "0123456789abcdef";
  return {kHex[v >> 4], kHex[v & 0x0F]};
}

}  // namespace

bool parse_mac(std::string_view text, std::array<std::uint8_t, 6>& out) {
  // Six groups of three characters less the last colon make 17. Octet i starts at i * 3, so its
  // separator sits just before it.
  constexpr std::size_t kMacTextBytes = kMacOctets * 3 - 1;  // "aa:bb:cc:dd:ee:ff"
  if (text.size() != kMacTextBytes) return false;
  std::array<std::uint8_t, 6> bytes{};
  for (std::size_t i = 0; i < kMacOctets; ++i) {
    const std::size_t at = i * 3;
    if (i > 0 && text[at - 1] != ':') return false;
    const int hi = hex_digit(text[at]);
    const int lo = hex_digit(text[at + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  // Written after the last octet has passed, so a failed parse leaves out as it was.
  out = bytes;
  return true;
}

std::optional<std::string_view> oui_vendor(std::uint32_t oui) {
  const OuiVendor* end = kOuiVendors + kOuiVendorCount;
  const OuiVendor* it =
      std::lower_bound(kOuiVendors, end, oui, [](const OuiVendor& row, std::uint32_t key) { return row.oui < key; });
  if (it == end || it->oui != oui) return std::nullopt;
  return std::string_view(it->name);
}

std::string quote_value(std::string_view text) {
  std::string out = "\"";
  // Inner double quotes become single ones, so the closing quote stays the only other one in the
  // value and a reader can find its end without escapes.
  for (const char c : text) out.push_back(c == '"' ? '\'' : c);
  out.push_back('"');
  return out;
}

std::string gateway_vendor_line(const std::string& line_key, const std::string& dns_suffix) {
  std::string line(kLinePrefix);
  std::array<std::uint8_t, 6> mac{};
  if (parse_mac(line_key, mac)) {
    // A locally administered address carries no vendor prefix to look up. First octet a6 has the
    // bit set (0xa6 & 0x02 is 2), while a4 does not.
    if (mac[0] & kLocallyAdministeredBit) {
      line += " oui_vendor=? (locally administered)";
    } else {
      const std::string oui_text = hex2(mac[0]) + ":" + hex2(mac[1]) + ":" + hex2(mac[2]);
      // Packs the first three octets with the first on top, as the table key: 00:1a:2b gives
      // 0x001a2b.
      const std::uint32_t key = (std::uint32_t{mac[0]} << 16) | (std::uint32_t{mac[1]} << 8) | mac[2];
      const auto name = oui_vendor(key);
      line += " oui_vendor=" + std::string(name ? *name : "?") + " (oui " + oui_text + ")";
    }
  }
  if (!dns_suffix.empty()) line += " dns_suffix=" + valid_utf8_text(dns_suffix);
  // A line that gained nothing is dropped, so the bare prefix is not returned.
  return line == kLinePrefix ? std::string() : line;
}

std::string interface_dns_suffix(int ifindex) {
  if (ifindex <= 0) return {};
  return os::link_dns_suffix(ifindex);
}

std::string gateway_id_line(const std::string& ptr, const std::string& ssid, const std::string& title) {
  if (ptr.empty() && ssid.empty() && title.empty()) return {};
  std::string line(kLinePrefix);
  if (!ptr.empty()) line += " ptr=" + valid_utf8_text(ptr);
  if (!ssid.empty()) line += " wifi_ssid=" + quote_value(valid_utf8_text(ssid));
  if (!title.empty()) line += " http_title=" + quote_value(valid_utf8_text(title));
  return line;
}

std::string gateway_upnp_line(const std::string& manufacturer, const std::string& model_name,
                              const std::string& friendly_name) {
  // The friendly name stands in for the model when the device gives none, and is printed under the
  // same upnp_model key.
  const std::string& model = model_name.empty() ? friendly_name : model_name;
  if (model.empty() && manufacturer.empty()) return {};
  std::string line(kLinePrefix);
  if (!model.empty()) line += " upnp_model=" + quote_value(valid_utf8_text(model));
  if (!manufacturer.empty()) line += " upnp_manufacturer=" + quote_value(valid_utf8_text(manufacturer));
  return line;
}

std::string reverse_dns_name(const std::string& addr) {
  if (addr.empty()) return {};
  sockaddr_storage ss{};
  socklen_t len = 0;
  // Both pointers view the same storage, which is large enough for either family. The family and
  // length are set once a parse succeeds, since getnameinfo reads the address by them.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, addr.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    return {};
  }
  char host[kHostBufferBytes] = {};
  // NI_NAMEREQD makes a nameless address an error; without it getnameinfo would return the numeric
  // address, which would pass for a name.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
    return {};
  return host;
}

std::string connected_wifi_ssid(int ifindex) {
  if (ifindex <= 0) return {};
  return first_connected_wifi_ssid();
}

void gateway_id_worker(GatewayIdJob job) {
  const GatewayIdSources& s = job.sources;
  // Each source set in the job replaces the real lookup; an empty one falls back to it.
  const std::string ptr = s.reverse_dns ? s.reverse_dns(job.gateway_ip) : reverse_dns_name(job.gateway_ip);
  std::string ssid;
  if (job.is_wifi) ssid = s.wifi_ssid ? s.wifi_ssid(job.ifindex) : connected_wifi_ssid(job.ifindex);
  const std::string title = s.http_title ? s.http_title(job.gateway_ip, kTitleConnectTimeoutMs, kTitleIoTimeoutMs)
                                         : gateway_http_title(job.gateway_ip, kTitleConnectTimeoutMs, kTitleIoTimeoutMs);
  const std::string line = gateway_id_line(ptr, ssid, title);
  if (job.channel) {
    std::lock_guard g(job.channel->mutex);
    job.channel->line = line;
    // Set even when the line is empty, so a reader can tell a finished search without results from
    // one still running. Line and flag change under one lock.
    job.channel->done = true;
  }
}

void start_gateway_id_worker(GatewayIdJob job) {
  // Nothing joins a detached thread, so the job is moved into the closure and outlives the
  // caller's frame. The lambda is mutable because a const job would be copied, not moved, into the
  // worker.
  std::thread([job = std::move(job)]() mutable {
    run_thread_body("gateway identification", {}, [&job] { gateway_id_worker(std::move(job)); });
  }).detach();
}

}  // namespace lineest
