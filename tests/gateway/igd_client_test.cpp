/*
 * Drives the gateway client's text functions with fixed and generated strings, so no router or
 * socket is needed. The tests follow the data: a discovery answer yields a location, the
 * description found there yields a control URL and names, and a SOAP reply is unwrapped to a body,
 * an element's text and finally a number. Most tests are tables whose rows hold an input and the
 * exact result wanted, and the loop below each table prints the row on a mismatch. No state passes
 * between tests, and soap_call is handed a scripted exchange function in place of a network one.
 */
#include "lineest/gateway/igd_client.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace lineest {
namespace {

// A small IGD v1 description in the shape routers send: the service list's
// element name begins with "service", a WANIPConnection block comes before
// WANCommonInterfaceConfig, and the control URL is relative to URLBase.
constexpr const char* kDescription = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<URLBase>http://192.168.1.1:49000/</URLBase>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName> FRITZ!Box 7590 </friendlyName>
<manufacturer>AVM</manufacturer>
<modelName>FRITZ!Box 7590</modelName>
<serviceList>
<service>
<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<controlURL>/upnp/control/wanipconnection1</controlURL>
</service>
<service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>upnp/control/wancommonifc1</controlURL>
</service>
</serviceList>
</device>
</root>)";

TEST(IgdText, ElementTextMatchesOnlyWholeLocalNames) {
  struct Case {
    const char* name;
    const char* doc;
    const char* tag;
    const char* want;
  };
  // Several rows pin down how simple the matching is. The closing tag's name is not compared:
  // "<a><b>x</b>y</a>" read for "a" stops at the first closing tag, giving "<b>x", and
  // "modelName>v</x>" gives "v" although nothing opens it and another name closes it. Text that
  // can't be delimited comes back empty, not partial.
  const std::vector<Case> cases = {
      {"namespace prefix and blanks", "<u:NewTotalBytesSent>  4294967295 \r\n</u:NewTotalBytesSent>",
       "NewTotalBytesSent", "4294967295"},
      {"letter case ignored, own case kept", "<MODELNAME>Box X</MODELNAME>", "modelName", "Box X"},
      {"longer name passed over", "<NewTotalBytesSentX>1</NewTotalBytesSentX><NewTotalBytesSent>2</NewTotalBytesSent>",
       "NewTotalBytesSent", "2"},
      {"only a longer name", "<NewTotalBytesSentX>1</NewTotalBytesSentX>", "NewTotalBytesSent", ""},
      {"empty element with a closing slash", "<NewTotalBytesSent/>", "NewTotalBytesSent", ""},
      {"attribute after the name", "<controlURL a=\"b\">/c</controlURL>", "controlURL", "/c"},
      {"no closing tag", "<modelName>unterminated", "modelName", ""},
      {"no end of the opening tag", "<modelName", "modelName", ""},
      {"nested: runs to the next closing tag", "<a><b>x</b>y</a>", "a", "<b>x"},
      {"match at the very start", "modelName>v</x>", "modelName", "v"},
      {"empty tag", "<a>v</a>", "", ""},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed row name tells which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(xml_tag_text(c.doc, c.tag), c.want) << c.name;
}

TEST(IgdText, LeadingDecimal) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* text;
    std::uint64_t want;
  };
  // Reading skips blanks, takes digits and stops at the first other character, so "12 34" is 12.
  // No digits at the start, as with "-5" or empty text, gives 0, so a caller can't tell that from
  // a real zero. 18446744073709551615 is the largest 64-bit value itself and must be read exactly;
  // only larger numbers are clamped to it.
  const std::vector<Case> cases = {
      {"4294967295", 4294967295u}, {"  796 bytes", 796}, {"12 34", 12}, {"", 0},   {"abc", 0},
      {"\t5", 0} /* only blanks are skipped */,        {"-5", 0},      {"007", 7},
      {"18446744073709551615", kMax}, {"99999999999999999999999", kMax} /* saturates, never wraps */,
  };
  for (const auto& c : cases) EXPECT_EQ(leading_decimal(c.text), c.want) << "'" << c.text << "'";
}

