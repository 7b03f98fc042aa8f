// The uploader's passes with stand-in providers on a manual clock: consent and
// withdrawal, the policy poll and its spacing, refused policies, the upload pass
// (sent, failed, held, deferred, expired) and a manual run from arming to the
// uploaded bytes.
#include "lineest/usage/dump_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lineest/base/manual_clock.h"
#include "lineest/os/fs.h"
#include "lineest/os/thread_priority.h"
#include "lineest/store/files.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// The service's wall clock in ms starts here through now_ and moves only when a test moves it; it
// is independent of clock_, which drives the recorder.
constexpr std::int64_t kNow = ManualClock::kDefaultUnixMs;
constexpr std::int64_t kHour = 3600000, kDay = 24 * kHour;
constexpr std::int64_t kJitter = 1234;
// The names differ only in the day, so name order is also date order; the tests count on kDumpA
// being uploaded before kDumpB.
const char* kDumpA = "tqlx_0a1b2c3d_20260102T030405Z_v0.9b2112f1.tqlx.gz";
const char* kDumpB = "tqlx_0a1b2c3d_20260103T030405Z_v0.9b2112f1.tqlx.gz";
const char* kDumpC = "tqlx_0a1b2c3d_20260104T030405Z_v0.9b2112f1.tqlx.gz";
const char* kArmingPolicy =
    R"({"meta_dump":{"min_build":0,"p_per_day":1,"max_per_week":1,"pre_s":60,"post_s":30,)"
    R"("max_dur_s":600,"wait_h":24,"max_bytes":4000000}})";

HttpResult answer(std::uint32_t status, const std::string& body) {
  HttpResult r;
  r.ok = true;
  r.status = status;
  r.body = body;
  return r;
}

HttpResult no_answer() {
  HttpResult r;
  r.error = 7;
  r.error_text = "connect";
  return r;
}

