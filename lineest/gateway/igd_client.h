// The UPnP Internet Gateway Device (IGD v1) control point of the gateway WAN
// meter: SSDP search texts and LOCATION headers, the device description (the
// control URL of WANCommonInterfaceConfig and the router's names), URL
// resolution, the plain-HTTP exchange and the argument-less SOAP call.
//
// No HTTP library or XML parser: replies are searched as text, and every
// comparison of markup ignores letter case. Everything here reads outside
// input (any device on the LAN may answer), so each text function is bounded
// by its input's size and answers "nothing" (empty, 0, nullopt) to anything it
// does not understand. Only numeric IPv4 hosts are contacted (no name lookup),
// and the meter only contacts the gateway it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lineest {

inline constexpr const char* kSsdpGroup = "239.255.255.250";
inline constexpr std::uint16_t kSsdpPort = 1900;
inline constexpr const char* kWanCommonServiceType = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";
// Search targets, in send order.
inline constexpr const char* kSsdpSearchTargets[] = {
    "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "upnp:rootdevice",
};
inline constexpr int kSsdpReceiveTimeout_ms = 600;
inline constexpr std::size_t kSsdpDatagramMax_bytes = 2047;
inline constexpr std::size_t kHttpChunk_bytes = 4096;
inline constexpr std::size_t kHttpReplyCap_bytes = 1048576;
inline constexpr std::uint16_t kHttpDefaultPort = 80;
inline constexpr int kDirectProbeConnectMax_ms = 700;
// Distinct LOCATION URLs kept from one search; answers beyond this are ignored.
inline constexpr std::size_t kSsdpMaxLocations = 16;
// A LOCATION URL longer than this is not a URL we fetch.
inline constexpr std::size_t kSsdpMaxLocation_bytes = 512;
// Identity texts (manufacturer, model, friendly name) are cut to this size.
inline constexpr std::size_t kIgdNameMax_bytes = 128;

struct DirectProbeEntry {
  std::uint16_t port;
  const char* path;
};
inline constexpr DirectProbeEntry kDirectProbeTable[] = {
    {49000, "/igddesc.xml"},
    {49000, "/igd2desc.xml"},
    {5000, "/rootDesc.xml"},
};

// The WANCommonInterfaceConfig control point.
struct IgdControl {
  std::string control_url;  // absolute
  std::string service_type = kWanCommonServiceType;
  std::string host;
  int port = 0;
  std::string path;
};

// The router's names from its description (possibly empty).
struct IgdIdentity {
  std::string manufacturer;
  std::string model_name;
  std::string friendly_name;
};

// What one accepted description yields.
struct IgdDescription {
  IgdControl control;
  IgdIdentity identity;
};

struct IgdUrl {
  std::string host;
  int port = 0;
  std::string path;
};

// (host, port, request, time-out ms, connect time-out ms) -> the whole reply
// (status line and headers included); empty on any failure.
using IgdExchangeFn = std::function<std::string(const std::string&, std::uint16_t, const std::string&, int, int)>;

inline constexpr std::size_t kNotFound = std::string_view::npos;

// First case-insensitive occurrence of needle at or after from; kNotFound when
// none. An empty needle is found at from (when from is inside the text or at its end).
[[nodiscard]] std::size_t find_no_case(std::string_view text, std::string_view needle, std::size_t from);
// The text after the first "\r\n\r\n", its chunks joined when the headers name
// the chunked transfer coding (HTTP/1.1 peers may send any reply that way); the
// whole reply when there is no header end.
[[nodiscard]] std::string http_body(std::string_view reply);
// Trimmed text of the first element with that local name ("u:Name" matches
// "Name"); empty when none. The text runs to the next closing tag of any name.
[[nodiscard]] std::string xml_tag_text(std::string_view document, std::string_view tag);
// Decimal digits at the start of the text after leading blanks; 0 when none.
// Saturates at the largest 64-bit value instead of wrapping.
[[nodiscard]] std::uint64_t leading_decimal(std::string_view text);
// http://host[:port][/path] -> parts; nullopt for other schemes, an empty host
// or a port outside 1..65535.
[[nodiscard]] std::optional<IgdUrl> resolve_igd_url(std::string_view url);
// controlURL of the first <service> block mentioning WANCommonInterfaceConfig.
[[nodiscard]] std::string find_wan_common_control_url(std::string_view description);
// The control point and names of one description fetched from (host, port).
[[nodiscard]] std::optional<IgdDescription> parse_igd_description(std::string_view description,
                                                                  const std::string& host, int port);

// The M-SEARCH datagram for one search target.
[[nodiscard]] std::string ssdp_search_text(std::string_view target);
// The LOCATION URL of one SSDP answer; empty when none or too long.
[[nodiscard]] std::string ssdp_location(std::string_view datagram);
// Adds the datagram's LOCATION to the list unless empty, already there or the list is full.
void keep_ssdp_location(std::string_view datagram, std::vector<std::string>& locations);

[[nodiscard]] std::string description_request(const std::string& host, int port, const std::string& path);
[[nodiscard]] std::string soap_envelope(std::string_view service_type, std::string_view action);
[[nodiscard]] std::string soap_request(const std::string& host, int port, const std::string& path,
                                       std::string_view service_type, std::string_view action);
// True when the reply carries the success marker ("200 " or "http/1.1 200").
[[nodiscard]] bool soap_reply_ok(std::string_view reply);

// The real exchange: one TCP connection, request sent, reply read until the
// peer closes, a receive times out, 2 time-outs pass in all or 1 MiB arrived.
[[nodiscard]] std::string igd_http_exchange(const std::string& host, std::uint16_t port, const std::string& request,
                                            int timeout_ms, int connect_timeout_ms);
// One SOAP action without arguments; the response body, or empty when the call failed.
[[nodiscard]] std::string soap_call(const IgdExchangeFn& exchange, const std::string& host, int port,
                                    const std::string& path, std::string_view service_type,
                                    std::string_view action, int timeout_ms);

}  // namespace lineest