TEST(IgdText, FindNoCaseAndBody) {
  EXPECT_EQ(find_no_case("xxLoCaTiOn:", "location:", 0), 2u);
  // An empty needle matches at the start position as long as that lies within the text: 1 is
  // inside "abc", while 4 is past its end (3) and gives kNotFound.
  EXPECT_EQ(find_no_case("abc", "", 1), 1u);
  EXPECT_EQ(find_no_case("abc", "", 4), kNotFound);
  EXPECT_EQ(find_no_case("abc", "abcd", 0), kNotFound);
  // Only the first blank line separates header from body; a later one belongs to the body and is
  // kept. A reply with no blank line is returned whole.
  EXPECT_EQ(http_body("HTTP/1.1 200 OK\r\nA: b\r\n\r\n<x/>\r\n\r\nmore"), "<x/>\r\n\r\nmore");
  EXPECT_EQ(http_body("no header end"), "no header end");
}

// HTTP/1.1 routers may send any reply in chunks; the body is their data joined.
TEST(IgdText, ChunkedBodiesAreJoined) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want;
  };
  const std::string te = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: "A" announces 10 bytes and "10" announces 16, of which only 3
  // arrive in the truncated row. In the first row 5 + 6 + 1 bytes join to the 12 characters of
  // "<a>12345</a>". The size 10000000000000000 is 2^64, one more than 64 bits hold, while
  // ffffffffffffffff just fits, so adding it to a position would overflow; it must be limited to
  // the bytes present. The X-Note row shows that the word "chunked" counts only in the right
  // header.
  const std::vector<Case> cases = {
      {"two chunks, a number split between them", te + "5\r\n<a>12\r\n6\r\n345</a\r\n1\r\n>\r\n0\r\n\r\n",
       "<a>12345</a>"},
      {"hex sizes, extensions and letter case",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, CHUNKED\r\n\r\nA;ext=1\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"truncated chunk keeps what arrived", te + "10\r\nabc", "abc"},
      {"a broken size line ends the body", te + "3\r\nabc\r\nzz\r\nmore", "abc"},
      {"missing CRLF after the data ends the body", te + "3\r\nabcX4\r\ndefg\r\n0\r\n\r\n", "abc"},
      {"a size beyond 64 bits is refused", te + "10000000000000000\r\nabc\r\n0\r\n\r\n", ""},
      {"the largest size takes what there is", te + "ffffffffffffffff\r\nabc", "abc"},
      {"no chunked header: as received", "HTTP/1.1 200 OK\r\nX-Note: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "3\r\nabc\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(http_body(c.reply), c.want) << c.name;
  // The meter reads a chunked SOAP reply's counter whole.
  EXPECT_EQ(leading_decimal(xml_tag_text(http_body(cases[0].reply), "a")), 12345u);
}

TEST(IgdUrl, Resolution) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* path;
  };
  // A missing port means 80 and a missing path means "/". Port digits are read up to the first
  // other character, so "80x" is 80, but "abc" has no digits and the URL is refused, as it is for
  // port 0, an empty host or a scheme other than http.
  const std::vector<Case> cases = {
      {"http://192.168.1.1:49000/igddesc.xml", true, "192.168.1.1", 49000, "/igddesc.xml"},
      {"HTTP://10.0.0.1", true, "10.0.0.1", 80, "/"},
      {"http://10.0.0.1:5000", true, "10.0.0.1", 5000, "/"},
      {"http://10.0.0.1:80x/a", true, "10.0.0.1", 80, "/a"},
      {"https://10.0.0.1/", false, "", 0, ""},
      {"ftp://10.0.0.1/", false, "", 0, ""},
      {"http://", false, "", 0, ""},
      {"http://:80/", false, "", 0, ""},
      {"http://10.0.0.1:0/", false, "", 0, ""},
      {"http://10.0.0.1:abc/", false, "", 0, ""},
      {"http://10.0.0.1:65536/", false, "", 0, ""} /* would wrap to port 0 */,
      {"", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    const auto r = resolve_igd_url(c.url);
    // ASSERT ends the test here on a mismatch, so the field checks below are not reached with an
    // empty result. Rows that are rightly refused have no fields to compare and are skipped by the
    // next line.
    ASSERT_EQ(r.has_value(), c.ok) << c.url;
    if (!r) continue;
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
    EXPECT_EQ(r->path, c.path) << c.url;
  }
}

