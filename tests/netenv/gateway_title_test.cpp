/*
 * Checks how the title of a gateway's web page is fetched and cleaned. One exchange sends a
 * request and reads the reply within time limits; the reply is split into status, headers and
 * body, at most one redirect on the same host is followed, and the title is taken from the body.
 * The parsers are tested on literals, the redirect logic on scripted answers, and the exchange on
 * a real loopback socket. Random pages at the end check that a title stays bounded and valid
 * whatever the router sends.
 */
#include "lineest/netenv/gateway_title.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace lineest {
namespace {

// References are decoded before white space is collapsed, so a blank, &nbsp; and a blank end up as
// one space. &#x41; and &#65; are both the letter A, while 169 lies outside the range that is
// decoded and stays as written. Without an end tag there is no title at all, not the rest of the
// page.
TEST(HtmlTitle, ExtractsDecodesAndCollapses) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"reference and white space", "<html><head>\n  <title>\n    AB&amp;C\n  </title>", "AB&C"},
      {"numeric references", "<title>&#x41;&#65;&#X41;</title>", "AAA"},
      {"out-of-range and unknown references stay", "<title>&#169; &foo;</title>", "&#169; &foo;"},
      {"nbsp collapses with spaces", "<title>a &nbsp; b</title>", "a b"},
      {"capital tag keeps the text's case", "<TITLE>My Router</TITLE>", "My Router"},
      {"tag with attributes", "<title lang=\"en\">Box</title>", "Box"},
      {"titlebar and meta name=title are not the tag",
       "<titlebar>x</titlebar><meta name=title content=y><title>Real</title>", "Real"},
      {"no end tag", "<title>Dangling", ""},
      {"no tag", "<html>nothing</html>", ""},
      {"reference without ';' within 10 bytes", "<title>&amplifier-long; x</title>", "&amplifier-long; x"},
      {"invalid UTF-8 byte replaced", "<title>Caf\xe9 Box</title>", "Caf? Box"},
  };
  for (const Case& c : cases) EXPECT_EQ(html_title(c.body, kGatewayTitleMaxBytes), c.want) << c.name;

  // The limit counts bytes, not characters.
  EXPECT_EQ(html_title("<title>" + std::string(100, 'x') + "</title>", 80), std::string(80, 'x'));
  // A cut never splits a character: 79 ASCII bytes and a 2-byte character keep only the 79.
  EXPECT_EQ(html_title("<title>" + std::string(79, 'x') + "\xc3\xa9z</title>", 80), std::string(79, 'x'));
}

// A status of 0 means that no status line was found. Header names match in any case and bare line
// feeds are accepted as line ends. Text without a blank line is taken as body in full.
TEST(HttpResponse, StatusHeadersBody) {
  EXPECT_EQ(http_status_code("HTTP/1.1 301 Moved\r\n"), 301);
  EXPECT_EQ(http_status_code("http/1.0 200 OK"), 200);
  EXPECT_EQ(http_status_code("<html>"), 0);
  EXPECT_EQ(http_status_code("HTTP"), 0);

  const std::string resp = "HTTP/1.1 302 Found\r\nlocation:  /login.htm \r\nX: y\r\n\r\nbody";
  EXPECT_EQ(http_header_value(resp, "Location"), "/login.htm ");  // trailing blank kept
  EXPECT_EQ(http_header_value(resp, "Server"), "");
  EXPECT_EQ(http_header_value("Location: /a\n", "location"), "/a");  // at the very start
  EXPECT_EQ(http_response_body(resp), "body");
  EXPECT_EQ(http_response_body("HTTP/1.0 200 OK\n\nbody2"), "body2");
  EXPECT_EQ(http_response_body("just text"), "just text");

  EXPECT_EQ(find_ignore_case("abcTITLE", "title", 0), std::optional<std::size_t>(3));
  // An empty needle is no match, unlike std::string::find, which would return the start position.
  EXPECT_FALSE(find_ignore_case("abc", "", 0));
  EXPECT_FALSE(find_ignore_case("abc", "bc", 2));
}

// An empty result means that the redirect is not followed. An absolute URL must name the same host
// and is then cut down to its path; the port in it is dropped, and a URL without a path gives "/".
TEST(HttpResponse, RedirectTargets) {
  struct Case {
    const char* location;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"/login.htm", "/login.htm"},
      {"http://192.168.1.1:8080/cgi?x=1", "/cgi?x=1"},
      {"HTTP://192.168.1.1", "/"},
      {"http://192.168.1.2/cgi", ""},  // another host
      {"https://192.168.1.1/", ""},    // never followed
      {"index.html", ""},              // relative without "/"
      {"", ""},
      {"/a b", ""},                    // a blank would break our request line
  };
  for (const Case& c : cases) EXPECT_EQ(redirect_target_path(c.location, "192.168.1.1"), c.want) << c.location;
}

