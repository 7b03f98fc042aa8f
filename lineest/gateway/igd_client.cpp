/*
 * Finds a router's WAN byte-counter service and calls it over plain HTTP, treating replies as
 * text. The path runs from an SSDP answer to its LOCATION URL, from there to the device
 * description, which parse_igd_description turns into a control point, and on to soap_call, which
 * posts an action to that point and returns the bare body. Offsets found in a lower-case copy of a
 * document are used on the original, so both must keep the same length. The functions hold no
 * state between calls; a caller has to check for an empty string or nullopt before taking the next
 * step.
 */
#include "lineest/gateway/igd_client.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>

#include "lineest/netenv/gateway_title.h"
#include "lineest/os/tcp_exchange.h"

namespace lineest {
namespace {

constexpr std::string_view kHttpScheme = "http://";
constexpr std::string_view kBlankChars = " \t\r\n";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";
// The leading line end ties the match to the start of a header line, so a longer name that merely
// ends in these words does not count.
constexpr std::string_view kTransferEncodingHeader = "\r\ntransfer-encoding:";
constexpr std::string_view kChunked = "chunked";
constexpr int kHexBase = 16;
// A chunk size longer than 16 hex digits overflows 64 bits: no sane peer sends one.
constexpr std::size_t kChunkSizeDigitsMax = 16;
constexpr int kMaxPort = 65535;
constexpr int kDecimalBase = 10;
constexpr int kHttpOk = 200;
// A trickling peer may not hold the meter: all receives of one exchange
// together get this many time-outs.
constexpr int kReceiveBudgetTimeouts = 2;
constexpr std::string_view kSoapEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kSoapEncodingNs = "http://schemas.xmlsoap.org/soap/encoding/";

// Changes one byte at a time, so the copy is as long as the text and an offset in one is valid in
// the other. The cast keeps bytes above 127 from reaching tolower as negative numbers, which is
// undefined.
std::string lower_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(kBlankChars);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlankChars);
  return std::string(text.substr(first, last - first + 1));
}

// Outside text made fit for the identity: valid UTF-8, bounded in size.
std::string identity_text(std::string_view text) {
  // The size limit is applied to the repaired text, because the repair may change the length.
  return utf8_prefix(valid_utf8_text(text), kIgdNameMax_bytes);
}

// The -1 for other characters is what ends the run of size digits in dechunked.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + kDecimalBase;
  if (c >= 'A' && c <= 'F') return c - 'A' + kDecimalBase;
  return -1;
}

// True when the header block (status line included) names the chunked coding.
bool chunked_transfer(std::string_view headers) {
  // http_body cuts the block before its final line end, so one is put back for the last header's
  // value to end on. The one in front lets the pattern match on the very first line too.
  const std::string block = std::string(kLineEnd) + std::string(headers) + std::string(kLineEnd);
  const std::size_t at = find_no_case(block, kTransferEncodingHeader, 0);
  if (at == kNotFound) return false;
  const std::size_t value = at + kTransferEncodingHeader.size();
  const std::size_t end = block.find(kLineEnd, value);
  // Searching inside the value also accepts a list of codings such as "gzip, chunked".
  return find_no_case(std::string_view(block).substr(value, end - value), kChunked, 0) != kNotFound;
}

// The data of a chunked body: each chunk is a hex size line (extensions after
// ';' ignored), the data and CRLF; a size of 0 ends it. A truncated or broken
// chunk ends the decoding with what came before it.
std::string dechunked(std::string_view body) {
  // For a body of 4, CRLF, Wiki, CRLF, 0, CRLF, CRLF the first line end is at 1 and the data
  // starts at 3; pos moves to 7, past the CRLF to 9, and the size 0 read there ends the loop with
  // Wiki.
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t eol = body.find(kLineEnd, pos);
    if (eol == std::string_view::npos) break;
    std::uint64_t size = 0;
    std::size_t digits = 0;
    for (std::size_t i = pos; i < eol && hex_digit(body[i]) >= 0; ++i) {
      // Leading zeros count as digits too. Sixteen hex digits fill 64 bits exactly, so size cannot
      // wrap within this limit.
      if (++digits > kChunkSizeDigitsMax) return out;
      size = size * kHexBase + static_cast<std::uint64_t>(hex_digit(body[i]));
    }
    // Decoding ends at a line without a hex digit as well as at the closing 0; trailer headers
    // after that 0 stay unread.
    if (digits == 0 || size == 0) break;
    pos = eol + kLineEnd.size();
    const std::size_t left = body.size() - pos;
    // The comparison is made in 64 bits before the cast, so a huge size becomes what is left
    // instead of losing its upper bits where size_t is narrower.
    const std::size_t take = size < left ? static_cast<std::size_t>(size) : left;
    out.append(body.substr(pos, take));
    if (take < size) break;
    pos += take;
    if (body.substr(pos, kLineEnd.size()) != kLineEnd) break;
    pos += kLineEnd.size();
  }
  return out;
}

}  // namespace

std::size_t find_no_case(std::string_view text, std::string_view needle, std::size_t from) {
  if (from > text.size()) return kNotFound;
  if (needle.empty()) return from;
  return find_ignore_case(text, needle, from).value_or(kNotFound);
}