TEST(IgdDescriptionParse, RelativeControlUrlTakesUrlBaseAndSkipsOtherServices) {
  EXPECT_EQ(find_wan_common_control_url(kDescription), "upnp/control/wancommonifc1");
  // The fetch port 5000 differs from URLBase's 49000 on purpose: the port in the result shows
  // which base was used.
  const auto d = parse_igd_description(kDescription, "192.168.1.1", 5000);
  ASSERT_TRUE(d);
  // URLBase ends with a slash and the control URL has none in front, so joining them must give
  // exactly one slash.
  EXPECT_EQ(d->control.control_url, "http://192.168.1.1:49000/upnp/control/wancommonifc1");
  EXPECT_EQ(d->control.host, "192.168.1.1");
  EXPECT_EQ(d->control.port, 49000);
  EXPECT_EQ(d->control.path, "/upnp/control/wancommonifc1");
  EXPECT_EQ(d->control.service_type, kWanCommonServiceType);
  EXPECT_EQ(d->identity.manufacturer, "AVM");
  EXPECT_EQ(d->identity.model_name, "FRITZ!Box 7590");
  // The description has blanks around this name; they must be gone here.
  EXPECT_EQ(d->identity.friendly_name, "FRITZ!Box 7590");
}

TEST(IgdDescriptionParse, Cases) {
  const std::string svc = "<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>";
  struct Case {
    const char* name;
    std::string doc;
    std::optional<std::string> want_url;  // nullopt: rejected
  };
  const std::vector<Case> cases = {
      {"absolute control URL wins over URLBase",
       "<URLBase>http://1.1.1.1:1/</URLBase><service>" + svc +
           "<controlURL>http://10.0.0.1:5000/ctl/CmnIfCfg</controlURL></service>",
       "http://10.0.0.1:5000/ctl/CmnIfCfg"},
      {"leading slash on the fetch host", "<service>" + svc + "<controlURL>/ctl/CmnIfCfg</controlURL></service>",
       "http://10.0.0.1:5000/ctl/CmnIfCfg"},
      {"URLBase that does not resolve is ignored",
       "<URLBase>ftp://x/</URLBase><service>" + svc + "<controlURL>ctl</controlURL></service>",
       "http://10.0.0.1:5000/ctl"},
      {"service block with a tab", "<service\t>" + svc + "<controlURL>/c</controlURL></service>",
       "http://10.0.0.1:5000/c"},
      {"no WANCommonInterfaceConfig", "<service><serviceType>x</serviceType><controlURL>/c</controlURL></service>",
       std::nullopt},
      {"service without controlURL", "<service>" + svc + "</service>", std::nullopt},
      {"unterminated service block", "<service>" + svc + "<controlURL>/c</controlURL>", std::nullopt},
      {"control URL with another scheme", "<service>" + svc + "<controlURL>https://a/c</controlURL></service>",
       "http://10.0.0.1:5000/https://a/c"},
      {"control URL with an empty host", "<service>" + svc + "<controlURL>http:///c</controlURL></service>",
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto d = parse_igd_description(c.doc, "10.0.0.1", 5000);
    // Once this holds, d and want_url are both set or both empty, so the check on d below also
    // covers reading *c.want_url.
    ASSERT_EQ(d.has_value(), c.want_url.has_value()) << c.name;
    if (d) EXPECT_EQ(d->control.control_url, *c.want_url) << c.name;
  }
}

TEST(IgdDescriptionParse, OutsideNamesAreValidUtf8AndBounded) {
  // The service name stands directly in the block without a serviceType element, and the block is
  // still expected to match. The 1000-character name must stay longer than kIgdNameMax_bytes, or
  // the size check below would no longer show the cut.
  const std::string doc = "<service>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1<controlURL>/c</controlURL>"
                          "</service><friendlyName>" + std::string(1000, 'x') + "</friendlyName>"
                          "<manufacturer>Bad\xff\xfe</manufacturer>";
  const auto d = parse_igd_description(doc, "10.0.0.1", 80);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->identity.friendly_name.size(), kIgdNameMax_bytes);
  // Neither 0xff nor 0xfe can occur in UTF-8; each such byte becomes one question mark, so the
  // length stays the same.
  EXPECT_EQ(d->identity.manufacturer, "Bad??");
}

