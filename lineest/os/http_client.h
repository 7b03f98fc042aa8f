// One whole HTTP or HTTPS request on the caller's thread (libcurl's easy
// interface): optional body out, the answer read into memory up to a cap, every
// handle closed again. Only http and https; redirects are never followed (a 3xx
// comes back as it is); TLS peers are verified against the system's CA store (a
// test may name its own CA file, verification is never switched off). A failure
// is a value naming the step that failed, never an exception.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace lineest {

struct HttpResult {
  bool ok = false;            // the answer was received and read to its end, whatever its status
  std::uint32_t status = 0;   // HTTP status; 0 when !ok
  std::string body;           // at most max_response_bytes
  bool truncated = false;     // body bytes were dropped at the cap
  std::uint32_t error = 0;    // the failing step's code (libcurl's, or errno-like); 0 on success
  std::string error_text;     // the failing step: "url", "scheme", "init", "resolve", "connect",
                              // "tls", "send", "receive", "read", each + " (time-out)",
                              // " (deadline)" or " (cancelled)" when that ended it; empty on success
};

struct HttpRequestOptions {
  std::int32_t timeout_ms = 30000;   // connect, and no progress while sending or receiving; < 1 counts as 1
  std::int32_t deadline_ms = 0;      // hard limit for the whole request; <= 0: none
  std::uint64_t max_response_bytes = 1048576;
  std::string user_agent = "Teqo-Ledrix";
  std::string ca_file;               // extra trust anchor file (tests only); empty: the system store
  std::vector<std::string> resolve;  // "host:port:address" pins (tests only, lab names)
  const std::atomic<bool>* cancel = nullptr;  // set: the request ends within about a second
};

HttpResult http_request(const std::string& method, const std::string& url, const std::string* body,
                        const std::string& content_type, const HttpRequestOptions& options);
HttpResult http_get(const std::string& url, const HttpRequestOptions& options);
HttpResult http_post(const std::string& url, const std::string& body, const std::string& content_type,
                     const HttpRequestOptions& options);

}  // namespace lineest
