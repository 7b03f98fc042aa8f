// Host-to-page messages (their exact keys and texts), the estimator's callbacks
// crossing to the GUI thread, and the group-grant road.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

#include "host/core/host_bridge.h"
#include "host/core/page_messages.h"
#include "tests/bridge/bridge_fakes.h"

namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;
using KeySet = std::set<std::string>;

// Collects the top-level keys into a sorted set, so a comparison with an expected set ignores
// their order and fails on a missing key as well as on an extra one. Nested objects are not
// entered; the tests pass them in separately. A null value has nothing to iterate and gives an
// empty set.
KeySet Keys(const json& object) {
  KeySet keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
  return keys;
}

// Callers clear the port first, because posts pile up over a test. The check is an EXPECT, since
// gtest's ASSERT macros cannot be used in a function that returns a value. So the function goes on
// after a failure: with no post it returns null instead of calling back() on an empty list, and
// with several it parses the last.
json OnlyPost(const FakePort& port) {
  EXPECT_EQ(port.posts.size(), 1u);
  return port.posts.empty() ? json() : json::parse(port.posts.back());
}

TEST(Pushes, FixedTexts) {
  EXPECT_EQ(HostReadyText(), R"({"type":"host-ready","platform":"linux","corner":"rounded"})");
  EXPECT_EQ(ShowScreenText("setup"), R"({"type":"show-screen","screen":"setup"})");
  // 144/96 is 1.5 and 120/96 is 1.25, and both are expected with three decimals. A plain JSON dump
  // would write 1.5, so the text has to be compared here and not the parsed number.
  EXPECT_EQ(DpiChangedText(144.0 / 96.0), R"({"type":"dpi-changed","dpr":1.500})");
  EXPECT_EQ(DpiChangedText(120.0 / 96.0), R"({"type":"dpi-changed","dpr":1.250})");
  EXPECT_EQ(UsageLabelsPromptText(), R"({"type":"usage-labels-prompt"})");
  // Messages that go through DumpMessage come out with their keys in alphabetical order, as
  // nlohmann's default object type stores them, so "type" is last here but first in the fixed
  // texts above.
  EXPECT_EQ(DumpMessage(TraceCopiedMessage("all", 0)), R"({"lines":0,"scope":"all","type":"trace-copied"})");
  // The byte 0xFF can't occur in UTF-8, and nlohmann's dump throws on such input unless told
  // otherwise. The expected text holds U+FFFD (EF BF BD) in its place, while the valid ü and ß
  // pass through unescaped.
  EXPECT_EQ(DumpMessage(TraceAppendMessage("[08:00:00] grüße \xff")),
            "{\"line\":\"[08:00:00] grüße \xEF\xBF\xBD\",\"type\":\"trace-append\"}");  // bad UTF-8 replaced
}

TEST(Pushes, CapsBeforeTheEstimatorIsTheFallbackBlock) {
  BridgeRig rig;
  // Started() is left out on purpose, so there is no estimator to ask for its caps. The push must
  // still give the page a complete block, with the same four keys the setup answer carries later.
  rig.bridge->PushCaps();
  ASSERT_EQ(rig.port.posts.size(), 1u);
  EXPECT_EQ(rig.port.posts[0],
            R"({"caps":{"can_grant":false,"etw_reason":"not_probed","etw_tier":"off","flow_source":"counters"},)"
            R"("type":"caps"})");
}