TEST(Ssdp, SearchTextAndLocationHeader) {
  EXPECT_EQ(ssdp_search_text("upnp:rootdevice"),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
            "ST: upnp:rootdevice\r\n\r\n");
  struct Case {
    const char* name;
    std::string datagram;
    const char* want;
  };
  // Header names match in any letter case, and lines may end in CRLF, a bare line feed or the end
  // of the datagram. The zero byte is appended as a char because a string literal converted to
  // std::string would end at it. An overlong URL gives an empty result, since a shortened one
  // would point somewhere else.
  const std::vector<Case> cases = {
      {"upper case", "HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.1:5000/rootDesc.xml\r\n\r\n",
       "http://10.0.0.1:5000/rootDesc.xml"},
      {"lower case, tab", "HTTP/1.1 200 OK\r\nlocation:\thttp://10.0.0.1/d.xml\r\n", "http://10.0.0.1/d.xml"},
      {"mixed case, at the end", "HTTP/1.1 200 OK\r\nLoCaTiOn:  http://10.0.0.1/d.xml", "http://10.0.0.1/d.xml"},
      {"bare line feeds", "HTTP/1.1 200 OK\nLocation: http://10.0.0.1/d.xml\nST: x\n", "http://10.0.0.1/d.xml"},
      {"no header", "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n", ""},
      {"empty value", "Location:\r\n", ""},
      {"zero byte ends the text", std::string("ST: x\r\n") + '\0' + "Location: http://10.0.0.1/\r\n", ""},
      {"too long", "Location: http://10.0.0.1/" + std::string(kSsdpMaxLocation_bytes, 'a') + "\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ssdp_location(c.datagram), c.want) << c.name;
}

TEST(Ssdp, LocationsKeptOnceInArrivalOrderAndBounded) {
  std::vector<std::string> kept;
  keep_ssdp_location("LOCATION: http://10.0.0.1:5000/rootDesc.xml\r\n", kept);
  keep_ssdp_location("Location: http://10.0.0.1:5000/rootDesc.xml\r\n", kept);  // second answer, same URL
  keep_ssdp_location("ST: x\r\n", kept);
  keep_ssdp_location("Location: http://10.0.0.1:49000/igddesc.xml\r\n", kept);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], "http://10.0.0.1:5000/rootDesc.xml");
  EXPECT_EQ(kept[1], "http://10.0.0.1:49000/igddesc.xml");
  // These 100 URLs differ from each other and from the two already kept, so up to 102 could be
  // stored; the list must stop growing at kSsdpMaxLocations.
  for (int i = 0; i < 100; ++i) keep_ssdp_location("Location: http://10.0.0.1/" + std::to_string(i) + "\r\n", kept);
  EXPECT_EQ(kept.size(), kSsdpMaxLocations);
}

