/*
 * Turns address text and raw socket addresses into comparable strings, and sorts remote peers into
 * flow classes. Text is trimmed and lower-cased first, then, for the canonical form, parsed and
 * reprinted; binary addresses are printed through one inet_ntop wrapper, so both routes can end in
 * the same spelling. Peer records take their range flags and text from the raw address, and a
 * caller sets the gateway flag before classify_peer reads the record. IPv4 numbers are passed in
 * network byte order.
 */
#include "lineest/netenv/address_text.h"

#include <arpa/inet.h>

#include <cstring>

namespace lineest {
namespace {

constexpr std::string_view kMappedPrefix = "::ffff:";

std::string ntop(int family, const void* src) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family, src, buf, sizeof buf) == nullptr) return {};
  return buf;
}

}  // namespace

std::string_view to_string(RouteAnswer answer) {
  switch (answer) {
    case RouteAnswer::on_link: return "on_link";
    case RouteAnswer::via_gateway: return "via_gateway";
    case RouteAnswer::via_other_router: return "via_other_router";
    case RouteAnswer::unknown: return "unknown";
  }
  // Reached when the integer behind the enum matches no enumerator, which a cast from a stored
  // number can produce.
  return "unknown";
}

bool is_lan_answer(RouteAnswer answer) {
  return answer == RouteAnswer::on_link || answer == RouteAnswer::via_other_router;
}

std::string_view to_string(FlowClass cls) {
  switch (cls) {
    case FlowClass::excluded: return "excluded";
    case FlowClass::lan: return "lan";
    case FlowClass::wan: return "wan";
  }
  return "excluded";
}

std::string normalize_address_text(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 32) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.remove_suffix(1);
  if (text.size() > 1 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (out.size() > 6 && out.compare(0, kMappedPrefix.size(), kMappedPrefix) == 0) {
    const std::string rest = out.substr(kMappedPrefix.size());
    if (rest.find('.') != std::string::npos) return rest;
  }
  return out;
}

std::string canonical_address_text(const std::string& text) {
  const std::string norm = normalize_address_text(text);
  if (norm.empty()) return norm;
  // The zone is split off because inet_pton parses the bare address: "FE80:0::1%12" is parsed as
  // "fe80:0::1" and comes back as "fe80::1%12".
  const auto pct = norm.find('%');
  const std::string head = norm.substr(0, pct);
  const std::string zone = pct == std::string::npos ? std::string() : norm.substr(pct);
  in_addr a4{};
  if (inet_pton(AF_INET, head.c_str(), &a4) == 1) return ntop(AF_INET, &a4) + zone;
  std::array<std::uint8_t, 16> a6{};
  if (inet_pton(AF_INET6, head.c_str(), a6.data()) == 1) {
    std::uint32_t v4 = 0;
    if (is_v4_mapped(a6, &v4)) return ipv4_text(v4) + zone;
    return ntop(AF_INET6, a6.data()) + zone;
  }
  return norm;
}

std::string canonicalize_address(const AddressCanonicaliser& canon, const std::string& text) {
  return canon ? canon(text) : normalize_address_text(text);
}

// Checks characters, not structure, so "1..2" passes. Upper-case hex digits fail, so normalise the
// text first.
bool is_address_text(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '.' || c == ':' || c == '%';
    if (!ok) return false;
  }
  return true;
}

std::string sockaddr_text(const sockaddr* addr) {
  if (addr == nullptr) return {};
  if (addr->sa_family == AF_INET) {
    sockaddr_in a{};
    // Copied into a typed local because a sockaddr pointer promises neither the alignment nor the
    // type of sockaddr_in. The caller's buffer must hold the full structure of its family.
    std::memcpy(&a, addr, sizeof a);
    return ntop(AF_INET, &a.sin_addr);
  }
  if (addr->sa_family == AF_INET6) {
    sockaddr_in6 a{};
    std::memcpy(&a, addr, sizeof a);
    return ntop(AF_INET6, &a.sin6_addr);
  }
  return {};
}

std::string sockaddr_inet_text(const SockaddrInet& addr) {
  if (addr.family == AF_INET) return ntop(AF_INET, &addr.v4.sin_addr);
  if (addr.family == AF_INET6) return ntop(AF_INET6, &addr.v6.sin6_addr);
  return {};
}

std::string ipv4_text(std::uint32_t ip_be) {
  in_addr a{};
  a.s_addr = ip_be;
  return ntop(AF_INET, &a);
}

std::string mapped_ipv4_text(const std::array<std::uint8_t, 16>& ip6) {
  std::uint32_t v4 = 0;
  std::memcpy(&v4, ip6.data() + 12, 4);
  return ipv4_text(v4);
}

std::string ipv6_text(const std::array<std::uint8_t, 16>& ip6) {
  return normalize_address_text(ntop(AF_INET6, ip6.data()));
}

// Empty text leaves out untouched; text that fails to parse leaves it zeroed. On success the port
// stays 0.
bool parse_sockaddr_inet(const std::string& text, SockaddrInet& out) {
  if (text.empty()) return false;
  std::memset(&out, 0, sizeof out);
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    out.v4.sin_family = AF_INET;
    out.v4.sin_addr = a4;
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    out.v6.sin6_family = AF_INET6;
    out.v6.sin6_addr = a6;
    return true;
  }
  return false;
}

bool is_v4_mapped(const std::array<std::uint8_t, 16>& ip6, std::uint32_t* ip4_be) {
  for (int i = 0; i < 10; ++i)
    if (ip6[i] != 0) return false;
  if (ip6[10] != 0xff || ip6[11] != 0xff) return false;
  if (ip4_be != nullptr) std::memcpy(ip4_be, ip6.data() + 12, 4);
  return true;
}

RemoteAddr remote_addr_v4(std::uint32_t ip_be) {
  const std::uint32_t h = ntohl(ip_be);
  RemoteAddr r;
  r.loopback = (h >> 24) == 127;
  r.unspecified = h == 0;
  r.link_local = (h >> 16) == 0xa9fe;
  r.addr = ipv4_text(ip_be);
  return r;
}

RemoteAddr remote_addr_v6(const std::array<std::uint8_t, 16>& ip6) {
  RemoteAddr r;
  bool zero_head = true;
  for (int i = 0; i < 15; ++i)
    if (ip6[i] != 0) zero_head = false;
  r.unspecified = zero_head && ip6[15] == 0;
  r.loopback = zero_head && ip6[15] == 1;
  // Compares the top ten bits: fe80 to febf match, while fec0 does not, because 0xc0 & 0xc0 is
  // 0xc0.
  r.link_local = ip6[0] == 0xfe && (ip6[1] & 0xc0) == 0x80;
  r.addr = ntop(AF_INET6, ip6.data());
  return r;
}

FlowClass classify_peer(std::uint32_t owner_pid, std::uint32_t own_pid, const RemoteAddr& remote,
                        const LanPeerPredicate& is_lan_peer) {
  // These exclusions come before the predicate, so an excluded peer costs no route lookup. A
  // link-local peer skips it too, and without a predicate the remaining peers count as wan.
  if (owner_pid == own_pid || remote.loopback || remote.unspecified || remote.gateway)
    return FlowClass::excluded;
  if (remote.link_local) return FlowClass::lan;
  if (!is_lan_peer || !is_lan_peer(remote)) return FlowClass::wan;
  return FlowClass::lan;
}

}  // namespace lineest