// Connects one service to fakes that read the fixture's members at each call, so a test can change
// now_, metered_ or the answers between passes. The URL overrides are read once, in SetUp.
class DumpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    outbox_ = dir_.path() + "/usage_dump_outbox";
    os::make_dir(outbox_);
    UsageDumpServiceOptions o;
    // Two clocks: passes are timed by now_ in ms, recordings by clock_ in microseconds. Moving one
    // leaves the other where it was, so a jump of days does not play out a recording.
    o.now_ms_fn = [this] { return now_; };
    o.now_us_fn = [this] { return recorder_.now_us(); };
    o.http_get_fn = [this](const std::string& url) {
      gets_.push_back(url);
      return get_answer_;
    };
    o.http_post_fn = [this](const std::string& url, const std::string& body) {
      posts_.emplace_back(url, body);
      return post_answer_(url, body);
    };
    o.is_metered_fn = [this] { return metered_; };
    o.allows_large_transfers_fn = [] { return false; };
    o.log_fn = [this](const std::string& line) { lines_.push_back(line); };
    o.labels_prompt_fn = [this] { ++prompts_; };
    o.recorder = &recorder_;
    o.state_path = dir_.file("usage_dump_state.json");
    o.outbox_dir = outbox_;
    o.config_url_override = config_override_;
    o.upload_url_override = upload_override_;
    o.build = 2112;
    o.capture_thread = false;
    o.poll_jitter_ms_fn = [] { return kJitter; };
    svc_.configure(std::move(o));
  }
  // ASSERT_TRUE returns from this helper only; after a failed write the test is marked failed but
  // its body runs on.
  void put(const std::string& name, const std::string& bytes) { ASSERT_TRUE(write_file_atomic(outbox_ + "/" + name, bytes)); }
  bool exists(const std::string& name) { return os::file_kind(outbox_ + "/" + name) != os::FileKind::missing; }
  void put_state(const nlohmann::json& doc) { ASSERT_TRUE(write_file_atomic(dir_.file("usage_dump_state.json"), doc.dump())); }
  // Read from disk at each call, so the tests see what a pass saved rather than what the service
  // holds in memory. The parse throws if the text is not JSON.
  nlohmann::json state() { return nlohmann::json::parse(read_file(dir_.file("usage_dump_state.json"))); }
  // Counts lines, not occurrences, and matches any part of a line, so a test can leave out a value
  // it cannot predict, such as the one after roll=.
  int count(const std::string& part) const {
    int n = 0;
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
  std::string all_lines() const {
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

  TempDir dir_;
  ScopedEnv config_{"TEQO_CONFIG_DIR", dir_.path().c_str()};  // removals delete, the Trash stays untouched
  std::string outbox_;
  std::string config_override_, upload_override_;
  // Keep this order: the recorder is given a pointer to the clock and the service one to the
  // recorder, and members are destroyed in reverse, so the users go first.
  ManualClock clock_;
  UsageRecorder recorder_{&clock_};
  UsageDumpService svc_;
  std::int64_t now_ = kNow;
  bool metered_ = false;
  int prompts_ = 0;
  // With no answer by default the poll fails and arms nothing, which leaves the upload tests with
  // the outbox alone.
  HttpResult get_answer_ = no_answer();
  // The body matters as well as the status: a 200 with OK instead of Thanks! counts as a failed
  // upload, as FailedUploadCountsATryAndEndsThePass shows.
  std::function<HttpResult(const std::string&, const std::string&)> post_answer_ = [](const std::string&,
                                                                                        const std::string&) {
    return answer(200, "Thanks!");
  };
  std::vector<std::string> gets_;
  std::vector<std::pair<std::string, std::string>> posts_;
  std::vector<std::string> lines_;
};

TEST_F(DumpServiceTest, WithoutConsentThePendingDumpsAreDiscardedAndNothingIsAsked) {
  put(kDumpA, "a");
  put(kDumpB, "b");
  put(kDumpC, "c");
  // Only one of the three files is listed in the outbox entry, yet the trace must report 3: the
  // discard goes by the files in the directory. keep stands for a key the service does not know,
  // which has to survive the rewrite.
  put_state({{"install", "0123456789abcdef0123456789abcdef"}, {"outbox", {{kDumpA, {{"first_ms", 1}}}}}, {"keep", 5}});
  svc_.queue_manual(30);
  EXPECT_EQ(svc_.run_pass(), 60000);
  EXPECT_FALSE(exists(kDumpA) || exists(kDumpB) || exists(kDumpC));
  EXPECT_EQ(count("usage-dump: consent off: no config poll, no recording, no upload"), 1);
  EXPECT_EQ(count("usage-dump: consent withdrawn: recording dropped=0, 3 pending dump(s) discarded"), 1);
  EXPECT_EQ(count("usage-dump: manual run refused: no consent"), 1);
  EXPECT_FALSE(state().contains("outbox"));
  EXPECT_EQ(state()["keep"], 5);
  EXPECT_TRUE(gets_.empty());
  EXPECT_TRUE(posts_.empty());
  EXPECT_FALSE(recorder_.active.load());
  svc_.run_pass();  // the same situation: nothing new
  EXPECT_EQ(count("consent off"), 1);
}

// A state file nested too deep to read is kept aside with the line every
// refused data file gets, not replaced by a fresh state without a word.
TEST_F(DumpServiceTest, AStateNestedTooDeepIsRefusedAndKeptAside) {
  // One object around 100 arrays makes 101 levels, past the limit of 64; the JSON itself is well
  // formed, so depth is the only ground for refusing it.
  const std::string deep = R"({"install":"0123456789abcdef0123456789abcdef","x":)" + std::string(100, '[') +
                           std::string(100, ']') + "}";
  ASSERT_TRUE(write_file_atomic(dir_.file("usage_dump_state.json"), deep));
  svc_.set_consent(true);
  svc_.run_pass();
  EXPECT_EQ(count("usage-dump: usage_dump_state.json: refused (nested deeper than 64 levels); kept aside as " +
                  dir_.file("usage_dump_state.json.unreadable-")),
            1)
      << all_lines();
  std::string aside;
  for (const std::string& name : os::list_dir_names(dir_.path()))
    if (name.starts_with("usage_dump_state.json.unreadable-")) aside = dir_.file(name);
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(read_file(aside), deep);
  EXPECT_TRUE(state()["install"].is_string()) << "the pass goes on with a fresh state";
}

TEST_F(DumpServiceTest, PollArmsTheRecorderAndSpacesTheNextPoll) {
  get_answer_ = answer(200, kArmingPolicy);
  svc_.set_consent(true);
  EXPECT_EQ(svc_.run_pass(), 1000);
  ASSERT_EQ(gets_, (std::vector<std::string>{"https://www.teqoledrix.example/usage/policy.json"}));
  const nlohmann::json st = state();
  const std::string install = st["install"];
  EXPECT_EQ(install.size(), 32u);
  EXPECT_EQ(install.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(st["last_poll_ms"], kNow);
  EXPECT_EQ(st["labels_prompted_ms"], kNow);
  // A poll made at kNow puts the next one 24 h plus the jitter later, at kNow + 86401234 ms.
  EXPECT_EQ(svc_.next_poll_ms(), kNow + kDay + kJitter);
  EXPECT_TRUE(recorder_.active.load());
  EXPECT_EQ(count("usage-dump: consent on"), 1);
  EXPECT_EQ(count("usage-dump: poll verdict=armed cfg=present (default config URL) uploads7d=0/1 (pending 0) roll="), 1)
      << all_lines();
  EXPECT_EQ(count("usage-dump: armed trigger=episode pre=60s post=30s max_dur=600s wait=24.0h max_bytes=4000000 labels=none"),
            1);
  EXPECT_EQ(count("usage-dump: asked once for the line labels (banner)"), 1);
  EXPECT_EQ(prompts_, 1);
  EXPECT_EQ(all_lines().find(install), std::string::npos) << "install id in the trace";
  // While armed no poll runs, whatever the time.
  now_ += 2 * kDay;
  // Two days is past the time set for the next poll, so only the armed recorder can be holding it
  // back.
  svc_.run_pass();
  EXPECT_EQ(gets_.size(), 1u);
  svc_.stop();
  EXPECT_FALSE(recorder_.active.load());
}

TEST_F(DumpServiceTest, RecentPollIsNotRepeated) {
  put_state({{"install", "0123456789abcdef0123456789abcdef"}, {"last_poll_ms", kNow - kHour}});
  get_answer_ = answer(200, kArmingPolicy);
  svc_.set_consent(true);
  svc_.run_pass();
  EXPECT_TRUE(gets_.empty());
  EXPECT_EQ(count("usage-dump: poll not due (last 1.0 h ago, spacing 20 h)"), 1);
  // Counted from the saved poll, not from now: one hour ago plus 20 h is kNow + 19 h. The pass
  // below runs at exactly that time and must poll, so the limit is inclusive.
  EXPECT_EQ(svc_.next_poll_ms(), kNow - kHour + 20 * kHour);
  now_ = svc_.next_poll_ms();
  svc_.run_pass();
  EXPECT_EQ(gets_.size(), 1u);
}

TEST_F(DumpServiceTest, RefusedPoliciesArmNothing) {
  struct Case {
    const char* name;
    HttpResult got;
    const char* line;
  };
  HttpResult cut = answer(200, std::string(kArmingPolicy).substr(0, 40));
  cut.truncated = true;
  // Complete, valid JSON with the truncated flag set: the flag alone must be enough to get it
  // refused.
  HttpResult whole_but_capped = answer(200, kArmingPolicy);
  whole_but_capped.truncated = true;
  const std::vector<Case> cases = {
      {"malformed", answer(200, "{\"meta_dump\":[}"), "policy refused: bad_syntax (status 200)"},
      {"redirect", answer(302, ""), "policy refused: http_302 (status 302, redirect not followed)"},
      {"oversized", whole_but_capped, "policy refused: bad_syntax (status 200)"},
      {"cut", cut, "policy refused: bad_syntax (status 200)"},
      {"not found", answer(404, "x"), "policy refused: http_404 (status 404)"},
      {"no server", no_answer(), "policy refused: fetch_failed (connect)"},
  };
  // Each case gets its own service and directory, because a poll time saved by one case could make
  // the next case's poll not due.
  for (const Case& c : cases) {
    TempDir fresh;
    ScopedEnv env("TEQO_CONFIG_DIR", fresh.path().c_str());
    lines_.clear();
    posts_.clear();
    UsageDumpService svc;
    UsageDumpServiceOptions o;
    o.now_ms_fn = [this] { return now_; };
    o.http_get_fn = [&c](const std::string&) { return c.got; };
    o.http_post_fn = [this](const std::string& url, const std::string& body) {
      posts_.emplace_back(url, body);
      return answer(200, "Thanks!");
    };
    o.log_fn = [this](const std::string& line) { lines_.push_back(line); };
    o.recorder = &recorder_;
    o.state_path = fresh.file("state.json");
    o.capture_thread = false;
    svc.configure(std::move(o));
    svc.set_consent(true);
    svc.run_pass();
    EXPECT_EQ(count(c.line), 1) << c.name << "\n" << all_lines();
    EXPECT_EQ(count("poll verdict=no_config"), 1) << c.name;
    EXPECT_FALSE(recorder_.active.load()) << c.name;
    EXPECT_TRUE(posts_.empty()) << c.name;
  }
}

TEST_F(DumpServiceTest, FirstFileIsSentAndTheSecondHeldByTheMonthCap) {
  put(kDumpA, "first dump bytes");
  put(kDumpB, "second");
  svc_.set_consent(true);
  svc_.run_pass();
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_[0].first, "https://www.teqoledrix.example/usage/upload?v=0.9&build=2112&fmt=1");
  EXPECT_EQ(posts_[0].second, "first dump bytes");
  EXPECT_FALSE(exists(kDumpA));
  EXPECT_TRUE(exists(kDumpB));
  EXPECT_EQ(count("usage-dump: upload ok bytes=16 after 0 failed tries; local copy deleted"), 1) << all_lines();
  EXPECT_EQ(count("usage-dump: 1 upload(s) held: a dump was sent in the last 30 d (month cap); it expires unsent after 7 d"),
            1);
  const nlohmann::json st = state();
  EXPECT_EQ(st["uploads_ms"], nlohmann::json::array({kNow}));
  // first_ms is the time of the pass that first saw the file, not the date in its name; the 7 days
  // to expiry run from it.
  EXPECT_EQ(st["outbox"][kDumpB]["first_ms"], kNow);
  EXPECT_FALSE(st["outbox"].contains(kDumpA));
  EXPECT_EQ(svc_.next_upload_ms(), kNow + kHour);
  // Held every hour until it expires 7 days after it was first seen.
  now_ = kNow + kHour;
  svc_.run_pass();
  EXPECT_EQ(posts_.size(), 1u);
  EXPECT_EQ(count("held"), 1);  // reported once while it lasts
  // Exactly 7 days after first_ms already counts as expired. The month cap still holds at that
  // point, and the file is deleted unsent.
  now_ = kNow + 7 * kDay;
  svc_.run_pass();
  EXPECT_FALSE(exists(kDumpB));
  EXPECT_EQ(count("usage-dump: dump expired unsent after 7 d and 0 tries: deleted"), 1);
}

TEST_F(DumpServiceTest, FailedUploadCountsATryAndEndsThePass) {
  put(kDumpA, "a");
  put(kDumpB, "b");
  post_answer_ = [](const std::string&, const std::string&) { return answer(200, "OK"); };
  svc_.set_consent(true);
  svc_.run_pass();
  // kDumpB is not tried after kDumpA failed: the first failure ends the pass.
  EXPECT_EQ(posts_.size(), 1u);
  EXPECT_EQ(count("usage-dump: upload failed (http 200) tries=1; retry in >= 60 min, give up after 7 d"), 1);
  EXPECT_EQ(state()["outbox"][kDumpA]["tries"], 1);
  EXPECT_TRUE(exists(kDumpA) && exists(kDumpB));
  post_answer_ = [](const std::string&, const std::string&) { return no_answer(); };
  now_ += kHour;
  svc_.run_pass();
  EXPECT_EQ(count("usage-dump: upload failed (connect) tries=2"), 1);
}

TEST_F(DumpServiceTest, MeteredConnectionDefersAndExpiredFilesGoFirst) {
  put(kDumpA, "a");
  put(kDumpB, "b");
  put(kDumpC, "c");
  put("tqlx_old.tqlx.gz", "old");
  // First seen exactly 7 days ago with 4 tries behind it, so it expires on this pass. Expiry comes
  // before the check of the connection: of four files one is deleted and the deferred line counts
  // 3.
  put_state({{"install", "0123456789abcdef0123456789abcdef"},
             {"outbox", {{"tqlx_old.tqlx.gz", {{"first_ms", kNow - 7 * kDay}, {"tries", 4}}}}}});
  metered_ = true;
  svc_.set_consent(true);
  svc_.run_pass();
  EXPECT_TRUE(posts_.empty());
  EXPECT_FALSE(exists("tqlx_old.tqlx.gz"));
  EXPECT_EQ(count("usage-dump: dump expired unsent after 7 d and 4 tries: deleted"), 1);
  EXPECT_EQ(count("usage-dump: 3 upload(s) deferred: metered connection (Setup allows large transfers: off)"), 1);
  EXPECT_EQ(svc_.next_upload_ms(), kNow + kHour);
  now_ += kHour;
  svc_.run_pass();
  EXPECT_EQ(count("deferred"), 1);  // not repeated while it lasts
  metered_ = false;
  now_ += kHour;
  svc_.run_pass();
  // Three files wait, but one goes out: its success starts the month cap, which holds the other
  // two.
  EXPECT_EQ(posts_.size(), 1u);
}

TEST_F(DumpServiceTest, WithdrawalStopsThePassBeforeTheNextRequest) {
  put(kDumpA, "a");
  put(kDumpB, "b");
  // Runs inside run_pass on the same thread, so set_consent must not wait for the pass to end.
  post_answer_ = [this](const std::string&, const std::string&) {
    svc_.set_consent(false);
    // Consent reads as given again when the request returns, so a check of the current value would
    // miss the withdrawal; the service has to remember that it happened.
    svc_.set_consent(true);  // off and on again during the request
    return answer(200, "Thanks!");
  };
  svc_.set_consent(true);
  svc_.run_pass();
  EXPECT_EQ(posts_.size(), 1u);
  EXPECT_EQ(count("usage-dump: upload pass stopped: consent withdrawn"), 1);
  EXPECT_EQ(count("usage-dump: poll abandoned: consent withdrawn"), 1);
  EXPECT_TRUE(gets_.empty()) << "no request after the withdrawal";
  svc_.run_pass();
  EXPECT_EQ(count("usage-dump: consent was withdrawn and given again since the last pass"), 1);
  // One, not two: kDumpA was accepted before the pass stopped, which leaves only kDumpB to
  // discard. Consent given again does not save it.
  EXPECT_EQ(count("usage-dump: consent withdrawn: recording dropped=0, 1 pending dump(s) discarded"), 1);
  EXPECT_FALSE(exists(kDumpA) || exists(kDumpB));
}

TEST_F(DumpServiceTest, ManualRunRecordsAndUploadsTheDumpByteIdentical) {
  // A manual run with an unreachable policy server records with the fallback settings.
  svc_.set_consent(true);
  svc_.run_pass();  // first pass: consent on, poll (fails), nothing to upload
  svc_.queue_manual(2);
  svc_.run_pass();
  EXPECT_EQ(count("usage-dump: manual run secs=2 cfg=fetch_failed (default config URL)"), 1) << all_lines();
  EXPECT_EQ(count("usage-dump: armed trigger=manual pre=0s post=0s max_dur=2s wait=0.0h max_bytes=16777216 labels=none"),
            1);
  ASSERT_TRUE(recorder_.active.load());
  svc_.queue_manual(5);
  svc_.run_pass();
  EXPECT_EQ(count("usage-dump: manual run ignored: a recording is already armed"), 1);
  bool done = false;
  // The recorder handles an event only once it is 3 s old, so the 2 s run needs about 5 s, or 20
  // steps of 0.25 s. The bound of 40 ends the loop if the recording never finishes.
  for (int i = 0; i < 40 && !done; ++i) {
    clock_.advance_s(0.25);
    recorder_.record_counters(recorder_.now_us(), 1500, 1, 0, 0);
    done = recorder_.drain_lanes(recorder_.now_us());
  }
  ASSERT_TRUE(done);
  const DumpResult r = recorder_.last_result();
  ASSERT_TRUE(r.written) << r.error;
  // Read before the pass, because a successful upload deletes the file.
  std::string on_disk;
  ASSERT_TRUE(os::read_whole_file(r.path, on_disk));
  svc_.run_pass();
  EXPECT_EQ(count("usage-dump: dump written trigger=manual end=manual"), 1) << all_lines();
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_[0].second, on_disk);
  EXPECT_TRUE(posts_[0].first.ends_with("?v=0.9&build=2112&fmt=1")) << posts_[0].first;
  EXPECT_NE(r.path.find("tqlx_" + std::string(state()["install"]).substr(0, 8) + "_"), std::string::npos);
}