TEST(Soap, RequestTextAndCall) {
  const std::string body = soap_envelope(kWanCommonServiceType, "GetTotalBytesSent");
  EXPECT_EQ(body,
            "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:GetTotalBytesSent "
            "xmlns:u=\"urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1\"></u:GetTotalBytesSent></s:Body>"
            "</s:Envelope>");
  const std::string req = soap_request("10.0.0.1", 5000, "/ctl/CmnIfCfg", kWanCommonServiceType, "GetTotalBytesSent");
  // rfind with position 0 can match only at the start of the text, so this is a prefix check on
  // the request line and Host header.
  EXPECT_EQ(req.rfind("POST /ctl/CmnIfCfg HTTP/1.1\r\nHost: 10.0.0.1:5000\r\n", 0), 0u);
  EXPECT_NE(req.find("SOAPAction: \"urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1#GetTotalBytesSent\"\r\n"),
            std::string::npos);
  // The length must count the envelope's bytes exactly, and the next check shows that those bytes
  // end the request with nothing after them.
  EXPECT_NE(req.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(req.substr(req.size() - body.size()), body);

  struct Case {
    const char* name;
    std::string reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"success", "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<x>1</x>", "<x>1</x>"},
      {"HTTP/1.0 success", "HTTP/1.0 200 OK\r\n\r\n<x>1</x>", "<x>1</x>"},
      // A fault whose text happens to contain "200 " is still a failure.
      {"fault mentioning 200", "HTTP/1.1 500 Internal Server Error\r\n\r\n<errorCode>200 </errorCode>", ""},
      {"no answer", "", ""},
      {"garbage", "\x01\x02 200 \r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    std::string seen_request;
    // Stands in for the network: it ignores host, port and both integer limits and answers with
    // the row's reply, so the result depends only on how soap_call judges that text.
    const IgdExchangeFn fake = [&](const std::string&, std::uint16_t, const std::string& r, int, int) {
      seen_request = r;
      return c.reply;
    };
    EXPECT_EQ(soap_call(fake, "10.0.0.1", 5000, "/c", kWanCommonServiceType, "GetTotalBytesSent", 1500), c.want)
        << c.name;
  }
  // Port 0 must be turned down before any exchange. If this function is called it records a
  // failure, then returns an empty reply so that the test can still finish.
  const IgdExchangeFn never = [](const std::string&, std::uint16_t, const std::string&, int, int) -> std::string {
    ADD_FAILURE() << "no exchange with an invalid port";
    return {};
  };
  EXPECT_EQ(soap_call(never, "10.0.0.1", 0, "/c", kWanCommonServiceType, "X", 1500), "");
}

// Replies from a hostile or broken device: every parser must return (nothing
// sensible is expected) without crashing or reading out of bounds.
TEST(IgdHostileInput, ParsersSurviveBrokenReplies) {
  // Mostly cut-off tags, empty values and long runs of one character. The string with embedded
  // zero bytes is given its length, 23, because otherwise it would end after the "a".
  const std::vector<std::string> inputs = {
      "",
      "<",
      ">",
      "</",
      "<service",
      "<service ",
      "<service>",
      std::string(100000, '<'),
      "<controlURL>" + std::string(50000, 'a'),
      std::string(20000, ' ') + "<service>",
      "<service>WANCommonInterfaceConfig<controlURL></controlURL></service>",
      "<service>WANCommonInterfaceConfig<controlURL>http://</controlURL></service>",
      "<URLBase>http://:99999999999999999999/</URLBase><service>WANCommonInterfaceConfig<controlURL>x</controlURL>"
      "</service>",
      std::string("a\0b<service>\0</service>", 23),
      "location:",
      "LOCATION:\t\t\t",
      "http://" + std::string(5000, ':'),
      "HTTP/1.1 200",
      "HTTP/1.1 ",
  };
  // The seed is fixed and the standard defines this generator's output, so the same strings are
  // built on each run and a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<std::string> all = inputs;
  const std::string alphabet = "<>/: \t\r\nservicecontrolURLhttp0123456789WANCommonInterfaceConfig\"=";
  for (int i = 0; i < 300; ++i) {
    std::string s(rng() % 400, ' ');
    // About one character in eight is any byte value; the others come from the letters and marks
    // of real tags and URLs, so that fragments resembling them turn up more often than in pure
    // noise. Lengths run from 0 to 399.
    for (char& c : s) c = (rng() % 8 == 0) ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
    all.push_back(s);
  }
  for (const auto& in : all) {
    (void)xml_tag_text(in, "controlURL");
    (void)xml_tag_text(in, "service");
    (void)leading_decimal(in);
    (void)resolve_igd_url(in);
    (void)find_wan_common_control_url(in);
    // Most inputs yield no description, which is fine. When one does, its control URL must resolve
    // again by itself and the name must keep its limit, however odd the input was.
    if (const auto d = parse_igd_description(in, "10.0.0.1", 80)) {
      EXPECT_TRUE(resolve_igd_url(d->control.control_url).has_value());
      EXPECT_LE(d->identity.friendly_name.size(), kIgdNameMax_bytes);
    }
    EXPECT_LE(ssdp_location(in).size(), kSsdpMaxLocation_bytes);
    (void)http_body(in);
    (void)soap_reply_ok(in);
  }
}

}  // namespace
}  // namespace lineest
