/*
 * Fetches a gateway's start page over plain HTTP and reduces it to one short line of text.
 * gateway_http_title drives the work: it builds a request, sends it through the exchange function,
 * reads the status, follows one redirect at most and hands the body to html_title. The parsers
 * work on the raw response text and share no state. Failure travels back as an empty string, while
 * a status of 0 only means that no status line was found.
 */
#include "lineest/netenv/gateway_title.h"

#include <cctype>
#include <cstdlib>

#include "lineest/os/tcp_exchange.h"

namespace lineest {
namespace {

constexpr std::uint16_t kHttpPort = 80;
constexpr int kRedirectStatusLow = 300;
constexpr int kRedirectStatusHigh = 399;
constexpr int kStatusOk = 200;
// Receive budget: each receive waits the I/O time-out; all receives together
// at most this many of them, so a peer that trickles bytes cannot hold the worker.
constexpr int kReceiveBudgetIoTimeouts = 2;
constexpr std::size_t kResponseCapBytes = 262144;  // about 256 KiB of page is plenty for a title
constexpr std::size_t kReceiveChunkBytes = 4096;
constexpr std::size_t kMaxReferenceSpan = 10;  // ';' at most this many bytes after '&'
constexpr char kFirstPrintable = 32;
constexpr char kLastPrintable = 126;
constexpr int kHexBase = 16;
constexpr int kDecimalBase = 10;
constexpr std::string_view kTitleTag = "title";
constexpr std::string_view kTitleEnd = "</title";

// The cast is needed because tolower is undefined for the negative values that bytes above 127
// take where char is signed.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[i]) != lower(prefix[i])) return false;
  return true;
}

bool is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// One character reference name (between '&' and ';') -> its character, or none.
std::optional<char> decode_reference(std::string_view name) {
  std::string low(name);
  for (char& c : low) c = lower(c);
  if (low == "amp") return '&';
  if (low == "lt") return '<';
  if (low == "gt") return '>';
  if (low == "quot") return '"';
  if (low == "apos") return '\'';
  if (low == "nbsp") return ' ';
  if (low.empty() || low[0] != '#') return std::nullopt;
  const bool hex = name.size() >= 2 && (name[1] == 'x' || name[1] == 'X');
  const std::string digits(name.substr(hex ? 2 : 1));
  // "#65" leaves "65" in base 10 and "#x41" leaves "41" in base 16; both give 'A'. A bare "#"
  // leaves no digits, so strtol returns 0 and the range check refuses it.
  const long value = std::strtol(digits.c_str(), nullptr, hex ? kHexBase : kDecimalBase);
  // Only printable ASCII is decoded, so the result fits one char; for other values the caller
  // keeps the reference as written.
  if (value < kFirstPrintable || value > kLastPrintable) return std::nullopt;
  return static_cast<char>(value);
}

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  // lo and hi bound the second byte only, because the lead byte narrows just that one; later bytes
  // take the full range.
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;   // no overlong forms
    if (c == 0xED) hi = 0x9F;   // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
  } else {
    return 0;
  }
  // This test must come before the reads below, which would otherwise run past the end of a
  // truncated sequence.
  if (i + len > text.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return len;
}

}  // namespace

// A rejected byte costs one '?' and scanning resumes at the next byte, so a broken lead does not
// swallow good text: C3 41 becomes "?A".
std::string valid_utf8_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      out.push_back('?');
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // For "ab" followed by C3 A9 and a limit of 3, text[3] is the continuation byte A9, so the cut
  // moves back to the lead byte at 2 and "ab" remains.
  std::size_t cut = max_bytes;
  // Back off continuation bytes so the cut falls before a character's lead byte.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

// host and path are inserted unchanged, so a blank or line break in them would alter the request;
// redirect_target_path refuses such paths.
std::string build_gateway_request(const std::string& host, std::uint16_t port, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
         "\r\nUser-Agent: teqo-ledrix/gwid\r\nAccept: text/html\r\nConnection: close\r\n\r\n";
}

std::string gateway_http_exchange(const std::string& host, std::uint16_t port, const std::string& request,
                                  int io_timeout_ms, int connect_timeout_ms) {
  os::TcpExchangeLimits limits;
  limits.connect_timeout_ms = connect_timeout_ms;
  limits.io_timeout_ms = io_timeout_ms;
  limits.total_receive_ms = io_timeout_ms * kReceiveBudgetIoTimeouts;
  limits.cap_bytes = kResponseCapBytes;
  limits.chunk_bytes = kReceiveChunkBytes;
  return os::tcp_exchange(host, port, request, limits).received;
}

// Returns 0 when the text does not start like a status line; gateway_http_title still looks for a
// title then. "HTTP/1.1 200 OK" gives 200, as atoi stops at the second blank.
int http_status_code(std::string_view response) {
  constexpr std::string_view kScheme = "http/";
  if (response.size() < kScheme.size() || !starts_with_ignore_case(response, kScheme)) return 0;
  const auto blank = response.find(' ');
  if (blank == std::string_view::npos) return 0;
  const std::string rest(response.substr(blank + 1));
  return std::atoi(rest.c_str());
}

std::optional<std::size_t> find_ignore_case(std::string_view text, std::string_view pattern, std::size_t start) {
  if (pattern.empty() || start > text.size() || text.size() - start < pattern.size()) return std::nullopt;
  for (std::size_t i = start; i + pattern.size() <= text.size(); ++i)
    if (starts_with_ignore_case(text.substr(i), pattern)) return i;
  return std::nullopt;
}

