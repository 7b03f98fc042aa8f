// The title of the gateway's web page, for the gateway-identification line.
//
// One plain HTTP/1.0 GET for "/" on port 80 of the gateway (an HTTP/1.0 request
// keeps the answer free of chunked transfer coding, which would otherwise be
// searched as received), at most one redirect that stays on the same gateway,
// then the text of the page's <title> element: character references decoded,
// white space collapsed, cut to 80 bytes on a UTF-8 character boundary, and
// every byte that is not part of a valid UTF-8 sequence replaced by '?'.
// Best effort with short, bounded time-outs: any failure gives an empty title
// and nothing is logged. Only numeric IPv4 gateways are asked.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lineest {

// (host, port, request, I/O time-out ms, connect time-out ms) -> everything received.
using HttpExchangeFn = std::function<std::string(const std::string&, std::uint16_t, const std::string&, int, int)>;

// Longest title kept, in bytes.
constexpr std::size_t kGatewayTitleMaxBytes = 80;

// The title of the gateway's page; empty when none. exchange empty = the real one.
[[nodiscard]] std::string gateway_http_title(const std::string& host, int connect_timeout_ms, int io_timeout_ms,
                                             const HttpExchangeFn& exchange = {});
[[nodiscard]] std::string build_gateway_request(const std::string& host, std::uint16_t port, const std::string& path);
[[nodiscard]] std::string gateway_http_exchange(const std::string& host, std::uint16_t port,
                                                const std::string& request, int io_timeout_ms,
                                                int connect_timeout_ms);
[[nodiscard]] int http_status_code(std::string_view response);
[[nodiscard]] std::string http_header_value(std::string_view response, std::string_view name);
[[nodiscard]] std::optional<std::size_t> find_ignore_case(std::string_view text, std::string_view pattern,
                                                          std::size_t start);
[[nodiscard]] std::string http_response_body(std::string_view response);
// The path to request next, or empty when the redirect is not followed.
[[nodiscard]] std::string redirect_target_path(std::string_view location, std::string_view host);
[[nodiscard]] std::string html_title(std::string_view body, std::size_t max_bytes);

// Replaces every byte that is not part of a valid UTF-8 sequence with '?'.
[[nodiscard]] std::string valid_utf8_text(std::string_view text);
// The longest prefix of at most max_bytes that does not split a UTF-8 character.
[[nodiscard]] std::string utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace lineest
