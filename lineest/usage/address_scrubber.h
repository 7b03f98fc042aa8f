// Keeps the PC's own addresses, hardware addresses and the Wi-Fi name out of a
// usage dump. Flow records get per-dump substitute addresses for the PC's side
// (DumpWriter::map_address); header JSON goes through AddressScrubber, which
// replaces, inside free text, hardware addresses by pseudonyms ("<oui>#n" or
// "local#n") and private, listed or own IP literals by its mapper's text.
// Public addresses of other hosts, loopback and unspecified addresses stay.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lineest {

struct DumpAddr {
  std::uint8_t is_v6 = 0;  // 0 IPv4 (first 4 bytes), 1 IPv6
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const DumpAddr&) const = default;
};

struct DumpEndpoint {
  DumpAddr addr;
  std::uint16_t port = 0;
  bool valid = true;
};

struct LocalPrefix {
  DumpAddr addr;
  std::uint8_t length = 0;
};

struct LocalAddrSet {
  std::vector<DumpAddr> addresses;   // every unicast address of every adapter
  std::vector<LocalPrefix> prefixes; // global IPv6 addresses with their on-link prefix
};

// IPv4 dotted text, else IPv6 (an IPv4-mapped address is held as IPv4).
std::optional<DumpAddr> parse_ip_literal(std::string_view text);
std::string addr_text(const DumpAddr& addr);
std::string format_endpoint(const DumpEndpoint& endpoint);
DumpEndpoint parse_endpoint_text(std::string_view text, std::uint16_t default_port);
bool is_loopback_or_unspecified(const DumpAddr& addr);
// The PC's addresses and global IPv6 prefixes as the kernel reports them now;
// empty when they cannot be read.
LocalAddrSet list_local_addresses();

// Characters of a hardware address at pos (0 when none); out receives the
// lower-case colon form.
std::size_t normalise_mac(std::string_view text, std::size_t pos, std::string* out);
std::size_t match_ipv6_token(std::string_view text, std::size_t pos, std::string* out, std::size_t* zone);
std::string mac_oui(std::string_view mac);
std::string redact_wifi_ssid(std::string_view text);

class AddressScrubber {
 public:
  using Mapper = std::function<std::string(const std::string&)>;

  Mapper mapper;
  std::map<std::string, std::string> mac_map;
  std::vector<std::string> extra_addresses;
  LocalAddrSet local;

  static bool is_own_address(const DumpAddr& addr, const LocalAddrSet& set);
  void add_local_address(const std::string& text);
  std::string scrub_literal(const std::string& literal);
  std::string mac_pseudonym(const std::string& mac);
  std::string scrub_text(std::string_view text);
  // Containers nested deeper than kScrubMaxDepth below value become null.
  nlohmann::json scrub_json(const nlohmann::json& value);

  // Far deeper than any snapshot (a store document inside a report inside a
  // block), shallow enough for the recursion to stay well inside a stack.
  static constexpr std::size_t kScrubMaxDepth = 128;

 private:
  nlohmann::json scrub_json_at(const nlohmann::json& value, std::size_t depth);
};

}  // namespace lineest
