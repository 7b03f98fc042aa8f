/*
 * Finds hardware addresses and IP literals in free text or JSON and replaces those that point to
 * the PC or its local network, copying other text through. scrub_text walks the text once, tries
 * the token matchers at each possible start and passes a hit to mac_pseudonym or scrub_literal,
 * which choose the output; scrub_json applies that walk to keys and strings at each level. The
 * choice depends on the scrubber's mapper, extra addresses and local set, so fill these before
 * scrubbing. Its pseudonym map grows as it works, so names agree only within one object. Wi-Fi
 * names need the separate redact_wifi_ssid pass.
 */
#include "lineest/usage/address_scrubber.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "lineest/os/if_addresses.h"

namespace lineest {
namespace {
constexpr std::size_t kMacGroupsMin = 6;
constexpr std::size_t kMacGroupsMax = 8;
constexpr std::uint8_t kLocallyAdministered = 0x02;
constexpr std::string_view kSsidKey = "wifi_ssid=\"";
constexpr std::string_view kSsidRedacted = "wifi_ssid=<redacted>";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word(char c) { return is_digit(c) || is_alpha(c) || c == '_'; }

// The range 2000::/3. Own-address matching by prefix is limited to these addresses.
bool is_global_v6(const DumpAddr& a) { return a.is_v6 && a.bytes[0] >= 0x20 && a.bytes[0] <= 0x3F; }

// Covers the private and link-local IPv4 ranges, and for IPv6 link-local and unique local. The
// masks keep only the prefix bits: after 172, a second byte of 31 gives 16 under 0xF0 and passes,
// while 32 stays 32 and fails.
bool is_private(const DumpAddr& a) {
  const auto& b = a.bytes;
  if (!a.is_v6)
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  return (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || (b[0] & 0xFE) == 0xFC;
}

// Needs bits from 0 to 128. Whole bytes are compared first, then the leftover high bits: for 60,
// seven bytes and then the eighth under mask 0xF0. A multiple of 8 returns before bytes[whole] is
// read, which for 128 would lie past the array.
bool prefix_matches(const DumpAddr& a, const DumpAddr& p, int bits) {
  const int whole = bits / 8;
  if (std::memcmp(a.bytes.data(), p.bytes.data(), static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a.bytes[whole] & mask) == (p.bytes[whole] & mask);
}

std::optional<std::uint16_t> parse_port(std::string_view t) {
  // Five digits at most keep the sum far from overflow, so the range check below sees the true
  // value: 99999 gets there and is refused. Port 0 is accepted.
  if (t.empty() || t.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : t) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Dotted IPv4 of four groups of 1 to 3 digits, each at most 255, at pos.
std::size_t match_ipv4_token(std::string_view text, std::size_t pos) {
  std::size_t i = pos;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (i >= text.size() || text[i] != '.') return 0;
      ++i;
    }
    // A fourth digit stays unread, so the dot test of the next group, or the final test after the
    // last group, refuses the token.
    std::size_t digits = 0;
    unsigned value = 0;
    while (i < text.size() && is_digit(text[i]) && digits < 3) value = value * 10 + (text[i++] - '0'), ++digits;
    if (digits == 0 || value > 255) return 0;
  }
  // Refuses the front part of a longer token, such as a version with five numeric groups. A full
  // stop that ends a sentence stays outside the match.
  if (i < text.size() && (is_word(text[i]) || (text[i] == '.' && i + 1 < text.size() && is_digit(text[i + 1]))))
    return 0;
  return i - pos;
}
}  // namespace

std::optional<DumpAddr> parse_ip_literal(std::string_view text) {
  const std::string s(text);
  DumpAddr a;
  // inet_pton needs a terminated string, hence the copy. For IPv4 it writes four bytes and the
  // other twelve stay zero, which the defaulted operator== relies on because it compares all
  // sixteen.
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  std::array<std::uint8_t, 16> b{};
  if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return std::nullopt;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // Without this step a host would compare unequal in its mapped and dotted spellings, and the
  // mapped one would miss the IPv4 ranges in is_private.
  if (std::memcmp(b.data(), kMapped, 12) == 0) {
    std::memcpy(a.bytes.data(), b.data() + 12, 4);
    return a;
  }
  a.is_v6 = 1;
  a.bytes = b;
  return a;
}

std::string addr_text(const DumpAddr& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(addr.is_v6 ? AF_INET6 : AF_INET, addr.bytes.data(), buf, sizeof buf);
  return buf;
}

std::string format_endpoint(const DumpEndpoint& e) {
  const std::string port = std::to_string(e.port);
  return e.addr.is_v6 ? "[" + addr_text(e.addr) + "]:" + port : addr_text(e.addr) + ":" + port;
}

DumpEndpoint parse_endpoint_text(std::string_view text, std::uint16_t default_port) {
  DumpEndpoint invalid;
  invalid.valid = false;
  std::string_view address = text;
  std::uint16_t port = default_port;
  // A port may follow the closing bracket. Without brackets, exactly one colon means address and
  // port; bare IPv6 has at least two colons, so it is taken whole with default_port.
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return invalid;
    address = text.substr(1, close - 1);
    const auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return invalid;
      const auto p = parse_port(rest.substr(1));
      if (!p) return invalid;
      port = *p;
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    const auto colon = text.find(':');
    const auto p = parse_port(text.substr(colon + 1));
    if (!p) return invalid;
    port = *p;
    address = text.substr(0, colon);
  }
  // DumpEndpoint has no field for a zone, so an address that carries one is invalid rather than
  // shortened.
  if (address.find('%') != std::string_view::npos) return invalid;
  const auto a = parse_ip_literal(address);
  if (!a) return invalid;
  return DumpEndpoint{*a, port, true};
}

bool is_loopback_or_unspecified(const DumpAddr& a) {
  if (!a.is_v6) return a.bytes[0] == 127 || (a.bytes[0] == 0 && a.bytes[1] == 0 && a.bytes[2] == 0 && a.bytes[3] == 0);
  for (int i = 0; i < 15; ++i)
    if (a.bytes[i] != 0) return false;
  // With the first fifteen bytes zero, a last byte of 0 is the unspecified address and 1 is
  // loopback.
  return a.bytes[15] <= 1;
}

LocalAddrSet list_local_addresses() {
  LocalAddrSet set;
  const auto dumped = os::dump_addresses(AF_UNSPEC);
  if (!dumped.ok()) return set;
  for (const auto& entry : dumped.value) {
    DumpAddr a;
    if (entry.addr.family == AF_INET) {
      std::memcpy(a.bytes.data(), entry.addr.bytes.data(), 4);
    } else if (entry.addr.family == AF_INET6) {
      a.is_v6 = 1;
      a.bytes = entry.addr.bytes;
    } else {
      continue;
    }
    set.addresses.push_back(a);
    // Private IPv6 ranges need no prefix entry, since scrub_literal replaces them through
    // is_private.
    if (is_global_v6(a) && entry.prefix_len >= 1 && entry.prefix_len <= 128)
      set.prefixes.push_back({a, entry.prefix_len});
  }
  return set;
}

bool AddressScrubber::is_own_address(const DumpAddr& addr, const LocalAddrSet& set) {
  // Interface lists normally include loopback, so this test must come before the list is searched,
  // or loopback would be replaced.
  if (is_loopback_or_unspecified(addr)) return false;
  for (const auto& a : set.addresses)
    if (a.is_v6 == addr.is_v6 && std::memcmp(a.bytes.data(), addr.bytes.data(), addr.is_v6 ? 16 : 4) == 0)
      return true;
  // An address missing from the list still counts as own when it shares an on-link prefix with a
  // listed one, for instance with different interface bits.
  if (!is_global_v6(addr)) return false;
  // The set is a public struct that callers can fill by hand, so the range is checked again before
  // prefix_matches relies on it.
  for (const auto& p : set.prefixes)
    if (is_global_v6(p.addr) && p.length >= 1 && p.length <= 128 && prefix_matches(addr, p.addr, p.length))
      return true;
  return false;
}

std::size_t normalise_mac(std::string_view text, std::size_t pos, std::string* out) {
  std::string norm;
  std::size_t i = pos;
  std::size_t groups = 0;
  char separator = 0;
  for (;;) {
    if (!(i + 2 <= text.size() && is_hex(text[i]) && is_hex(text[i + 1]))) break;
    // Three hex digits in a row are not a group. This matters for the first group; later ones have
    // already passed the lookahead below.
    if (i + 2 < text.size() && is_hex(text[i + 2])) break;
    if (!norm.empty()) norm.push_back(':');
    norm.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
    norm.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 1]))));
    i += 2;
    ++groups;
    if (groups == kMacGroupsMax) break;
    if (i >= text.size()) break;
    const char c = text[i];
    // The first separator fixes the style, so a token that changes from ":" to "-" stops at the
    // change and counts only if it already has enough groups.
    if ((c != ':' && c != '-') || (separator != 0 && c != separator)) break;
    // The separator belongs to the address only when a full group follows it.
    if (!(i + 3 <= text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]) &&
          !(i + 3 < text.size() && is_hex(text[i + 3]))))
      break;
    separator = c;
    ++i;
  }
  if (groups < kMacGroupsMin || separator == 0) return 0;
  // A "." directly before more of a word continues some other token; one that
  // ends a sentence ends the address.
  if (i < text.size() && (is_word(text[i]) || (text[i] == '.' && i + 1 < text.size() && is_word(text[i + 1]))))
    return 0;
  if (out) *out = norm;
  return i - pos;
}

