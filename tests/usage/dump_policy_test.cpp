// The dump policy: its parser, the URL rules, the gate's verdicts in their
// order, the daily roll and the poll spacing.
#include "lineest/usage/dump_policy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace lineest {
namespace {

// A fixed clock in milliseconds, so the tests can place events exactly on a limit or one
// millisecond beside it.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kHour = 3600000, kDay = 24 * kHour;

// The helpers below edit this text by position: it must have no space after a colon, no comma or
// brace inside a value, and must end in exactly two closing braces.
const char* kGoodPolicy =
    R"({"meta_dump":{"min_build":2000,"p_per_day":0.5,"max_per_week":1,"pre_s":60,"post_s":30,)"
    R"("max_dur_s":600,"wait_h":24,"max_bytes":4000000}})";

DumpPolicy good_policy() { return parse_dump_policy(kGoodPolicy); }

TEST(DumpPolicyParse, ReadsEveryKeyAndNamesTheFirstBadOne) {
  const DumpPolicy p = good_policy();
  EXPECT_TRUE(p.present);
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.min_build, 2000);
  EXPECT_DOUBLE_EQ(p.p_per_day, 0.5);
  EXPECT_EQ(p.max_bytes, 4000000);
  // The policy text has no url key, so the default upload address is filled in, and a missing key
  // does not count as a refused one.
  EXPECT_EQ(p.url, "https://www.teqoledrix.example/usage/upload");
  EXPECT_FALSE(p.url_rejected);

  struct Case {
    const char* name;
    std::string body;
    bool present;
    const char* error;
  };
  // Replaces one value in the JSON text. The 3 skips two quotes and the colon: for pre_s the value
  // starts 5 + 3 = 8 characters after the opening quote and ends before the next comma or brace.
  // The key must be present, since the result of find is not checked.
  auto with_in = [](const std::string& body, const std::string& key, const std::string& value) {
    const std::size_t at = body.find("\"" + key + "\":");
    const std::size_t start = at + key.size() + 3;
    const std::size_t end = body.find_first_of(",}", start);
    return body.substr(0, start) + value + body.substr(end);
  };
  auto with = [&](const std::string& key, const std::string& value) { return with_in(kGoodPolicy, key, value); };
  // Whole numbers may be written as floats, so 60.0 passes and 60.5 does not. 9007199254740993 is
  // 2^53 + 1, the first integer a double cannot hold. In the last row wait_h is spoilt first, yet
  // the error names min_build, which stands earlier in the text.
  const std::vector<Case> cases = {
      {"not json", "{\"meta_dump\":", false, "bad_syntax"},
      {"empty body", "", false, "bad_syntax"},
      {"array", "[1,2]", false, "no_section"},
      {"no meta_dump", "{\"x\":1}", false, "no_meta_dump"},
      {"meta_dump a number", "{\"meta_dump\":5}", false, "no_meta_dump"},
      {"negative pre_s", with("pre_s", "-5"), false, "bad_pre_s"},
      {"whole float pre_s", with("pre_s", "60.0"), true, ""},
      {"fractional pre_s", with("pre_s", "60.5"), false, "bad_pre_s"},
      {"string min_build", with("min_build", "\"2000\""), false, "bad_min_build"},
      {"above 2^53", with("max_bytes", "9007199254740993"), false, "bad_max_bytes"},
      {"negative p", with("p_per_day", "-0.1"), false, "bad_p_per_day"},
      {"first bad key names the error", with_in(with("wait_h", "null"), "min_build", "\"x\""), false, "bad_min_build"},
  };
  for (const Case& c : cases) {
    const DumpPolicy got = parse_dump_policy(c.body);
    EXPECT_EQ(got.present, c.present) << c.name;
    EXPECT_EQ(got.error, c.error) << c.name;
  }
  // A size that is valid but too large is lowered to 16 MiB (16777216) and does not make the
  // policy fail, unlike the value above 2^53.
  EXPECT_EQ(parse_dump_policy(with("max_bytes", "50000000")).max_bytes, 16777216);
}

