// The HTTP client over libcurl's easy interface. Limits: the connect time-out
// and the request's hard deadline are libcurl's own (CURLOPT_CONNECTTIMEOUT_MS,
// CURLOPT_TIMEOUT_MS); "no progress while sending or receiving" is watched in
// the progress callback. The body cap lives in the write callback, which keeps
// reading past it so the connection is drained.
#include "lineest/os/http_client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#if defined(TEQO_HAVE_CURL)
#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace lineest {
namespace {

constexpr std::uint32_t kErrInvalid = EINVAL;  // a URL this client does not take

HttpResult fail(std::uint32_t error, const char* step) {
  HttpResult r;
  r.error = error;
  r.error_text = step;
  return r;
}

bool starts_with_nocase(const std::string& text, const char* prefix) {
  std::size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= text.size()) return false;
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

#if defined(TEQO_HAVE_CURL)
using SteadyClock = std::chrono::steady_clock;

struct Transfer {
  HttpResult* result = nullptr;
  std::uint64_t cap = 0;
  SteadyClock::duration stall_limit{};
  SteadyClock::time_point last_progress{};
  curl_off_t last_down = -1, last_up = -1;
  bool stalled = false;
  bool cancelled = false;
  const std::atomic<bool>* cancel = nullptr;
  bool tcp_connected = false;  // a socket of this transfer had a peer when it was closed or last seen
};

curl_socket_t on_open_socket(void*, curlsocktype, curl_sockaddr* a) {
  return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

bool has_peer(curl_socket_t fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

int on_close_socket(void* user, curl_socket_t fd) {
  auto* t = static_cast<Transfer*>(user);
  if (has_peer(fd)) t->tcp_connected = true;
  return close(fd);
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  const std::uint64_t room = t->cap > t->result->body.size() ? t->cap - t->result->body.size() : 0;
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes));
  t->result->body.append(data, take);
  if (take < bytes) t->result->truncated = true;
  return bytes;  // all of it: the rest is read and dropped
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel != nullptr && t->cancel->load()) {
    t->cancelled = true;
    return 1;
  }
  const auto now = SteadyClock::now();
  if (dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->last_progress = now;
    return 0;
  }
  if (now - t->last_progress > t->stall_limit) {
    t->stalled = true;
    return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

void curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool tls_error(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// How far a failed transfer got, read from libcurl before its handle is gone.
struct Phases {
  curl_off_t tls = 0, first_byte = 0, sent = 0;
};

Phases read_phases(CURL* h) {
  Phases p;
  curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &p.tls);
  curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &p.first_byte);
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &p.sent);
  return p;
}

// The step a transfer had reached: the TCP connection from the socket's peer
// (seen when libcurl closed it), the rest from libcurl's phase times (0 = not reached).
std::string phase_step(const Phases& p, const Transfer& t, bool https, bool has_body, curl_off_t body_size) {
  if (!t.tcp_connected) return "connect";
  if (https && p.tls == 0) return "tls";
  if (p.first_byte == 0) return has_body && p.sent < body_size ? "send" : "receive";
  return "read";
}
#endif

}  // namespace

HttpResult http_request(const std::string& method, const std::string& url, const std::string* body,
                        const std::string& content_type, const HttpRequestOptions& options) {
  if (url.empty()) return fail(kErrInvalid, "url");
  const bool https = starts_with_nocase(url, "https://");
  if (!https && !starts_with_nocase(url, "http://")) return fail(kErrInvalid, "scheme");
#if !defined(TEQO_HAVE_CURL)
  (void)method, (void)body, (void)content_type, (void)options;
  return fail(ENOSYS, "init");
#else
  curl_once();
  CURL* h = curl_easy_init();
  if (h == nullptr) return fail(ENOMEM, "init");
  HttpResult result;
  Transfer t;
  t.result = &result;
  t.cap = options.max_response_bytes;
  const long t_ms = std::max<std::int32_t>(options.timeout_ms, 1);
  t.stall_limit = std::chrono::milliseconds(t_ms);
  t.last_progress = SteadyClock::now();
  t.cancel = options.cancel;

  curl_slist* headers = nullptr;
  curl_slist* pins = nullptr;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  for (const std::string& pin : options.resolve) pins = curl_slist_append(pins, pin.c_str());
  if (pins != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, pins);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, t_ms);
  if (options.deadline_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.deadline_ms));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);  // one request, one connection, closed before we return
  if (body != nullptr) {
    headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
    headers = curl_slist_append(headers, "Expect:");  // send at once, no 100-continue round trip
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const Phases phases = read_phases(h);
  curl_easy_cleanup(h);  // closes the socket: the close callback notes whether it had a peer
  curl_slist_free_all(headers);
  curl_slist_free_all(pins);
  if (rc == CURLE_OK) {
    result.ok = true;
    result.status = static_cast<std::uint32_t>(status);
    return result;
  }
  result.error = static_cast<std::uint32_t>(rc);
  const bool has_body = body != nullptr;
  const curl_off_t body_size = has_body ? static_cast<curl_off_t>(body->size()) : 0;
  const std::string step = phase_step(phases, t, https, has_body, body_size);
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.cancelled) {
    result.error_text = step + " (cancelled)";
  } else if (rc == CURLE_ABORTED_BY_CALLBACK && t.stalled) {
    result.error_text = step + " (time-out)";
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    // libcurl's own limits: the connect time-out (TCP and TLS) or the deadline.
    // Past the handshake only the deadline can end it; before it, the shorter.
    const bool handshake = step == "connect" || step == "tls";
    const bool deadline = options.deadline_ms > 0 && (!handshake || options.deadline_ms <= t_ms);
    result.error_text = step + (deadline ? " (deadline)" : " (time-out)");
  } else if (rc == CURLE_URL_MALFORMAT) {
    result.error_text = "url";
  } else if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
    result.error_text = "scheme";
  } else if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
    result.error_text = "resolve";
  } else if (rc == CURLE_COULDNT_CONNECT) {
    result.error_text = "connect";
  } else if (tls_error(rc)) {
    result.error_text = "tls";
  } else if (rc == CURLE_SEND_ERROR || rc == CURLE_UPLOAD_FAILED) {
    result.error_text = "send";
  } else {
    result.error_text = step == "send" ? "receive" : step;
  }
  return result;
#endif
}

HttpResult http_get(const std::string& url, const HttpRequestOptions& options) {
  return http_request("GET", url, nullptr, "", options);
}

HttpResult http_post(const std::string& url, const std::string& body, const std::string& content_type,
                     const HttpRequestOptions& options) {
  return http_request("POST", url, &body, content_type, options);
}

}  // namespace lineest