std::string http_body(std::string_view reply) {
  const auto at = reply.find(kHeaderEnd);
  if (at == std::string_view::npos) return std::string(reply);
  const std::string_view body = reply.substr(at + kHeaderEnd.size());
  if (chunked_transfer(reply.substr(0, at))) return dechunked(body);
  return std::string(body);
}

// Finds the bare name first and then checks the characters around it. A search for manufacturer
// thus passes over manufacturerURL, where a letter follows, and over an unprefixed closing tag,
// where a slash precedes.
std::string xml_tag_text(std::string_view document, std::string_view tag) {
  if (tag.empty()) return {};
  const std::string doc = lower_copy(document);
  const std::string name = lower_copy(tag);
  std::size_t pos = 0;
  while (true) {
    const auto at = doc.find(name, pos);
    if (at == std::string::npos) return {};
    const std::size_t after_at = at + name.size();
    // A neighbour missing at either end of the document counts as a bracket, which also avoids
    // reading outside the string.
    const char before = at == 0 ? '<' : doc[at - 1];
    const char after = after_at == doc.size() ? '>' : doc[after_at];
    if ((before == '<' || before == ':') && (after == '>' || after == ' ' || after == '\t')) {
      // The name was found in the lower-case copy, but the text is cut from the original, so a URL
      // or model name keeps its letter case.
      const auto open_end = document.find('>', at);
      if (open_end == std::string_view::npos) return {};
      const auto close = document.find("</", open_end);
      if (close == std::string_view::npos) return {};
      return trim_blanks(document.substr(open_end + 1, close - open_end - 1));
    }
    pos = after_at;
  }
}

std::uint64_t leading_decimal(std::string_view text) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  bool digits = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      digits = true;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // The test is made before multiplying. With 1844674407370955161 read so far, a next digit 5
      // still fits and gives the largest value exactly, while a 6 saturates; once saturated, the
      // value stays there for further digits.
      value = value > (kMax - digit) / kDecimalBase ? kMax : value * kDecimalBase + digit;
    } else if (digits || c != ' ') {
      // Spaces are skipped only before the first digit, so " 12 34" gives 12.
      break;
    }
  }
  return value;
}

std::optional<IgdUrl> resolve_igd_url(std::string_view url) {
  if (find_no_case(url, kHttpScheme, 0) != 0 || url.size() < kHttpScheme.size()) return std::nullopt;
  const std::string_view rest = url.substr(kHttpScheme.size());
  const auto slash = rest.find('/');
  // Without a slash the position is npos, and substr then takes the whole rest as the authority.
  const std::string_view authority = rest.substr(0, slash);
  IgdUrl out;
  out.path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  const auto colon = authority.find(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(authority);
    out.port = kHttpDefaultPort;
  } else {
    out.host = std::string(authority.substr(0, colon));
    const std::uint64_t port = leading_decimal(authority.substr(colon + 1));
    // A port that is too large becomes 0 before the cast, and the check below refuses it: 70000
    // ends as nullopt, as does a colon with no digits after it.
    out.port = port > static_cast<std::uint64_t>(kMaxPort) ? 0 : static_cast<int>(port);
  }
  if (out.host.empty() || out.port <= 0) return std::nullopt;
  return out;
}

std::string find_wan_common_control_url(std::string_view description) {
  constexpr std::string_view kOpen = "<service";
  constexpr std::string_view kClose = "</service>";
  const std::string doc = lower_copy(description);
  std::size_t pos = 0;
  while (true) {
    const auto at = doc.find(kOpen, pos);
    if (at == std::string::npos) return {};
    const std::size_t next = at + kOpen.size();
    if (next >= doc.size()) return {};
    const char c = doc[next];
    // The list element serviceList and the child serviceType begin with the same letters, so a
    // blank or a bracket must follow for this to be a service block.
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '>') {
      pos = next;
      continue;
    }
    const auto end = doc.find(kClose, at);
    if (end == std::string::npos) return {};
    const std::string_view block = description.substr(at, end + kClose.size() - at);
    if (find_no_case(block, "WANCommonInterfaceConfig", 0) != kNotFound) {
      std::string url = xml_tag_text(block, "controlURL");
      // A block that mentions the service but has no control URL does not end the search; the next
      // block is tried.
      if (!url.empty()) return url;
    }
    pos = end + kClose.size();
  }
}