TEST(GatewayTitle, FollowsOneRedirectOnTheSameGateway) {
  struct Script {
    std::vector<std::string> answers;
    std::vector<std::string> requests;
    HttpExchangeFn fn() {
      // The lambda keeps a pointer to the Script, so the Script must live as long as the function
      // is used. The temporary in the last check of this test lasts until the end of that full
      // expression, which is long enough.
      return [this](const std::string& host, std::uint16_t port, const std::string& req, int, int) {
        EXPECT_EQ(host, "192.168.1.1");
        EXPECT_EQ(port, 80);
        requests.push_back(req);
        // A request beyond the script gets an empty answer but is still recorded, so the size
        // checks reveal it.
        if (requests.size() > answers.size()) return std::string();
        return answers[requests.size() - 1];
      };
    }
  };
  {
    Script s{{"HTTP/1.1 301 Moved\r\nLocation: /login.htm\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n<title>Box</title>"}, {}};
    EXPECT_EQ(gateway_http_title("192.168.1.1", 700, 1500, s.fn()), "Box");
    ASSERT_EQ(s.requests.size(), 2u);
    EXPECT_EQ(s.requests[0], build_gateway_request("192.168.1.1", 80, "/"));
    EXPECT_EQ(s.requests[1],
              "GET /login.htm HTTP/1.1\r\nHost: 192.168.1.1:80\r\nUser-Agent: teqo-ledrix/gwid\r\n"
              "Accept: text/html\r\nConnection: close\r\n\r\n");
  }
  {
    // The second answer carries a title as well, which must not be used: a redirect's body is not
    // the page.
    Script s{{"HTTP/1.1 302 x\r\nLocation: /a\r\n\r\n", "HTTP/1.1 302 x\r\nLocation: /b\r\n\r\n<title>No</title>"}, {}};
    EXPECT_EQ(gateway_http_title("192.168.1.1", 700, 1500, s.fn()), "");  // a second 3xx ends it
    EXPECT_EQ(s.requests.size(), 2u);
  }
  // Error pages have titles too, but theirs would describe the error and not the device, so 401
  // and 404 give nothing.
  const std::vector<std::pair<std::string, std::string>> single = {
      {"HTTP/1.1 401 Unauthorized\r\n\r\n<title>Login</title>", ""},
      {"HTTP/1.1 404 Not Found\r\n\r\n<title>Missing</title>", ""},
      {"<html><title>Bare</title>", "Bare"},  // no status line: still searched
      {"HTTP/1.1 301 x\r\nLocation: https://192.168.1.1/\r\n\r\n", ""},
  };
  for (const auto& [answer, want] : single) {
    Script s{{answer}, {}};
    EXPECT_EQ(gateway_http_title("192.168.1.1", 700, 1500, s.fn()), want) << answer;
  }
  EXPECT_EQ(gateway_http_title("", 700, 1500, Script{}.fn()), "");
}