TEST(Pushes, ConfigAndLocale) {
  BridgeRig rig;
  rig.port.prefs["theme"] = "light";
  // One ui-ready gives two posts, config and then locale, and needs no running estimator. The port
  // isn't cleared in this test, so the second ui-ready below puts its config at index 2.
  rig.Send({{"type", "ui-ready"}});
  ASSERT_EQ(rig.port.posts.size(), 2u);
  const json config = json::parse(rig.port.posts[0]);
  // The key set is checked before the single values because nlohmann does not define operator[] on
  // a const object for a key that is absent.
  EXPECT_EQ(Keys(config), (KeySet{"assets", "build", "geom", "group", "prefs", "tray", "type"}));
  EXPECT_EQ(config["tray"], true);
  EXPECT_EQ(config["build"], 2112);
  EXPECT_EQ(config["assets"], "embedded");
  EXPECT_EQ(config["group"], "graphs");
  EXPECT_EQ(config["prefs"]["theme"], "light");
  // A group without geometry keeps its key and carries null, so the page finds both "panel" and
  // "graphs" in "geom".
  EXPECT_TRUE(config["geom"]["panel"].is_null());
  EXPECT_EQ(config["geom"]["graphs"]["w"], 380);
  EXPECT_EQ(rig.port.posts[1], R"({"country":"DE","type":"locale","ui_lang":"de-DE"})");
  rig.port.tray = false;  // no tray host: the page is told, its close button minimises
  rig.Send({{"type", "ui-ready"}});
  EXPECT_EQ(json::parse(rig.port.posts[2])["tray"], false);
}

TEST(Pushes, TelemetryCarriesEverySampleKey) {
  BridgeRig rig;
  rig.Started();
  lineest::Sample sample;
  // JSON has no NaN. A ping without a value must reach the page as null, which is checked below,
  // and its key must stay in the message.
  sample.last_ping = std::nan("");
  sample.max_rx = 48000;
  sample.max_tx = 9500;
  sample.min_rtt = 7.5;
  sample.log_tail = {"a", "b"};
  rig.bridge->OnSample(sample);
  const json t = OnlyPost(rig.port);
  const KeySet expected = {
      "type", "timestamp", "last_rx", "last_tx", "last_ping", "last_ping_ts", "min_rtt", "min_rtt_ts", "max_rx",
      "max_rx_ts", "rx_cand", "rx_cand_ts", "rx_cand_bound", "max_tx", "max_tx_ts", "tx_cand", "tx_cand_ts",
      "tx_cand_bound", "tx_slope",
      "tx_slope_ts", "tx_slope_lo", "tx_slope_n", "max_rx_ballpark", "max_tx_ballpark", "calib_rx_pct",
      "calib_rx_reason", "shared", "lan_shared", "housemate_shared", "rx_burst", "tx_burst", "rx_active_burst",
      "tx_active_burst", "rx_burst_avail", "rx_burst_block", "rx_burst_max", "tx_burst_avail", "tx_burst_block",
      "tx_burst_note", "active_meas", "line_cal_running", "line_cal_step", "line_cal_steps", "log_tail", "deepcal",
      "no_network", "press"};
  // A field added to the telemetry message, or dropped from it, fails here until the list above is
  // changed too.
  EXPECT_EQ(Keys(t), expected);
  EXPECT_TRUE(t["press"].is_null()) << "no press yet";
  EXPECT_EQ(t["type"], "telemetry");
  EXPECT_TRUE(t["last_ping"].is_null());
  EXPECT_TRUE(t["deepcal"].is_null());
  EXPECT_EQ(t["log_tail"], json({"a", "b"}));
  // The tray gets whole numbers: the min_rtt of 7.5 arrives as 7, so the fraction is dropped and
  // not rounded up. This call is made on the same sample that produced the page's message.
  EXPECT_EQ(rig.port.calls, (Strings{"SetTrayLineValues(48000,9500,7)"}));

  rig.port.Clear();
  // Up to here the deepcal block was null. With these three fields set it becomes an object of
  // five keys, in which the report stays null because nothing has filled it.
  sample.deepcal.stages = 15;
  sample.deepcal.stage = 3;
  sample.deepcal.running = true;
  rig.bridge->OnSample(sample);
  const json d = OnlyPost(rig.port)["deepcal"];
  EXPECT_EQ(Keys(d), (KeySet{"label", "report", "running", "stage", "stages"}));
  EXPECT_TRUE(d["report"].is_null());

  rig.port.Clear();
  // The fields are filled by position. Several neighbours are strings, so a changed order in the
  // struct would still compile; the named keys in the expected JSON are what catches it. An empty
  // "why" is sent as an empty string, not as null.
  sample.press = {"tx", "committed", "", "up", 8010.5, 8000, false, 1700000000123};
  rig.bridge->OnSample(sample);
  const json p = OnlyPost(rig.port)["press"];
  EXPECT_EQ(p, json::parse(R"({"dir":"tx","out":"committed","why":"","act":"up","kbit":8010.5,"line_kbit":8000,)"
                           R"("line_ballpark":false,"t_ms":1700000000123})"));
}

