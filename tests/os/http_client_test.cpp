// The HTTP client against loopback servers made here: each failing step is
// named (connect, TLS, time-out, deadline), the body cap keeps reading, status
// codes and redirects come back as they are, and the request carries exactly
// the headers it should.
#include "lineest/os/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using testing_support::ScopedEnv;

// One listening socket on 127.0.0.1 that takes one connection, reads the
// request (headers and a Content-Length body), then answers with `reply`
// (nothing, when hold is set, until the test ends).
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string reply, bool hold = false, bool read_request = true)
      : reply_(std::move(reply)), hold_(hold), read_request_(read_request) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    done_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string url(const std::string& scheme = "http", const std::string& path = "/p") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string request() {
    thread_done_.wait(false);
    return request_;
  }
  int connections() const { return connections_.load(); }

 private:
  void serve() {
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      thread_done_ = true;
      thread_done_.notify_all();
      return;
    }
    ++connections_;
    char buf[4096];
    std::size_t need = std::string::npos;
    while (read_request_) {
      const std::size_t end = request_.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        need = end + 4;
        const std::size_t cl = request_.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) need += std::stoul(request_.substr(cl + 16));
      }
      if (need != std::string::npos && request_.size() >= need) break;
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
    }
    if (!hold_) {
      std::size_t off = 0;
      while (off < reply_.size()) {
        const ssize_t n = write(c, reply_.data() + off, reply_.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    } else {
      while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(c);
    thread_done_ = true;
    thread_done_.notify_all();
    // A second connection (a followed redirect would make one) is counted.
    const int again = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (again >= 0) {
      ++connections_;
      close(again);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::string reply_;
  bool hold_;
  bool read_request_;
  std::string request_;
  std::atomic<bool> done_{false}, thread_done_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

std::string http_reply(const std::string& status_line, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Loopback only: no proxy may stand between the client and these servers.
  ScopedEnv p1_{"http_proxy", nullptr}, p2_{"https_proxy", nullptr}, p3_{"all_proxy", nullptr},
      p4_{"HTTPS_PROXY", nullptr}, p5_{"ALL_PROXY", nullptr};
  HttpRequestOptions opt_;
};

TEST_F(HttpClientTest, StatusBodyAndHeaders) {
  LoopbackServer s(http_reply("404 Not Found", "nothing here"));
  const HttpResult r = http_get(s.url(), opt_);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "nothing here");
  EXPECT_EQ(r.error_text, "");
  const std::string req = s.request();
  EXPECT_EQ(req.rfind("GET /p HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("User-Agent: Teqo-Ledrix\r\n"), std::string::npos);
  EXPECT_EQ(req.find("Content-Type"), std::string::npos);

  LoopbackServer post(http_reply("200 OK", "Thanks!"));
  const HttpResult pr = http_post(post.url(), "", "application/octet-stream", opt_);
  EXPECT_TRUE(pr.ok);
  const std::string preq = post.request();
  EXPECT_EQ(preq.rfind("POST /p HTTP/1.1\r\n", 0), 0u) << preq;
  EXPECT_NE(preq.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
  EXPECT_NE(preq.find("Content-Length: 0\r\n"), std::string::npos);

  const std::string big(200000, 'x');
  LoopbackServer up(http_reply("200 OK", "Thanks!"));
  EXPECT_TRUE(http_post(up.url(), big, "application/octet-stream", opt_).ok);
  const std::string ureq = up.request();
  EXPECT_EQ(ureq.substr(ureq.find("\r\n\r\n") + 4), big);
}

TEST_F(HttpClientTest, RedirectIsReturnedNotFollowed) {
  LoopbackServer s(http_reply("302 Found", "", "Location: http://127.0.0.1:1/elsewhere\r\n"));
  const HttpResult r = http_get(s.url(), opt_);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, 302u);
  s.request();
  EXPECT_EQ(s.connections(), 1);
}

TEST_F(HttpClientTest, BodyCapKeepsTheStartAndDrainsTheRest) {
  const std::string body(50000, 'b');
  {
    LoopbackServer s(http_reply("200 OK", body));
    opt_.max_response_bytes = 1000;
    const HttpResult r = http_get(s.url(), opt_);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.body, body.substr(0, 1000));
    EXPECT_TRUE(r.truncated);
  }
  {
    LoopbackServer s(http_reply("200 OK", body));
    opt_.max_response_bytes = 0;
    const HttpResult r = http_get(s.url(), opt_);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(r.truncated);
  }
}

TEST_F(HttpClientTest, FailuresNameTheirStep) {
  // connect: a port this test holds without listening, so nobody else can take it.
  const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  const HttpResult refused = http_get("http://127.0.0.1:" + std::to_string(port) + "/", opt_);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.status, 0u);
  EXPECT_EQ(refused.error_text, "connect");
  EXPECT_NE(refused.error, 0u);
  close(held);

  // tls: an https request to a server that answers in plain HTTP at once.
  LoopbackServer plain(http_reply("200 OK", "not tls"), false, false);
  const HttpResult tls = http_get(plain.url("https"), opt_);
  EXPECT_FALSE(tls.ok);
  EXPECT_EQ(tls.error_text, "tls");

  // time-out: the server takes the request and never answers.
  {
    LoopbackServer mute("", true);
    opt_.timeout_ms = 300;
    const HttpResult r = http_get(mute.url(), opt_);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error_text, "receive (time-out)");
  }
  // time-out in the TLS handshake: the server accepts and says nothing.
  {
    LoopbackServer mute("", true, false);
    opt_.timeout_ms = 300;
    const HttpResult r = http_get(mute.url("https"), opt_);
    EXPECT_EQ(r.error_text, "tls (time-out)");
  }
  // deadline: shorter than the time-outs.
  {
    LoopbackServer mute("", true);
    opt_.timeout_ms = 30000;
    opt_.deadline_ms = 300;
    const HttpResult r = http_get(mute.url(), opt_);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error_text, "receive (deadline)");
  }
  // cancelled: the caller's stop flag ends a request that would wait long.
  {
    LoopbackServer mute("", true);
    std::atomic<bool> cancel{false};
    opt_.deadline_ms = 0;
    opt_.cancel = &cancel;
    std::thread stopper([&cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancel = true;
    });
    const HttpResult r = http_get(mute.url(), opt_);
    stopper.join();
    EXPECT_EQ(r.error_text, "receive (cancelled)");
    opt_.cancel = nullptr;
  }
  // scheme and url: refused before any connection.
  const HttpResult ftp = http_get("ftp://127.0.0.1/", opt_);
  EXPECT_EQ(ftp.error_text, "scheme");
  EXPECT_NE(ftp.error, 0u);
  EXPECT_EQ(http_get("", opt_).error_text, "url");
}

}  // namespace
}  // namespace lineest