// A loopback listener whose accepted connection runs the given behaviour.
class LoopbackServer {
 public:
  // The port is left at zero, so the system picks a free one and getsockname reads it back. The
  // socket is listening before the constructor returns, so a client can connect even if the thread
  // has not reached accept yet. Just one connection is served.
  explicit LoopbackServer(std::function<void(int)> serve) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, serve] {
      const int c = accept(fd_, nullptr, nullptr);
      if (c >= 0) {
        serve(c);
        close(c);
      }
    });
  }
  ~LoopbackServer() {
    // The shutdown wakes a thread still waiting in accept, which would otherwise make the join
    // hang. The descriptor is closed only after the join, so the thread cannot use a number that
    // has been given to another file.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(GatewayExchange, ReadsUntilCloseAndBoundsSilentOrTricklingPeers) {
  using Clock = std::chrono::steady_clock;
  {
    LoopbackServer server([](int c) {
      char buf[512];
      (void)recv(c, buf, sizeof buf, 0);
      const std::string page = "HTTP/1.0 200 OK\r\n\r\n<title>Loop</title>";
      (void)send(c, page.data(), page.size(), 0);
    });
    const std::string got = gateway_http_exchange("127.0.0.1", server.port(), "GET / HTTP/1.0\r\n\r\n", 500, 300);
    EXPECT_EQ(html_title(http_response_body(got), 80), "Loop");
  }
  {
    // Accepts and never answers: one receive time-out, then nothing.
    LoopbackServer server([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(600)); });
    const auto t0 = Clock::now();
    EXPECT_EQ(gateway_http_exchange("127.0.0.1", server.port(), "GET /\r\n\r\n", 200, 300), "");
    const auto spent = Clock::now() - t0;
    // The receive time-out is 300 ms. The upper bound of 550 lies below both two time-outs (600)
    // and the moment the server closes (600), so the return must come from a single time-out.
    EXPECT_GE(spent, std::chrono::milliseconds(150));
    EXPECT_LT(spent, std::chrono::milliseconds(550));
  }
  {
    // Trickles one byte every 100 ms: all receives together stop at twice the I/O time-out.
    LoopbackServer server([](int c) {
      // Fifteen bytes take 1.5 s, and each one arrives well within the 300 ms receive time-out,
      // which would therefore never fire by itself. Only the limit of 600 ms for all receives ends
      // the exchange, with some of the bytes but not all.
      for (int i = 0; i < 15; ++i) {
        // The client closes first, and without MSG_NOSIGNAL the next send could raise SIGPIPE and
        // end the whole test program.
        if (send(c, "x", 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    const auto t0 = Clock::now();
    const std::string got = gateway_http_exchange("127.0.0.1", server.port(), "GET /\r\n\r\n", 200, 300);
    const auto spent = Clock::now() - t0;
    EXPECT_FALSE(got.empty());
    EXPECT_LT(got.size(), 15u);
    EXPECT_LT(spent, std::chrono::milliseconds(1000));
  }
  EXPECT_EQ(gateway_http_exchange("_", 80, "GET /\r\n\r\n", 200, 200), "");  // not an address: no lookup
}

// Router pages are outside input: random mixes of markup fragments and raw bytes
// must never crash the parsers, and a title stays short, valid UTF-8 and free
// of line breaks.
TEST(HtmlTitle, ArbitraryPagesGiveBoundedCleanTitles) {
  const std::vector<std::string> pieces = {"<title>", "</title>", "<TITLE ", ">", "&amp;", "&#x4", "&#", ";", "&",
                                           "\r\n", "\n\n", "HTTP/1.1 301 ", "Location: /x", "\xc3", "\xa9",
                                           "\xf0\x9f\x98", "\x80", " ", "\t", "title", "<", "http://", "\0"};
  // The fixed seed gives the same pages on every run, so a failure can be repeated. The low bits
  // are shifted out because in this kind of generator they repeat after very short cycles.
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int round = 0; round < 2000; ++round) {
    std::string page;
    const int parts = static_cast<int>(next() % 24);
    for (int i = 0; i < parts; ++i) {
      // About a quarter of the parts are single raw bytes, which break up tags and multi-byte
      // characters in ways the fixed pieces do not.
      if (next() % 4 == 0) page.push_back(static_cast<char>(next() & 0xFF));
      else page += pieces[next() % pieces.size()];
    }
    const std::string title = html_title(http_response_body(page), kGatewayTitleMaxBytes);
    ASSERT_LE(title.size(), kGatewayTitleMaxBytes);
    // The cleaning function replaces invalid bytes, so a title it leaves unchanged was already
    // valid UTF-8.
    ASSERT_EQ(valid_utf8_text(title), title) << page;
    ASSERT_EQ(title.find_first_of("\r\n\t"), std::string::npos);
    (void)http_status_code(page);
    (void)redirect_target_path(http_header_value(page, "Location"), "192.168.1.1");
  }
}

TEST(Utf8Text, ValidityAndPrefix) {
  // The three bad sequences are a surrogate, an overlong form and a code point above U+10FFFF.
  // Each byte becomes its own question mark, giving 3, 2 and 4 of them, so the length in bytes
  // does not change.
  EXPECT_EQ(valid_utf8_text("ok \xc3\xa9 \xed\xa0\x80 \xc0\xaf \xf4\x90\x80\x80"), "ok \xc3\xa9 ??? ?? ????");
  // The last character takes three bytes after the two letters. A limit of 4 would cut it, so it
  // is dropped whole, while a limit of 5 just fits it.
  EXPECT_EQ(utf8_prefix("ab\xe2\x82\xac", 4), "ab");
  EXPECT_EQ(utf8_prefix("ab\xe2\x82\xac", 5), "ab\xe2\x82\xac");
}

}  // namespace
}  // namespace lineest