std::size_t match_ipv6_token(std::string_view text, std::size_t pos, std::string* out, std::size_t* zone) {
  std::size_t end = pos;
  int colons = 0;
  while (end < text.size() && (is_hex(text[end]) || text[end] == ':' || text[end] == '.')) colons += text[end++] == ':';
  // Two colons are the least an IPv6 literal can have, so a plain number or a single key:value
  // pair leaves here before the costlier parse.
  if (colons < 2) return 0;
  while (end - pos > 2 && text[end - 1] == ':' && text[end - 2] != ':') --end;
  if (end < text.size() && is_word(text[end])) return 0;
  const std::string run(text.substr(pos, end - pos));
  std::array<std::uint8_t, 16> b{};
  if (inet_pton(AF_INET6, run.c_str(), b.data()) != 1) return 0;
  std::size_t z = 0;
  // The zone length is reported apart from the return value, so out holds an address that
  // parse_ip_literal can read while scrub_text can still skip the zone.
  if (end < text.size() && text[end] == '%') {
    z = 1;
    while (end + z < text.size() && is_word(text[end + z])) ++z;
  }
  if (out) *out = run;
  if (zone) *zone = z;
  return run.size();
}

std::string mac_oui(std::string_view mac) {
  std::string norm;
  // The whole text must be one hardware address. Empty input needs its own test, because
  // normalise_mac returns 0 for it, which equals its size.
  if (normalise_mac(mac, 0, &norm) != mac.size() || mac.empty()) return {};
  const int first = std::stoi(norm.substr(0, 2), nullptr, 16);
  // A locally administered address carries no vendor prefix, so none is reported. A first byte of
  // 0x06 has the bit set, 0x04 does not.
  if (first & kLocallyAdministered) return {};
  return norm.substr(0, 8);
}