TEST(DumpState, ParsesWhatItCanAndKeepsTheRest) {
  // A bad value costs only its own field: ABC is not 32 hex digits, 1.5 is not an integer, and
  // 1.5e12 parses as a floating point number although it is whole, so of uploads_ms only
  // 1700000000000 is left.
  const UsageDumpState s = parse_dump_state(
      R"({"v":1,"install":"ABC","last_poll_ms":1.5,"uploads_ms":[1.5e12,"x",1700000000000],"other":{"a":1}})");
  EXPECT_EQ(s.install, "");
  EXPECT_FALSE(s.last_poll_ms.has_value());
  EXPECT_EQ(s.uploads_ms, (std::vector<std::int64_t>{1700000000000}));
  EXPECT_EQ(s.rest, nlohmann::json({{"other", {{"a", 1}}}}));
  // Writing drops old uploads: the one kept above is 31 days old at the time passed in, one day
  // past the 30 day limit.
  const std::string text = dump_state_json(s, 1700000000000 + 31 * kDay);
  EXPECT_EQ(text.back(), '\n');
  const nlohmann::json back = nlohmann::json::parse(text);
  EXPECT_EQ(back["uploads_ms"], nlohmann::json::array());  // older than 30 days
  EXPECT_EQ(back["other"], nlohmann::json({{"a", 1}}));
  EXPECT_EQ(back["v"], 1);
  EXPECT_FALSE(back.contains("last_poll_ms"));
  EXPECT_EQ(parse_dump_state("[1]").rest, nlohmann::json::object());
  // A state file nested 300 000 deep once overflowed the uploader's stack when
  // its rest was copied: it now reads as no state.
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  // The install id in front of the deep value is well formed, but it is dropped too: too much
  // depth refuses the whole text, not just the one key.
  const UsageDumpState hostile = parse_dump_state(R"({"install":"0123456789abcdef0123456789abcdef","x":)" + deep + "}");
  EXPECT_EQ(hostile.install, "");
  EXPECT_EQ(hostile.rest, nlohmann::json::object());
  const std::string a = new_install_id(), b = new_install_id();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace lineest