TEST(DumpPolicyParse, PolicyUrlIsTrimmedOrRefused) {
  auto with_url = [](const std::string& json_value) {
    std::string body = kGoodPolicy;
    // Inserts before the two closing braces, so the new key lands inside meta_dump and not beside
    // it.
    body.insert(body.size() - 2, ",\"url\":" + json_value);
    return parse_dump_policy(body);
  };
  // The backslashes are JSON escapes inside a raw string, so the parser turns them into a real
  // tab, carriage return and newline before the URL is trimmed.
  const DumpPolicy ok = with_url(R"(" \thttps://up.teqoledrix.example/in?a=1 \r\n")");
  EXPECT_EQ(ok.url, "https://up.teqoledrix.example/in?a=1");
  EXPECT_FALSE(ok.url_rejected);
  // One reason for refusal each: plain http, a user name, a port other than 443, a foreign host,
  // and a value that is not a string.
  for (const char* bad : {R"("http://up.teqoledrix.example/in")", R"("https://u@teqoledrix.example/")",
                          R"("https://teqoledrix.example:8443/")", R"("https://evil.example/")", "17"}) {
    const DumpPolicy p = with_url(bad);
    EXPECT_TRUE(p.url_rejected) << bad;
    EXPECT_TRUE(p.present) << bad;  // a refused URL leaves the policy usable
    EXPECT_EQ(p.url, default_upload_url()) << bad;
  }
}

TEST(DumpPolicyUrls, Rules) {
  struct Case {
    const char* url;
    bool local_http;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://teqoledrix.example/usage/policy.json", false, true},
      {"https://www.teqoledrix.example/x", false, true},
      {"HTTPS://WWW.TEQOLEDRIX.EXAMPLE/X", false, true},
      {"https://www.teqoledrix.example:443/x", false, true},
      {"https://www.teqoledrix.example:8443/x", false, false},
      {"https://www.teqoledrix.example:/x", false, false},
      {"https://evilteqoledrix.example/", false, false},
      {"https://teqoledrix.example.evil.example/", false, false},
      {"https://a..teqoledrix.example/", false, false},
      {"https://.teqoledrix.example/", false, false},
      {"https://user@teqoledrix.example/", false, false},
      {"https://[::1]/", true, false},
      {"https://www.teqoledrix.example/a b", false, false},
      {"https://www.teqoledrix.example/a\\b", false, false},
      {"https://", false, false},
      {"http://127.0.0.1:8080/any/path", true, true},
      {"http://127.0.0.1/", true, true},
      {"http://127.0.0.1:0/", true, false},
      {"http://127.0.0.1:65536/", true, false},
      {"http://127.0.0.1:8080/", false, false},
      {"http://10.0.0.1:8080/", true, false},
      {"http://localhost:8080/", true, false},
      {"https://127.0.0.1/", true, false},
      {"ftp://teqoledrix.example/", true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(url_allowed(c.url, c.local_http), c.allowed) << c.url;
  EXPECT_EQ(config_url("http://127.0.0.1:8080/p.json"), "http://127.0.0.1:8080/p.json");
  // An address that breaks the rules is replaced by the default and is not reported as an error.
  EXPECT_EQ(config_url("http://10.1.1.1:8080/p.json"), default_policy_url());
  DumpPolicy p;
  // The order of choice is the explicit argument, then the policy's URL, then the default.
  EXPECT_EQ(upload_url("", p), default_upload_url());
  p.url = "https://up.teqoledrix.example/u";
  EXPECT_EQ(upload_url("", p), p.url);
  EXPECT_EQ(upload_url("http://127.0.0.1:9/u", p), "http://127.0.0.1:9/u");
}

TEST(DumpPolicyUrls, UploadQueryNamesTheDumpsBuild) {
  const std::string name = "tqlx_0a1b2c3d_20260102T030405Z_v0.9b2112f1.tqlx.gz";
  struct Case {
    std::string url, file, want;
  };
  // The name's last part gives version, build and format: v0.9b2112f1 becomes v=0.9, build=2112,
  // fmt=1, and without a version only the other two are sent. The query goes before a fragment,
  // and a question mark inside the fragment does not count as an existing query. A name that does
  // not fit the pattern leaves the URL unchanged.
  const std::vector<Case> cases = {
      {"https://h/u", name, "https://h/u?v=0.9&build=2112&fmt=1"},
      {"https://h/u", "/some/dir/" + name, "https://h/u?v=0.9&build=2112&fmt=1"},
      {"https://h/u.jss?a=1", name, "https://h/u.jss?a=1&v=0.9&build=2112&fmt=1"},
      {"https://h/u#frag", name, "https://h/u?v=0.9&build=2112&fmt=1#frag"},
      {"https://h/u#f?x", name, "https://h/u?v=0.9&build=2112&fmt=1#f?x"},
      {"https://h/u", "tqlx_0a1b2c3d_20260102T030405Z_b2112f1_2.tqlx.gz", "https://h/u?build=2112&fmt=1"},
      {"https://h/u", "x.tqlx.gz", "https://h/u"},
      {"https://h/u", "tqlx_a_b_v0..9b2112f1.tqlx.gz", "https://h/u"},
      {"https://h/u", "tqlx_a_b_v0.9b2112f12345.tqlx.gz", "https://h/u"},
      {"https://h/u", "tqlx_a_b_v0.9b2112f1.gz", "https://h/u"},
  };
  for (const Case& c : cases) EXPECT_EQ(upload_query(c.url, c.file), c.want) << c.file;
}

TEST(DumpGate, VerdictsInTheirOrder) {
  // This input passes each check, so a row's verdict comes from its own change alone.
  DumpGateInput base;
  base.consent = true;
  base.build = 2112;
  base.now_ms = kNow;
  base.roll = 0.2;
  base.policy = good_policy();  // p 0.5, max 1 a week, min build 2000
  struct Case {
    const char* name;
    std::function<void(DumpGateInput&)> change;
    GateVerdict want;
  };
  // The upload from yesterday breaks both the weekly and the monthly limit and yields week_quota,
  // which fixes their order; at 29 days only the monthly limit is left. Force skips the poll
  // spacing and the roll but not the month cap. A roll wins only when it is below p: 0.5 against
  // 0.5 loses, and so does 0 against 0.
  const std::vector<Case> cases = {
      {"all pass", [](DumpGateInput&) {}, GateVerdict::armed},
      {"no consent beats everything", [](DumpGateInput& i) { i.consent = false; i.policy = {}; }, GateVerdict::no_consent},
      {"poll 19 h ago", [](DumpGateInput& i) { i.last_poll_ms = kNow - 19 * kHour; }, GateVerdict::poll_not_due},
      {"poll 20 h ago", [](DumpGateInput& i) { i.last_poll_ms = kNow - 20 * kHour; }, GateVerdict::armed},
      {"clock back 3 days", [](DumpGateInput& i) { i.last_poll_ms = kNow + 3 * kDay; }, GateVerdict::armed},
      {"force skips spacing", [](DumpGateInput& i) { i.last_poll_ms = kNow - kHour; i.force = true; }, GateVerdict::armed},
      {"no policy", [](DumpGateInput& i) { i.policy = parse_dump_policy("[]"); }, GateVerdict::no_config},
      {"build too old", [](DumpGateInput& i) { i.policy.min_build = 2113; }, GateVerdict::build_too_old},
      {"metered", [](DumpGateInput& i) { i.metered = true; }, GateVerdict::metered},
      {"metered but allowed", [](DumpGateInput& i) { i.metered = i.allows_large_transfers = true; }, GateVerdict::armed},
      {"pending since yesterday", [](DumpGateInput& i) { i.upload_times = {kNow - kDay}; }, GateVerdict::week_quota},
      {"max_per_week 0", [](DumpGateInput& i) { i.policy.max_per_week = 0; }, GateVerdict::week_quota},
      {"upload 29 days ago", [](DumpGateInput& i) { i.upload_times = {kNow - 29 * kDay}; }, GateVerdict::month_cap},
      {"month cap holds with force", [](DumpGateInput& i) { i.upload_times = {kNow - 29 * kDay}; i.force = true; },
       GateVerdict::month_cap},
      {"upload 31 days ago", [](DumpGateInput& i) { i.upload_times = {kNow - 31 * kDay}; }, GateVerdict::armed},
      {"roll lost", [](DumpGateInput& i) { i.roll = 0.5; }, GateVerdict::roll_lost},
      {"p 0 always loses", [](DumpGateInput& i) { i.roll = 0; i.policy.p_per_day = 0; }, GateVerdict::roll_lost},
      {"p 1 never loses", [](DumpGateInput& i) { i.roll = 0.9999; i.policy.p_per_day = 1; }, GateVerdict::armed},
      {"force beats the roll", [](DumpGateInput& i) { i.roll = 0.99; i.force = true; }, GateVerdict::armed},
  };
  for (const Case& c : cases) {
    // Each row edits its own copy, so no change carries over to the next.
    DumpGateInput in = base;
    c.change(in);
    // Comparing names instead of enum values makes a failure print the verdict in words.
    EXPECT_STREQ(gate_verdict_name(dump_gate(in)), gate_verdict_name(c.want)) << c.name;
  }
  EXPECT_STREQ(gate_verdict_name(static_cast<GateVerdict>(9)), "?");
}

TEST(DumpGate, DailyRollIsFixedPerInstallAndDay) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  // Values of an independent implementation of FNV-1a and splitmix64.
  EXPECT_DOUBLE_EQ(daily_roll(id, 20000), 0.14966195805730143);
  // The next day gives the same install a different roll, so a lost day does not decide the
  // following one.
  EXPECT_DOUBLE_EQ(daily_roll(id, 20001), 0.24557073863721668);
  EXPECT_DOUBLE_EQ(daily_roll("", -1), 0.7970853189500592);
  EXPECT_EQ(daily_roll(id, 20000), daily_roll(id, 20000));
  double sum = 0;
  for (int d = 0; d < 1000; ++d) {
    const double r = daily_roll(id, d);
    // The upper bound must be excluded: the gate needs a roll below p, so a roll of 1 would lose
    // even at p 1.
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
    sum += r;
  }
  // The mean of 1000 uniform values strays from 0.5 by about 0.009 (0.289 / sqrt(1000)), so 0.05
  // is wide enough. The inputs are fixed, so the result is the same on each run.
  EXPECT_NEAR(sum / 1000, 0.5, 0.05);
  EXPECT_EQ(utc_day(0), 0);
  EXPECT_EQ(utc_day(kDay - 1), 0);
  // Days round down, not toward zero: plain integer division would put -1 ms into day 0 and make
  // that day twice as long.
  EXPECT_EQ(utc_day(-1), -1);
  EXPECT_EQ(utc_day(-kDay), -1);
}

TEST(DumpGate, PollSpacing) {
  EXPECT_TRUE(poll_due(std::nullopt, kNow));
  // One millisecond short of 20 hours is too early; exactly 20 hours is due.
  EXPECT_FALSE(poll_due(kNow - 20 * kHour + 1, kNow));
  EXPECT_TRUE(poll_due(kNow - 20 * kHour, kNow));
  EXPECT_FALSE(poll_due(kNow + 48 * kHour, kNow));  // clock back 48 h: still spaced
  EXPECT_TRUE(poll_due(kNow + 3 * kDay, kNow));     // back three days: due at once
  // The window excludes its far edge: an upload exactly seven days old has dropped out, while one
  // a millisecond younger and one made right now count, giving 2.
  EXPECT_EQ(uploads_in_7d({kNow - 7 * kDay, kNow - 7 * kDay + 1, kNow}, kNow), 2);
  // The 30-day window has the same edge, so an upload stops blocking at exactly 30 days.
  EXPECT_FALSE(uploaded_within_30d({kNow - 30 * kDay}, kNow));
  EXPECT_TRUE(uploaded_within_30d({kNow - 30 * kDay + 1}, kNow));
}

}  // namespace
}  // namespace lineest