std::string redact_wifi_ssid(std::string_view text) {
  std::string out(text);
  std::size_t at = 0;
  while ((at = out.find(kSsidKey, at)) != std::string::npos) {
    const auto close = out.find('"', at + kSsidKey.size());
    // Without a closing quote everything to the end of the text is dropped, so a cut-off name does
    // not remain.
    const std::size_t end = close == std::string::npos ? out.size() : close + 1;
    out.replace(at, end - at, kSsidRedacted);
    at += kSsidRedacted.size();
  }
  return out;
}

void AddressScrubber::add_local_address(const std::string& text) {
  // Text that is not an IP literal is ignored without notice.
  if (!text.empty() && parse_ip_literal(text)) extra_addresses.push_back(text);
}

std::string AddressScrubber::scrub_literal(const std::string& literal) {
  const auto parsed = parse_ip_literal(literal);
  bool replace = parsed && is_private(*parsed);
  // Parsed values are compared, not spellings, so upper case or written-out zeros in IPv6 still
  // match a listed address.
  if (parsed && !replace) {
    for (const auto& extra : extra_addresses)
      if (const auto e = parse_ip_literal(extra); e && *e == *parsed) replace = true;
  }
  if (parsed && !replace) replace = is_own_address(*parsed, local);
  if (!replace) return literal;
  std::string out = mapper ? mapper(literal) : std::string();
  // A missing mapper or an empty answer from it gives "-", so the original literal is not output
  // once replacement is decided.
  return out.empty() ? "-" : out;
}