// The line feed in the needle ties the name to the start of a line, so "X-Location:" is not taken
// for "Location:". The first match wins.
std::string http_header_value(std::string_view response, std::string_view name) {
  const std::string needle = "\n" + std::string(name) + ":";
  std::size_t start = 0;
  if (const auto at = find_ignore_case(response, needle, 0)) {
    start = *at + 1;
  } else if (!starts_with_ignore_case(response, std::string(name) + ":")) {
    return {};
  }
  auto pos = response.find(':', start);
  if (pos == std::string_view::npos) return {};
  ++pos;
  while (pos < response.size() && (response[pos] == ' ' || response[pos] == '\t')) ++pos;
  const auto end = response.find_first_of("\r\n", pos);
  return std::string(response.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
}

// Cuts after the first empty line, trying CRLF endings before bare line feeds. Without an empty
// line the entire text counts as the body.
std::string http_response_body(std::string_view response) {
  if (response.size() > 3) {
    if (const auto at = response.find("\r\n\r\n"); at != std::string_view::npos) return std::string(response.substr(at + 4));
  }
  if (const auto at = response.find("\n\n"); at != std::string_view::npos) return std::string(response.substr(at + 2));
  return std::string(response);
}

std::string redirect_target_path(std::string_view location, std::string_view host) {
  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kHttp = "http://";
  std::string path;
  if (location.empty()) return {};
  if (starts_with_ignore_case(location, kHttps)) return {};
  if (starts_with_ignore_case(location, kHttp)) {
    const std::string_view rest = location.substr(kHttp.size());
    const auto slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view target_host = authority.substr(0, authority.find(':'));
    if (target_host != host) return {};
    path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  } else if (location.front() == '/') {
    path = std::string(location);
  } else {
    return {};
  }
  // The path goes into our request line: refuse blanks and control bytes.
  for (const char c : path)
    if (static_cast<unsigned char>(c) <= kFirstPrintable || static_cast<unsigned char>(c) > kLastPrintable) return {};
  return path;
}

std::string html_title(std::string_view body, std::size_t max_bytes) {
  // Lowering maps each byte to one byte, so positions found in low also hold in body, which keeps
  // the original case.
  std::string low(body);
  for (char& c : low) c = lower(c);
  std::size_t pos = 0;
  std::optional<std::size_t> tag;
  while (low.size() >= pos + kTitleTag.size()) {
    const auto at = low.find(kTitleTag, pos);
    if (at == std::string::npos) break;
    // Both neighbours are tested so that "subtitle", "</title" and "<titlebar" are passed over.
    const bool open_before = at == 0 || low[at - 1] == '<';
    const std::size_t after = at + kTitleTag.size();
    const bool closes_after = after >= low.size() || low[after] == '>' || low[after] == ' ' || low[after] == '\t' ||
                              low[after] == '\n' || low[after] == '\r';
    if (open_before && closes_after) {
      tag = at;
      break;
    }
    pos = at + kTitleTag.size();
  }
  if (!tag) return {};
  const auto gt = low.find('>', *tag);
  if (gt == std::string::npos) return {};
  const auto end = low.find(kTitleEnd, gt);
  // A page cut off before the end tag gives no title, rather than everything that follows the
  // start tag.
  if (end == std::string::npos) return {};
  const std::string_view raw = body.substr(gt + 1, end - gt - 1);

  std::string decoded;
  // Decoding is a single pass: i moves past the ';' of a decoded reference, so "&amp;lt;" gives
  // "&lt;" and not "<". An unknown reference keeps its '&' as plain text.
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] == '&') {
      const auto semi = raw.find(';', i + 1);
      if (semi != std::string_view::npos && semi - i <= kMaxReferenceSpan) {
        if (const auto ch = decode_reference(raw.substr(i + 1, semi - i - 1))) {
          decoded.push_back(*ch);
          i = semi + 1;
          continue;
        }
      }
    }
    decoded.push_back(raw[i]);
    ++i;
  }

  // Collapsing follows decoding so that blanks from references merge too. A blank is held back
  // until the next visible character, which drops leading and trailing ones: "  A \n B " becomes
  // "A B".
  std::string collapsed;
  bool pending_space = false;
  for (const char c : decoded) {
    if (is_space(c)) {
      pending_space = !collapsed.empty();
      continue;
    }
    if (pending_space) collapsed.push_back(' ');
    pending_space = false;
    collapsed.push_back(c);
  }
  // utf8_prefix looks only at continuation bits, so the text must be made valid before it is cut.
  return utf8_prefix(valid_utf8_text(collapsed), max_bytes);
}

std::string gateway_http_title(const std::string& host, int connect_timeout_ms, int io_timeout_ms,
                               const HttpExchangeFn& exchange) {
  if (host.empty()) return {};
  const HttpExchangeFn send = exchange ? exchange : HttpExchangeFn(gateway_http_exchange);
  std::string path = "/";
  bool redirected = false;
  // Runs at most twice: redirected lets one redirect through, and a second one fails the status
  // test below and gives an empty title.
  while (true) {
    // The I/O time-out goes before the connect time-out, the reverse of this function's own
    // parameters; both are int, so a swap would compile unnoticed.
    const std::string response =
        send(host, kHttpPort, build_gateway_request(host, kHttpPort, path), io_timeout_ms, connect_timeout_ms);
    if (response.empty()) return {};
    const int status = http_status_code(response);
    if (status >= kRedirectStatusLow && status <= kRedirectStatusHigh && !redirected) {
      path = redirect_target_path(http_header_value(response, "Location"), host);
      if (path.empty()) return {};
      redirected = true;
      continue;
    }
    if (status != kStatusOk && status != 0) return {};
    return html_title(http_response_body(response), kGatewayTitleMaxBytes);
  }
}

}  // namespace lineest