// A hidden page draws nothing: its samples wait in the host and reach it, in
// order and once, before it shows again; a page that reloads (the web process
// was let go while the widget was hidden) gets the kept five minutes after
// "config" and "locale", and only then may show.
TEST(Pushes, TelemetryWaitsForAHiddenPageAndAReloadedPageGetsWhatWasKept) {
  BridgeRig rig;
  rig.Started();
  // Calls OnSample directly on the test's own thread, so nothing is queued and no Drain is needed.
  // The timestamp serves as the sample's identity in the checks below.
  auto sample_at = [&](int64_t ts) {
    lineest::Sample sample;
    sample.timestamp = ts;
    rig.bridge->OnSample(sample);
  };
  // Lists the timestamps of the telemetry posts in the order they arrived and skips other message
  // types, so config and locale don't disturb the comparison.
  auto stamps = [&](std::size_t from) {
    std::vector<int64_t> out;
    for (std::size_t i = from; i < rig.port.posts.size(); ++i) {
      const json m = json::parse(rig.port.posts[i]);
      if (m["type"] == "telemetry") out.push_back(m["timestamp"].get<int64_t>());
    }
    return out;
  };
  sample_at(1);
  rig.bridge->SetPageShown(false);
  sample_at(2);
  sample_at(3);
  EXPECT_EQ(stamps(0), (std::vector<int64_t>{1}));
  rig.bridge->SetPageShown(true);
  // The second call must not send 2 and 3 again: what was held is given up once it has been
  // delivered.
  rig.bridge->SetPageShown(true);
  EXPECT_EQ(stamps(0), (std::vector<int64_t>{1, 2, 3}));

  // Clearing the port forgets only what the fake recorded. The bridge still keeps samples 1 to 3,
  // which is why they come back in the reload below.
  rig.port.Clear();
  rig.bridge->SetPageShown(false);
  sample_at(4);
  rig.Send({{"type", "ui-ready"}});
  EXPECT_EQ(rig.port.PostTypes(), (Strings{"config", "locale", "telemetry", "telemetry", "telemetry", "telemetry"}));
  // Sample 4 is both held for the hidden page and part of the kept history, yet it appears once.
  // The reload sends the history and empties the held list with it, so showing the page afterwards
  // adds nothing.
  EXPECT_EQ(stamps(0), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(rig.port.page_ready, 2);  // once for each page load, after what it was given
  rig.bridge->SetPageShown(true);  // nothing held any more
  EXPECT_EQ(stamps(0).size(), 4u);

  // Together with the first four this makes 400 samples. The replay is expected to run from 101 to
  // 400, which is 300 samples, so the oldest 100 have been dropped.
  for (int64_t ts = 5; ts <= 400; ++ts) sample_at(ts);
  rig.port.Clear();
  rig.Send({{"type", "ui-ready"}});
  const std::vector<int64_t> replayed = stamps(0);
  // An ASSERT, because front() and back() below are undefined on an empty vector.
  ASSERT_EQ(replayed.size(), kTelemetryKept);
  EXPECT_EQ(replayed.front(), 101);
  EXPECT_EQ(replayed.back(), 400);
}

// The tray's screen request and the line-labels prompt (asked once ever) reach
// a page that was not shown when they came: after what it missed, once.
TEST(Pushes, ScreenRequestAndLabelsPromptWaitForThePage) {
  BridgeRig rig;
  rig.Started();
  rig.bridge->SetPageShown(false);
  rig.bridge->OnSample(lineest::Sample{});
  // Sample, prompt and screen request arrive in this order, but they are delivered in a fixed one:
  // the screen request goes before the labels prompt although it came later.
  rig.bridge->OnUsageLabelsPrompt();
  rig.bridge->PushShowScreen("setup");
  EXPECT_TRUE(rig.port.posts.empty());
  rig.Send({{"type", "ui-ready"}});  // the page was let go and loaded again
  EXPECT_EQ(rig.port.PostTypes(), (Strings{"config", "locale", "telemetry", "show-screen", "usage-labels-prompt"}));
  EXPECT_EQ(rig.port.posts[3], ShowScreenText("setup"));
  rig.port.Clear();
  // The reload has already delivered all that was waiting, so showing the page must not repeat the
  // screen request or the prompt.
  rig.bridge->SetPageShown(true);
  EXPECT_TRUE(rig.port.posts.empty());

  rig.bridge->SetPageShown(false);
  rig.bridge->PushShowScreen("graphs");
  // Here the page was hidden but not reloaded, so becoming visible is what releases the request.
  // No telemetry comes with it, because no sample arrived in between.
  rig.bridge->SetPageShown(true);
  EXPECT_EQ(rig.port.posts, (Strings{ShowScreenText("graphs")}));
  rig.bridge->PushShowScreen("setup");  // shown: at once
  EXPECT_EQ(rig.port.posts.back(), ShowScreenText("setup"));
}

TEST(Pushes, AdapterInfoSetupAndTrace) {
  BridgeRig rig;
  rig.Started();
  // Only the set of keys is checked for the adapter. It must be complete even though the test
  // supplies no adapter data itself.
  rig.Send({{"type", "query-adapter"}});
  const KeySet adapter_keys = {
      "type", "name", "interface", "gateway", "gateway_mac", "te_ttl", "rate_bucket", "tau_us", "pkt_counters",
      "regime_rx", "regime_rx_reason", "regime_tx", "regime_tx_reason", "icmp_hop", "icmp_ip", "icmp_idle_ms",
      "teqo_present", "teqo_service", "teqo_version", "teqo_build", "teqo_shape", "teqo_detail", "rx_hwm",
      "rx_hwm_ts", "tx_hwm", "tx_hwm_ts", "rx_peak", "rx_peak_method", "rx_knee_lo_b", "rx_knee_hi_b", "tx_peak",
      "tx_peak_method", "tx_knee_b"};
  EXPECT_EQ(Keys(OnlyPost(rig.port)), adapter_keys);

  rig.port.Clear();
  rig.Send({{"type", "query-setup"}});
  const json setup = OnlyPost(rig.port);
  // Both fault keys are present in a healthy state too and then carry null. A fault that appears
  // or ends later is sent as a message of its own, as the store and trace tests below show.
  EXPECT_EQ(Keys(setup), (KeySet{"caps", "setup", "store_fault", "trace_fault", "type", "version"}));
  EXPECT_TRUE(setup["store_fault"].is_null());
  EXPECT_TRUE(setup["trace_fault"].is_null());
  EXPECT_EQ(setup["version"], json({{"build", 2112}, {"name", "0.9"}}));
  EXPECT_EQ(Keys(setup["caps"]), (KeySet{"can_grant", "etw_reason", "etw_tier", "flow_source"}));
  const KeySet setup_keys = {
      "trigger_mbit", "hwm", "auto_rx_burst_min", "auto_tx_burst_min", "fine_onset", "shared_derate",
      "max_udp_hops", "share_idle_secs", "ping_active_secs", "flood_host", "backoff_max_secs",
      "backoff_quiet_secs", "upnp", "lan_veto", "lan_ignore_list", "lan_veto_list", "lan_veto_neighbour",
      "rx_sat_guard", "background_cal", "metered_large", "wifi_drain_guard", "wifi_signal_gate", "etw_elevate",
      "lan_ignore_below_rx_kbit", "lan_ignore_below_tx_kbit", "line_isp", "line_tech", "line_src", "line_month",
      "line_down_mbit", "line_up_mbit"};
  EXPECT_EQ(Keys(setup["setup"]), setup_keys);
  // The hop limit must be a JSON integer even for an untouched setup, not null, a string or a
  // number with a fraction.
  EXPECT_TRUE(setup["setup"]["max_udp_hops"].is_number_integer());

  rig.port.Clear();
  rig.Send({{"type", "read-trace"}});
  // nlohmann reads a braced list as an object only if each element is a pair that starts with a
  // string. The two trace lines are plain strings, so they form an array, while the outer pairs
  // form the object.
  EXPECT_EQ(OnlyPost(rig.port), json({{"type", "trace"}, {"lines", {"[08:00:00] one", "[08:00:01] two"}}}));
}

TEST(Wiring, CallbacksCrossToTheGuiThread) {
  BridgeRig rig;
  rig.Started();
  lineest::EstimatorCallbacks cb = rig.est->callbacks;
  lineest::Sample sample;
  sample.max_rx = 1000;
  // Stands in for the estimator's own thread. Each of the four callbacks must do no more than
  // queue one task, which gives the count of 4 below.
  std::thread estimator_thread([&] {
    cb.on_sample(sample);
    cb.on_log("[09:00:00] line");
    cb.on_caps_changed();
    cb.on_usage_labels_prompt();
  });
  // Joining first makes the thread's writes visible here and ensures that all four tasks are
  // queued before they are counted.
  estimator_thread.join();
  // Nothing but PostToGui was touched off the GUI thread, and nothing reached the page yet.
  EXPECT_EQ(rig.port.off_thread_calls, 0);
  EXPECT_TRUE(rig.port.posts.empty());
  EXPECT_EQ(rig.port.Queued(), 4u);
  rig.port.Drain();
  // The tasks run in the order in which the callbacks were made. The caps callback carries no
  // data, so the block is put together only when its task runs.
  EXPECT_EQ(rig.port.PostTypes(), (Strings{"telemetry", "trace-append", "caps", "usage-labels-prompt"}));
  EXPECT_EQ(json::parse(rig.port.posts[1])["line"], "[09:00:00] line");
}

TEST(Pushes, AFailedStoreSaveReachesThePageThatHoldsTheSetupRecord) {
  BridgeRig rig;
  rig.Started();
  const std::string fault = "could not be saved (write_failed: Read-only file system); the learned values live on "
                            "until the program ends";
  // The fault is plain state on the fake estimator. No callback announces it, so the next sample
  // is what makes the bridge notice.
  rig.est->store_fault = fault;
  // A page that never asked for the setup record gets no fault message.
  rig.est->callbacks.on_sample(lineest::Sample{});
  rig.port.Drain();
  EXPECT_EQ(rig.port.PostTypes(), (Strings{"telemetry"}));

  rig.port.Clear();
  // This query does two things: its answer carries the current fault, and from then on the page
  // counts as holding the setup record and is told of changes.
  rig.Send({{"type", "query-setup"}});
  EXPECT_EQ(OnlyPost(rig.port)["store_fault"], fault);

  // Unchanged: nothing more; a save that lands clears it once; a new cause shows again.
  const auto after_sample = [&] {
    // Clears the port first, so that only messages caused by this one sample are returned. The
    // telemetry it also causes is filtered out by type.
    rig.port.Clear();
    rig.est->callbacks.on_sample(lineest::Sample{});
    rig.port.Drain();
    std::vector<json> faults;
    for (const std::string& text : rig.port.posts) {
      const json m = json::parse(text);
      if (m["type"] == "store-fault") faults.push_back(m);
    }
    return faults;
  };
  // The fault text is the one the setup answer already delivered, so the sample must not send it a
  // second time.
  EXPECT_TRUE(after_sample().empty());
  rig.est->store_fault.clear();
  // The end of a fault is told as a null fault and not as an empty string. The page can then treat
  // the message like the field in the setup answer.
  EXPECT_EQ(after_sample(), (std::vector<json>{{{"type", "store-fault"}, {"fault", nullptr}}}));
  EXPECT_TRUE(after_sample().empty());
  rig.est->store_fault = "linespeed_fp.json could not be read at start; not saving over it until the next start";
  EXPECT_EQ(after_sample(), (std::vector<json>{{{"type", "store-fault"}, {"fault", rig.est->store_fault}}}));
}

// Trace lines that stop reaching trace.txt: said once on standard error as the
// fault appears (whether or not a page asked), and shown on the setup screen as
// a failed save is.
TEST(Wiring, ATraceWriteFaultIsSaidOnceOnStderrAndShownOnTheSetupScreen) {
  BridgeRig rig;
  rig.Started();
  const auto sample = [&] {
    // Clear empties the recorded calls as well as the posts, so each check below sees the effect
    // of one sample only.
    rig.port.Clear();
    rig.est->callbacks.on_sample(lineest::Sample{});
    rig.port.Drain();
  };
  const std::string fault = "trace.txt could not be written (a folder stands in its place)";
  rig.est->trace_fault = fault;
  sample();
  // The console line is said although no page has asked for the setup record; the posts just below
  // show that the page itself is told nothing yet.
  EXPECT_EQ(rig.port.calls, (Strings{"SetTrayLineValues(0,0,0)",
                                     "SayOnConsole(teqo_ledrix: " + fault + "; trace lines are not being kept)"}));
  EXPECT_EQ(rig.port.PostTypes(), (Strings{"telemetry"}));
  sample();
  EXPECT_EQ(rig.port.calls, (Strings{"SetTrayLineValues(0,0,0)"})) << "said once";

  rig.port.Clear();
  rig.Send({{"type", "query-setup"}});
  EXPECT_EQ(OnlyPost(rig.port)["trace_fault"], fault);
  // Ending the fault sends the page a null once and also resets what was said on the console, so
  // the same text counts as new when it returns.
  rig.est->trace_fault.clear();
  sample();
  EXPECT_EQ(rig.port.PostTypes(), (Strings{"telemetry", "trace-fault"}));
  EXPECT_EQ(json::parse(rig.port.posts.back()), json({{"type", "trace-fault"}, {"fault", nullptr}}));
  // A write failing again after one landed is said again.
  rig.est->trace_fault = fault;
  sample();
  // The two calls are the tray values, which come with the sample, and the console line said anew.
  EXPECT_EQ(rig.port.calls.size(), 2u);
  EXPECT_EQ(rig.port.PostTypes(), (Strings{"telemetry", "trace-fault"}));
}

TEST(Wiring, PostsQueuedAcrossTheStopAreHarmless) {
  BridgeRig rig;
  rig.Started();
  lineest::EstimatorCallbacks cb = rig.est->callbacks;
  cb.on_sample(lineest::Sample{});
  cb.on_log("late");
  // Two tasks are still queued when the estimator goes. The sample and the log text must therefore
  // travel inside the tasks and not be fetched from the estimator when they run.
  rig.bridge->StopEstimator();
  // The window drops what is still queued at its tear-down; running it instead
  // must not reach the deleted estimator either.
  rig.port.Drain();
  EXPECT_EQ(rig.est->destroyed, 1);
  EXPECT_EQ(rig.port.PostTypes(), (Strings{"telemetry", "trace-append"}));
}

TEST(ElevateRequest, Road) {
  // One row of the table: what the page sends, the state it meets, and the expected requests to
  // the helper, calls to the estimator and answers to the page. In each row the number of caps
  // pushes equals the number of messages, so a request that does nothing is still answered.
  struct Case {
    const char* name;
    std::vector<json> messages;
    bool etw_elevate;
    const char* tier;
    bool interactive;
    bool in_group;
    int answer;
    bool threads_fail;
    std::vector<bool> requests;  // what the helper was asked
    // The argument is true only in the row where the grant was declined. A finished grant, a
    // failed revoke and a missing worker thread all give false, and rows that are turned away
    // before any work make no call.
    Strings estimator_calls;
    int caps_pushes;
  };
  const json on = {{"type", "elevate-request"}, {"on", true}};
  const json off = {{"type", "elevate-request"}, {"on", false}};
  // A request without the "on" field counts as switching on: the "grant done" row uses it and
  // expects the helper to be asked with true.
  const json no_field = {{"type", "elevate-request"}};
  const Case cases[] = {
      {"grant declined", {on}, true, "off", true, false, kGrantDeclined, false, {true}, {"refreshCaps(true)"}, 1},
      {"grant done", {no_field}, true, "off", true, false, kGrantDone, false, {true}, {"refreshCaps(false)"}, 1},
      {"second grant only answers", {on, on}, true, "off", true, false, kGrantDone, false, {true},
       {"refreshCaps(false)"}, 2},
      {"not enabled", {on}, false, "off", true, false, kGrantDone, false, {}, {}, 1},
      {"already pending", {on}, true, "pending", true, false, kGrantDone, false, {}, {}, 1},
      {"revoke without membership", {off}, true, "on", true, false, kGrantDone, false, {}, {"refreshCaps(false)"}, 1},
      {"revoke member fails", {off, off}, true, "on", true, true, kGrantFailed, false, {false},
       {"refreshCaps(false)"}, 2},
      {"not interactive", {on, off}, true, "off", false, true, kGrantDone, false, {}, {}, 2},
      {"no worker thread", {on}, true, "off", true, false, kGrantDone, true, {}, {"refreshCaps(false)"}, 1},
  };
  for (const Case& c : cases) {
    BridgeRig rig;
    // The fake exists before the bridge starts it, so setup, caps and the rig's answers are put in
    // place first and are already in force when the first message arrives.
    rig.est->setup.etw_elevate = c.etw_elevate;
    rig.est->caps.etw_tier = c.tier;
    rig.port.interactive = c.interactive;
    rig.in_group = c.in_group;
    rig.grant_answer = c.answer;
    rig.threads_fail = c.threads_fail;
    rig.Started();
    // All messages go in before the queue is drained. In the rows with two equal requests the
    // second must not ask the helper again, yet it gets its own caps push.
    for (const json& m : c.messages) rig.Send(m);
    rig.port.Drain();
    EXPECT_EQ(rig.grant_requests, c.requests) << c.name;
    EXPECT_EQ(rig.est->calls, c.estimator_calls) << c.name;
    // The parentheses matter: they build a list of that many "caps" strings. The comparison also
    // rules out a post of any other type.
    EXPECT_EQ(rig.port.PostTypes(), Strings(static_cast<std::size_t>(c.caps_pushes), "caps")) << c.name;
  }
}

TEST(ElevateRequest, GrantResultWithoutEstimatorStillPushesFallbackCaps) {
  BridgeRig rig;
  // There is no estimator whose caps could be refreshed. The result must neither create one nor
  // leave the page without an answer.
  rig.bridge->OnGrantResult(kGrantDeclined);
  EXPECT_EQ(rig.port.PostTypes(), (Strings{"caps"}));
  EXPECT_EQ(rig.est->created, 0);
}

}  // namespace
