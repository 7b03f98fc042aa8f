// One short request/response exchange over a plain TCP connection, for the
// gateway's web page: connect with a time-out, send the request, read until the
// peer closes, a receive times out, the total time is spent or the size cap is
// passed. The host must be a numeric IPv4 address (no name lookup, so a text
// that is not an address costs nothing). Nothing here throws, prints or exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lineest::os {

struct TcpExchangeLimits {
  int connect_timeout_ms = 700;
  int io_timeout_ms = 1500;       // each send and each receive wait
  int total_receive_ms = 3000;    // all receives together (a trickling peer)
  std::size_t cap_bytes = 262144; // stop after the chunk that passes this
  std::size_t chunk_bytes = 4096; // one receive
};

struct TcpExchangeResult {
  std::string received;  // everything received, possibly empty
  int error = 0;         // errno of the step that failed (ETIMEDOUT for time-outs); 0 otherwise
};

TcpExchangeResult tcp_exchange(const std::string& host_ipv4, std::uint16_t port, std::string_view request,
                               const TcpExchangeLimits& limits);

}  // namespace lineest::os