std::string AddressScrubber::mac_pseudonym(const std::string& mac) {
  // The lookup uses the text as given, so callers pass the lower-case colon form from
  // normalise_mac; another spelling would get a second name.
  if (const auto it = mac_map.find(mac); it != mac_map.end()) return it->second;
  std::string oui = mac_oui(mac);
  if (oui.empty()) oui = "local";
  // The counter runs over the whole map, not per prefix: the first address may become "a4:b1:c2#1"
  // and the next "local#2".
  std::string name = oui + "#" + std::to_string(mac_map.size() + 1);
  mac_map.emplace(mac, name);
  return name;
}

std::string AddressScrubber::scrub_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t p = 0;
  while (p < text.size()) {
    // A token starts at a hex digit not inside a word or a dotted run: after
    // ":", "=" or "_" too (the program's own "TTL:address" hop texts, key=value
    // and name_address texts), and at "::" (the ::ffff:a.b.c.d forms).
    const bool free_before = p == 0 || !(is_digit(text[p - 1]) || is_alpha(text[p - 1]) || text[p - 1] == '.');
    const bool double_colon = p + 1 < text.size() && text[p] == ':' && text[p + 1] == ':' &&
                              (p == 0 || text[p - 1] != ':');
    const bool may_start = free_before && (is_hex(text[p]) || double_colon);
    if (may_start) {
      std::string token;
      // Hardware addresses go first because eight two-digit groups joined by colons are also valid
      // IPv6. An IPv6 match then consumes an embedded dotted tail, which would otherwise be
      // matched alone.
      if (const std::size_t n = normalise_mac(text, p, &token)) {
        out += mac_pseudonym(token);
        p += n;
        continue;
      }
      std::size_t zone = 0;
      if (const std::size_t n = match_ipv6_token(text, p, &token, &zone)) {
        out += scrub_literal(token);
        p += n + zone;
        continue;
      }
      if (const std::size_t n = match_ipv4_token(text, p)) {
        out += scrub_literal(std::string(text.substr(p, n)));
        p += n;
        continue;
      }
    }
    out.push_back(text[p]);
    ++p;
  }
  return out;
}

nlohmann::json AddressScrubber::scrub_json(const nlohmann::json& value) { return scrub_json_at(value, 0); }

nlohmann::json AddressScrubber::scrub_json_at(const nlohmann::json& value, std::size_t depth) {
  if (value.is_string()) return scrub_text(value.get_ref<const std::string&>());
  // A subtree nested deeper than any snapshot the program builds came from
  // outside: it is dropped rather than walked.
  if ((value.is_object() || value.is_array()) && depth >= kScrubMaxDepth) return nullptr;
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    // Keys can hold addresses too. If two keys scrub to the same text, the later entry replaces
    // the earlier one.
    for (auto it = value.begin(); it != value.end(); ++it) out[scrub_text(it.key())] = scrub_json_at(it.value(), depth + 1);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : value) out.push_back(scrub_json_at(e, depth + 1));
    return out;
  }
  return value;
}

}  // namespace lineest