std::optional<IgdDescription> parse_igd_description(std::string_view description, const std::string& host,
                                                    int port) {
  const std::string control = find_wan_common_control_url(description);
  if (control.empty()) return std::nullopt;
  std::string base_host = host;
  int base_port = port;
  // Only the host and port of URLBase are used, not its path. A missing or unusable URLBase leaves
  // the address the description was fetched from.
  if (const std::string base = xml_tag_text(description, "URLBase"); !base.empty()) {
    if (const auto resolved = resolve_igd_url(base)) {
      base_host = resolved->host;
      base_port = resolved->port;
    }
  }
  std::string url;
  if (find_no_case(control, kHttpScheme, 0) == 0) {
    url = control;
  } else {
    // With base host router, port 49000 and control text ctl/wan, the missing slash is added and
    // the path becomes /ctl/wan. Reading control[0] needs the empty check made at the top.
    url = std::string(kHttpScheme) + base_host + ":" + std::to_string(base_port) + (control[0] == '/' ? "" : "/") +
          control;
  }
  // The result may name another host than the one the description came from, since URLBase or an
  // absolute control URL decides it. A caller bound to one host has to compare control.host
  // itself.
  const auto resolved = resolve_igd_url(url);
  if (!resolved) return std::nullopt;
  IgdDescription out;
  out.control.control_url = url;
  out.control.host = resolved->host;
  out.control.port = resolved->port;
  out.control.path = resolved->path;
  out.identity.manufacturer = identity_text(xml_tag_text(description, "manufacturer"));
  out.identity.model_name = identity_text(xml_tag_text(description, "modelName"));
  out.identity.friendly_name = identity_text(xml_tag_text(description, "friendlyName"));
  return out;
}

// MX: 2 allows a device to delay its answer by up to two seconds, so listening for less can miss
// answers.
std::string ssdp_search_text(std::string_view target) {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: " +
         std::string(target) + "\r\n\r\n";
}

std::string ssdp_location(std::string_view datagram) {
  constexpr std::string_view kHeader = "location:";
  // The datagram is a text: a zero byte ends it.
  datagram = datagram.substr(0, datagram.find('\0'));
  auto at = find_no_case(datagram, kHeader, 0);
  if (at == kNotFound) return {};
  at += kHeader.size();
  while (at < datagram.size() && (datagram[at] == ' ' || datagram[at] == '\t')) ++at;
  const auto end = datagram.find_first_of("\r\n", at);
  const std::string_view url = datagram.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
  // An overlong URL is dropped whole, because a shortened one would name a different resource.
  if (url.size() > kSsdpMaxLocation_bytes) return {};
  return std::string(url);
}

void keep_ssdp_location(std::string_view datagram, std::vector<std::string>& locations) {
  std::string url = ssdp_location(datagram);
  if (url.empty() || locations.size() >= kSsdpMaxLocations) return;
  // One device may answer several search targets with the same URL, so equal texts are kept once
  // and do not use up the list.
  if (std::find(locations.begin(), locations.end(), url) != locations.end()) return;
  locations.push_back(std::move(url));
}

// Asking the peer to close makes the end of the connection mark the end of the reply, which the
// exchange reads up to.
std::string description_request(const std::string& host, int port, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
         "\r\nConnection: close\r\n\r\n";
}

std::string soap_envelope(std::string_view service_type, std::string_view action) {
  const std::string a(action);
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"" + std::string(kSoapEnvelopeNs) + "\" s:encodingStyle=\"" +
         std::string(kSoapEncodingNs) + "\"><s:Body><u:" + a + " xmlns:u=\"" + std::string(service_type) +
         "\"></u:" + a + "></s:Body></s:Envelope>";
}

std::string soap_request(const std::string& host, int port, const std::string& path, std::string_view service_type,
                         std::string_view action) {
  // The body is built first because its size goes into Content-Length.
  const std::string body = soap_envelope(service_type, action);
  return "POST " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
         "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" + std::string(service_type) + "#" +
         std::string(action) + "\"\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Accepts status 200 alone, so a SOAP fault, which arrives with status 500, counts as a failed
// call.
bool soap_reply_ok(std::string_view reply) { return http_status_code(reply) == kHttpOk; }

std::string igd_http_exchange(const std::string& host, std::uint16_t port, const std::string& request, int timeout_ms,
                              int connect_timeout_ms) {
  os::TcpExchangeLimits limits;
  // A connect time-out below 1 means that the general time-out applies to connecting too;
  // soap_call passes 0 for this.
  limits.connect_timeout_ms = connect_timeout_ms >= 1 ? connect_timeout_ms : timeout_ms;
  limits.io_timeout_ms = timeout_ms;
  // With a time-out of 1500 ms, all receives together get 3000 ms, however regularly small pieces
  // arrive.
  limits.total_receive_ms = timeout_ms * kReceiveBudgetTimeouts;
  limits.cap_bytes = kHttpReplyCap_bytes;
  limits.chunk_bytes = kHttpChunk_bytes;
  return os::tcp_exchange(host, port, request, limits).received;
}

std::string soap_call(const IgdExchangeFn& exchange, const std::string& host, int port, const std::string& path,
                      std::string_view service_type, std::string_view action, int timeout_ms) {
  // The range is checked before the cast to 16 bits, where 65537 would silently become port 1.
  if (port <= 0 || port > kMaxPort) return {};
  const std::string request = soap_request(host, port, path, service_type, action);
  const std::string reply = exchange ? exchange(host, static_cast<std::uint16_t>(port), request, timeout_ms, 0)
                                     : igd_http_exchange(host, static_cast<std::uint16_t>(port), request, timeout_ms, 0);
  if (!soap_reply_ok(reply)) return {};
  return http_body(reply);
}

}  // namespace lineest
