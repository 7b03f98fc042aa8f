// The page-to-host dispatcher: every message type reaches its action (a fake
// estimator and a recording port stand in for the estimator and the window).
#include <gtest/gtest.h>

#include <cmath>

#include "host/core/host_bridge.h"
#include "host/core/setup_message.h"
#include "tests/bridge/bridge_fakes.h"

namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

TEST(HandleWebMessage, EachTypeReachesItsAction) {
  // One row gives a raw message and the complete traffic it may cause on all three sides. An empty
  // list is an expectation too: nothing may happen there.
  struct Case {
    const char* message;
    Strings estimator_calls;
    Strings port_calls;
    Strings post_types;
  };
  const Case cases[] = {
      {R"({"type":"rx-burst"})", {"pressRxBurst"}, {}, {}},
      {R"({"type":"tx-burst"})", {"pressTxBurst"}, {}, {}},
      {R"({"type":"deep-cal"})", {"requestDeepCal"}, {}, {}},
      {R"({"type":"clear-all"})", {"clearAll"}, {}, {}},
      {R"({"type":"clear-trace"})", {"clearTrace", "readTrace(1000)"}, {}, {"trace"}},
      {R"({"type":"read-trace"})", {"readTrace(1000)"}, {}, {"trace"}},
      {R"({"type":"query-adapter"})", {}, {}, {"adapter-info"}},
      {R"({"type":"query-setup"})", {}, {}, {"setup"}},
      {R"({"type":"drag-start","x":3,"y":4})", {}, {"BeginWindowDrag"}, {}},
      {R"({"type":"minimize"})", {}, {"HideWindowFaded"}, {}},
      {R"({"type":"close"})", {}, {"CloseHost"}, {}},
      {R"({"type":"set-always-on-top"})", {}, {"SetAlwaysOnTop(true)"}, {}},
      {R"({"type":"set-always-on-top","on":false})", {}, {"SetAlwaysOnTop(false)"}, {}},
      // Wrong type: the default (on), which right after a page load with the terms
      // accepted is the stored choice repeated: nothing is written.
      {R"({"type":"set-autostart","on":"no"})", {}, {}, {}},
      {R"({"type":"set-autostart","on":false})", {}, {"SetAutostart(false)"}, {}},
      {R"({"type":"copy-trace","scope":"today"})", {}, {"CopyTrace(today)"}, {}},
      {R"({"type":"copy-trace","scope":"TODAY"})", {}, {"CopyTrace(all)"}, {}},  // exact comparison
      {R"({"type":"copy-trace"})", {}, {"CopyTrace(all)"}, {}},
      {R"({"type":"set-config","prefs":{"theme":"dark"}})", {"setUploadConsent(false)"}, {"SaveWindowJson"}, {}},
      {R"({"type":"set-config","prefs":"dark"})", {}, {}, {}},
      {R"({"type":"Rx-Burst"})", {}, {}, {}},  // types are case-sensitive
      {R"({"type":"no-such-thing"})", {}, {}, {}},
      {R"({"type":7})", {}, {}, {}},
      {R"(["type","rx-burst"])", {}, {}, {}},
      {R"({"type":"rx-burst")", {}, {}, {}},  // not JSON
      {"", {}, {}, {}},
  };
  for (const Case& c : cases) {
    // A new rig for each row keeps a stored choice or setting from one message out of the next
    // row.
    BridgeRig rig;
    // The rows need a running estimator, and the autostart rows also need a page load just before
    // them.
    rig.Started();
    // The text goes in unparsed, because some rows are not JSON and Send could not express them.
    rig.bridge->HandleWebMessage(c.message);
    EXPECT_EQ(rig.est->calls, c.estimator_calls) << c.message;
    EXPECT_EQ(rig.port.calls, c.port_calls) << c.message;
    // Compares only the type of each post, not its content.
    EXPECT_EQ(rig.port.PostTypes(), c.post_types) << c.message;
  }
}

TEST(HandleWebMessage, DeepOrHugeMessagesAreRefusedOnceWithoutCrashing) {
  // Each of these killed the host before (a recursive copy of the parsed tree).
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The brackets take 200000 bytes, below the 1048576 allowed, so each of these is refused for its
  // depth and not for its size. Two of them hide the nesting inside a message type that would
  // otherwise act.
  const std::string cases[] = {
      R"({"type":"set-config","prefs":)" + deep + "}",
      R"({"type":"rx-burst","x":)" + deep + "}",
      deep,
  };
  for (const std::string& message : cases) {
    BridgeRig rig;
    rig.Started();
    rig.bridge->HandleWebMessage(message);
    // The same refusal a second time must add no second HostLog line, so a page that repeats
    // itself cannot fill the log.
    rig.bridge->HandleWebMessage(message);
    EXPECT_TRUE(rig.est->calls.empty());
    EXPECT_EQ(rig.port.calls, Strings{"HostLog(page message: refused (nested deeper than 64 levels))"});
  }
  BridgeRig rig;
  rig.Started();
  // The padding alone is 2097152 bytes, twice the cap. The type is a valid rx-burst, so the empty
  // estimator list below proves that refusal comes before dispatch.
  rig.bridge->HandleWebMessage(R"({"type":"rx-burst","pad":")" + std::string(2u << 20, 'x') + "\"}");
  EXPECT_TRUE(rig.est->calls.empty());
  EXPECT_EQ(rig.port.calls, Strings{"HostLog(page message: refused (more than 1048576 bytes))"});
}

TEST(HandleWebMessage, EstimatorCommandsDoNothingBeforeTheEstimatorExists) {
  // Started() is left out on purpose: without ui-ready no estimator is created, although the terms
  // are accepted.
  BridgeRig rig;
  for (const char* type : {"rx-burst", "tx-burst", "deep-cal", "clear-all", "clear-trace", "read-trace",
                           "query-adapter", "query-setup", "set-setup", "elevate-request"}) {
    rig.Send({{"type", type}});
  }
  EXPECT_EQ(rig.est->created, 0);
  // The queries stay unanswered as well: no empty adapter, setup or trace message goes to the
  // page.
  EXPECT_TRUE(rig.port.posts.empty());
}

TEST(HandleWebMessage, UiReadyPushesConfigAndLocaleEveryTimeAndStartsOneEstimator) {
  BridgeRig rig;
  rig.Send({{"type", "ui-ready"}});
  rig.Send({{"type", "ui-ready"}});
  // A reloaded page has lost its state, so each ui-ready must bring config and locale again, in
  // this order.
  EXPECT_EQ(rig.port.PostTypes(), (Strings{"config", "locale", "config", "locale"}));
  EXPECT_EQ(rig.est->created, 1);
  // The upload consent reaches the estimator before it starts.
  EXPECT_EQ(rig.est->calls, (Strings{"setUploadConsent(false)", "start"}));
  // Two messages leave one StopUiWatchdog. PageReady has its own counter and so does not appear in
  // this list.
  EXPECT_EQ(rig.port.calls, (Strings{"StopUiWatchdog"}));
}

TEST(HandleWebMessage, WatchdogStartThenUiReadyKeepsTheRunningEstimator) {
  BridgeRig rig;
  // Starts the estimator with no page present; the later ui-ready must serve the page without
  // creating a second one.
  rig.bridge->StartEstimator();  // the watchdog fired first
  rig.Send({{"type", "ui-ready"}});
  EXPECT_EQ(rig.est->created, 1);
  EXPECT_EQ(rig.port.PostTypes(), (Strings{"config", "locale"}));
}

TEST(HandleWebMessage, NoEstimatorBeforeTheTermsAreAccepted) {
  BridgeRig rig(/*accepted=*/false);
  rig.Send({{"type", "ui-ready"}});
  rig.bridge->StartEstimator();  // the watchdog as well
  EXPECT_EQ(rig.est->created, 0);
  // The sequence is stop, trace line, stop: the second attempt to start stops the watchdog again
  // but does not repeat the line. The size is asserted first because the next line reads an
  // element by index.
  ASSERT_EQ(rig.port.calls.size(), 3u);  // two watchdog stops and one trace line
  // rfind with position 0 can match only at the start, so this is a prefix test and the rest of
  // the wording may change.
  EXPECT_EQ(rig.port.calls[1].rfind("HostLog([startup] the terms are not accepted yet", 0), 0u);

  rig.Send({{"type", "consent"}, {"licenseAccepted", false}});
  EXPECT_EQ(rig.est->created, 0);
  // Acceptance starts the estimator in the same step, and the upload choice from this very message
  // must already reach it before start. The declined message before left no call, since there was
  // no estimator to tell.
  rig.Send({{"type", "consent"}, {"licenseAccepted", true}, {"dumpUpload", true}, {"telemetry", true}});
  EXPECT_EQ(rig.est->created, 1);
  EXPECT_EQ(rig.est->calls, (Strings{"setUploadConsent(true)", "start"}));
}

// The UI watchdog's trace line says what happens: a headless start, or the wait
// for the terms (then nothing starts until they are accepted).
TEST(HandleWebMessage, WatchdogTracesAHeadlessStartOrTheWaitForTheTerms) {
  {
    BridgeRig rig;
    // The trace line comes before StopUiWatchdog in both cases; only the reason in its text
    // differs.
    rig.bridge->StartFromWatchdog();
    EXPECT_EQ(rig.est->created, 1);
    EXPECT_EQ(rig.port.calls, (Strings{"HostLog([startup] ui-ready never arrived (WebKitGTK failed or non-interactive "
                                       "session) - starting estimator headless)",
                                       "StopUiWatchdog"}));
  }
  {
    BridgeRig rig(/*accepted=*/false);
    rig.bridge->StartFromWatchdog();
    EXPECT_EQ(rig.est->created, 0);
    EXPECT_EQ(rig.port.calls, (Strings{"HostLog([startup] ui-ready never arrived (WebKitGTK failed or non-interactive "
                                       "session) - the terms are not accepted yet: waiting for them before starting "
                                       "the estimator)",
                                       "StopUiWatchdog"}));
    // The watchdog is already stopped here, so the consent message alone must be able to start the
    // estimator.
    rig.Send({{"type", "consent"}, {"licenseAccepted", true}});
    EXPECT_EQ(rig.est->created, 1);
  }
}

TEST(HandleWebMessage, AutostartIsWrittenOnlyByAToggleOrTheFirstAcceptance) {
  {
    BridgeRig rig;  // terms accepted in an earlier run
    rig.Started();
    rig.Send({{"type", "set-autostart"}, {"on", true}});  // the page load's repeat
    // Nothing is written for an "on" that merely repeats the stored choice after a page load.
    EXPECT_EQ(rig.port.calls, Strings{});
    rig.Send({{"type", "set-autostart"}, {"on", false}});  // the user switches it off
    rig.Send({{"type", "set-autostart"}, {"on", true}});   // and on again
    // After a real "off", the next "on" is a change and is written, although the same message was
    // ignored a moment ago.
    EXPECT_EQ(rig.port.calls, (Strings{"SetAutostart(false)", "SetAutostart(true)"}));
    rig.port.Clear();
    // A new ui-ready resets that memory: the next "on" counts as the page's repeat again and must
    // write nothing.
    rig.Send({{"type", "ui-ready"}});  // a reload repeats the choice once more
    rig.port.Clear();
    rig.Send({{"type", "set-autostart"}, {"on", true}});
    EXPECT_EQ(rig.port.calls, Strings{});
    rig.Send({{"type", "ui-ready"}});
    rig.port.Clear();
    rig.Send({{"type", "set-autostart"}, {"on", false}});  // a repeated "off" still removes
    EXPECT_EQ(rig.port.calls, (Strings{"SetAutostart(false)"}));
  }
  {
    BridgeRig rig(/*accepted=*/false);  // first run: the terms are accepted now
    rig.Send({{"type", "ui-ready"}});
    rig.Send({{"type", "consent"}, {"licenseAccepted", true}});
    rig.port.Clear();
    rig.Send({{"type", "set-autostart"}, {"on", true}});
    // On a first run nothing has been written yet, so the first "on" after acceptance is not a
    // repeat and must be carried out.
    EXPECT_EQ(rig.port.calls, (Strings{"SetAutostart(true)"}));
  }
}

TEST(HandleWebMessage, StopEndsTheEstimatorForGood) {
  BridgeRig rig;
  rig.Started();
  rig.bridge->StopEstimator();
  // An orderly end: stop is called before the object is destroyed, and nothing else is asked of
  // it.
  EXPECT_EQ(rig.est->calls, (Strings{"stop"}));
  EXPECT_EQ(rig.est->destroyed, 1);
  // After the stop neither a page load nor a command may bring an estimator back; rx-burst finds
  // none and is dropped.
  rig.Send({{"type", "ui-ready"}});
  rig.Send({{"type", "rx-burst"}});
  EXPECT_EQ(rig.est->created, 1);  // never re-created in the same run
}

// Covers how a consent message is merged into the stored record, field by field, and which upload
// choice then goes to the estimator.
TEST(HandleWebMessage, ConsentRecord) {
  struct Case {
    json stored;  // the "consent" member before
    json message;
    json expected;
    // The value expected in setUploadConsent. It takes both dumpUpload and licenseAccepted: the
    // row with dumpUpload true but no acceptance expects false, the last row with both expects
    // true.
    bool upload;
  };
  const Case cases[] = {
      // Acceptance stamps the build.
      {json::object(), {{"licenseAccepted", true}, {"dumpUpload", false}, {"version", 2}},
       {{"licenseAccepted", true}, {"dumpUpload", false}, {"version", 2}, {"build", 2112}}, false},
      // A non-boolean keeps the stored value; other keys (build) are not copied.
      {{{"licenseAccepted", true}, {"build", 2000}}, {{"licenseAccepted", "yes"}, {"build", 1}},
       {{"licenseAccepted", true}, {"build", 2000}}, false},
      // Declining keeps an older build.
      {{{"licenseAccepted", true}, {"build", 2000}}, {{"licenseAccepted", false}},
       {{"licenseAccepted", false}, {"build", 2000}}, false},
      // version is copied as it is, whatever its type.
      {"not an object", {{"version", {{"text", "v3"}}}, {"dumpUpload", true}, {"telemetry", true}},
       {{"version", {{"text", "v3"}}}, {"dumpUpload", true}, {"telemetry", true}}, false},
      {{{"licenseAccepted", true}}, {{"dumpUpload", true}},
       {{"licenseAccepted", true}, {"dumpUpload", true}}, true},
  };
  for (const Case& c : cases) {
    BridgeRig rig;
    rig.Started();
    // Replaced after the start, so the estimator is running even in rows whose stored record holds
    // no acceptance. The theme is there to show that other settings survive.
    rig.port.prefs = {{"theme", "dark"}, {"consent", c.stored}};
    if (c.stored.is_object() && c.stored.value("licenseAccepted", false)) {
      // keep the estimator
    }
    // The row is const and leaves out the type, which is the same for all, so it is added to a
    // copy.
    json message = c.message;
    message["type"] = "consent";
    rig.Send(message);
    EXPECT_EQ(rig.port.prefs["consent"], c.expected) << message.dump();
    EXPECT_EQ(rig.port.prefs["theme"], "dark");
    // One save for each message, for a declined one too.
    EXPECT_EQ(rig.port.calls, (Strings{"SaveWindowJson"})) << message.dump();
    // The complete list also shows that declining does not stop a running estimator: no stop
    // appears in it.
    EXPECT_EQ(rig.est->calls, (Strings{std::string("setUploadConsent(") + (c.upload ? "true" : "false") + ")"}))
        << message.dump();
  }
}

TEST(HandleWebMessage, SwitchGroupAndSetWindow) {
  struct Case {
    json message;
    // Chooses the path of switch-group: with a valid placement it is applied, otherwise the window
    // is resized to defW and defH. The set-window rows have it false throughout.
    bool placement_valid;
    Strings calls;
  };
  // Group names are compared exactly, so "Panel" becomes graphs, while an unknown group in
  // set-window leaves the current one alone. SavePlacement stands before SetCurrentGroup, so the
  // save happens while the old group is still current. Missing or non-numeric sizes become 380 by
  // 230. Halves round away from zero: 300.5 gives 301 and -10.5 gives -11. A position counts only
  // with both x and y; x alone gives 0,0,false. An empty anchor counts as none.
  const Case cases[] = {
      {{{"type", "switch-group"}, {"group", "Panel"}, {"defW", 600}, {"defH", 470}}, false,
       {"SavePlacement", "SetCurrentGroup(graphs)", "ApplyGroupStyle", "ResizeForGroup(600,470)",
        "StartPlacementSaveTimer"}},
      {{{"type", "switch-group"}, {"group", "panel"}}, true,
       {"SavePlacement", "SetCurrentGroup(panel)", "ApplyGroupStyle", "ApplyCurrentPlacement",
        "StartPlacementSaveTimer"}},
      {{{"type", "switch-group"}, {"group", "panel"}, {"defW", "wide"}, {"defH", 300.5}}, false,
       {"SavePlacement", "SetCurrentGroup(panel)", "ApplyGroupStyle", "ResizeForGroup(380,301)",
        "StartPlacementSaveTimer"}},
      {{{"type", "set-window"}, {"anchor", ""}}, false,
       {"ApplyGroupStyle", "MoveWindowTo(380,230,0,0,false)", "StartPlacementSaveTimer"}},
      {{{"type", "set-window"}, {"w", 420.4}, {"h", 260}, {"x", -10.5}, {"y", 7}}, false,
       {"ApplyGroupStyle", "MoveWindowTo(420,260,-11,7,true)", "StartPlacementSaveTimer"}},
      {{{"type", "set-window"}, {"x", 5}}, false,
       {"ApplyGroupStyle", "MoveWindowTo(380,230,0,0,false)", "StartPlacementSaveTimer"}},
      {{{"type", "set-window"}, {"w", 500}, {"h", 300}, {"group", "panel"}, {"anchor", "tl"}}, false,
       {"SetCurrentGroup(panel)", "ApplyGroupStyle", "ResizeAnchored(500,300,tl)", "StartPlacementSaveTimer"}},
      {{{"type", "set-window"}, {"group", "other"}, {"anchor", "br"}}, false,
       {"ApplyGroupStyle", "ResizeAnchored(380,230,br)", "StartPlacementSaveTimer"}},
  };
  for (const Case& c : cases) {
    BridgeRig rig;
    rig.port.placement_valid = c.placement_valid;
    // Sent without Started(), so the window messages must work with no estimator, and the recorded
    // calls need no clearing.
    rig.Send(c.message);
    EXPECT_EQ(rig.port.calls, c.calls) << c.message.dump();
  }
}

// Applies one message to default settings, so a refused field shows as its default value.
lineest::Setup Applied(const json& incoming) { return ApplySetupMessage(incoming, lineest::Setup{}); }

TEST(SetSetup, ValuesAreCheckedBeforeTheyReachTheEstimator) {
  // The lambdas below capture this by reference; a field still equal to it means that the value
  // was not taken.
  const lineest::Setup d;  // defaults as the current settings
  struct Case {
    const char* setup;
    std::function<bool(const lineest::Setup&)> holds;
    const char* why;
  };
  // Two rules for numbers meet here. The LAN thresholds are clamped: 7000 becomes 5000 for rx,
  // 1200 becomes 1000 for tx, -3 becomes 0. The other numbers are refused when out of range and
  // keep the current value: max_udp_hops takes 2 to 8, so 9 changes nothing, while 4.5 is in range
  // and rounds to 5. Text fields differ as well: an empty flood_host keeps the old one, an empty
  // lan_ignore_list really clears the list.
  const Case cases[] = {
      {R"({"lan_ignore_below_rx_kbit":2.5})", [](auto& s) { return s.lan_ignore_below_rx_kbit == 3; }, "rounded"},
      {R"({"lan_ignore_below_rx_kbit":-3})", [](auto& s) { return s.lan_ignore_below_rx_kbit == 0; }, "clamped low"},
      {R"({"lan_ignore_below_rx_kbit":7000})", [](auto& s) { return s.lan_ignore_below_rx_kbit == 5000; }, "clamped"},
      {R"({"lan_ignore_below_tx_kbit":1200})", [](auto& s) { return s.lan_ignore_below_tx_kbit == 1000; }, "clamped"},
      {R"({"flood_host":""})", [&](auto& s) { return s.flood_host == d.flood_host; }, "empty keeps"},
      {R"({"flood_host":"198.51.100.7"})", [](auto& s) { return s.flood_host == "198.51.100.7"; }, "TEST-NET-2"},
      {R"({"flood_host":"203.0.113.255"})", [](auto& s) { return s.flood_host == "203.0.113.255"; }, "TEST-NET-3"},
      {R"({"flood_host":"8.8.8.8"})", [&](auto& s) { return s.flood_host == d.flood_host; }, "a real host"},
      {R"({"flood_host":"192.168.1.1"})", [&](auto& s) { return s.flood_host == d.flood_host; }, "a LAN host"},
      {R"({"flood_host":"192.0.2.1; rm -rf /"})", [&](auto& s) { return s.flood_host == d.flood_host; }, "junk"},
      {R"({"flood_host":"192.0.2.01"})", [&](auto& s) { return s.flood_host == d.flood_host; }, "leading zero"},
      {R"({"flood_host":"192.0.2.256"})", [&](auto& s) { return s.flood_host == d.flood_host; }, "octet range"},
      {R"({"flood_host":"example.org"})", [&](auto& s) { return s.flood_host == d.flood_host; }, "a name"},
      {R"({"flood_host":"2001:db8::1"})", [&](auto& s) { return s.flood_host == d.flood_host; }, "IPv6"},
      {R"({"lan_ignore_list":"", "lan_veto_list":":3389"})",
       [](auto& s) { return s.lan_ignore_list.empty() && s.lan_veto_list == ":3389"; }, "strings"},
      {R"({"line_isp":5})", [](auto& s) { return s.line_isp.empty(); }, "a number clears a label"},
      {R"({"max_udp_hops":4.5})", [](auto& s) { return s.max_udp_hops == 5; }, "rounded in range"},
      {R"({"max_udp_hops":9})", [&](auto& s) { return s.max_udp_hops == d.max_udp_hops; }, "above 8"},
      {R"({"max_udp_hops":1})", [&](auto& s) { return s.max_udp_hops == d.max_udp_hops; }, "below 2"},
      {R"({"trigger_mbit":-1})", [&](auto& s) { return s.trigger_mbit == d.trigger_mbit; }, "negative"},
      {R"({"trigger_mbit":0.5})", [](auto& s) { return s.trigger_mbit == 0.5; }, "plain"},
      {R"({"trigger_mbit":"9"})", [&](auto& s) { return s.trigger_mbit == d.trigger_mbit; }, "a string"},
      {R"({"line_down_mbit":100000})", [](auto& s) { return s.line_down_mbit == 100000; }, "top of range"},
      {R"({"line_up_mbit":100001})", [&](auto& s) { return s.line_up_mbit == d.line_up_mbit; }, "above range"},
      {R"({"backoff_max_secs":0})", [](auto& s) { return s.backoff_max_secs == 0; }, "0 = off"},
      // The setup screen takes what the next start takes from settings.json.
      {R"({"trigger_mbit":1e308})", [&](auto& s) { return s.trigger_mbit == d.trigger_mbit; }, "above its range"},
      {R"({"backoff_max_secs":86401})", [&](auto& s) { return s.backoff_max_secs == d.backoff_max_secs; },
       "above a day"},
      {R"({"share_idle_secs":1e-320})", [&](auto& s) { return s.share_idle_secs == d.share_idle_secs; },
       "a subnormal"},
      {R"({"hwm":true,"upnp":"off"})", [&](auto& s) { return s.hwm && s.upnp == d.upnp; }, "booleans"},
      {R"("not an object")", [&](auto& s) { return s == d; }, "nothing applies"},
  };
  for (const Case& c : cases) {
    const json incoming = json::parse(c.setup);
    // The reason and the message are printed on failure, since a predicate alone would only report
    // false.
    EXPECT_TRUE(c.holds(Applied(incoming))) << c.why << ": " << c.setup;
  }
  // Numbers that are not finite never come from the page's JSON text, but the
  // record may be built otherwise: they are refused as well.
  const json not_finite = {{"trigger_mbit", std::nan("")},
                           {"line_down_mbit", HUGE_VAL},
                           {"max_udp_hops", std::nan("")},
                           {"lan_ignore_below_rx_kbit", HUGE_VAL}};
  const lineest::Setup s = Applied(not_finite);
  // NaN compares false with every bound, so a range check must be written so that NaN fails it;
  // these fields must keep their current values.
  EXPECT_EQ(s.trigger_mbit, d.trigger_mbit);
  EXPECT_EQ(s.line_down_mbit, d.line_down_mbit);
  EXPECT_EQ(s.max_udp_hops, d.max_udp_hops);
  // Infinity does not end at the upper clamp of 5000, unlike the finite 7000 above.
  EXPECT_EQ(s.lan_ignore_below_rx_kbit, 0);  // rounding gives 0 for a value that does not fit
}

TEST(SetSetup, EtwElevateChangeIsFollowedByOneCapsPush) {
  BridgeRig rig;
  rig.Started();
  // The flag really changes here, which is what triggers the caps refresh.
  rig.Send({{"type", "set-setup"}, {"setup", {{"etw_elevate", false}}}});
  // The order matters: the new setting is stored first, then the capabilities are read again, and
  // the page gets one caps post.
  EXPECT_EQ(rig.est->calls, (Strings{"setSetup", "refreshCaps(false)"}));
  EXPECT_EQ(rig.port.PostTypes(), (Strings{"caps"}));
  EXPECT_FALSE(rig.est->setup.etw_elevate);
  rig.port.Clear();
  rig.est->calls.clear();
  // Repeats the same etw_elevate and changes hwm beside it. Only a changed flag may cause a
  // refresh, so setSetup stands alone, though hwm must still arrive.
  rig.Send({{"type", "set-setup"}, {"setup", {{"etw_elevate", false}, {"hwm", true}}}});
  EXPECT_EQ(rig.est->calls, (Strings{"setSetup"}));
  EXPECT_TRUE(rig.port.posts.empty());
  EXPECT_TRUE(rig.est->setup.hwm);
}

TEST(SetSetup, TheSetupMessageSentBackUnchangedChangesNothing) {
  BridgeRig rig;
  // The values must pass the checks of set-setup, or the round trip would change them: this
  // address lies in an allowed block and the 1500 below is under the limit of 5000.
  rig.est->setup.flood_host = "203.0.113.9";
  rig.est->setup.line_isp = "Example ISP";
  rig.est->setup.lan_ignore_below_rx_kbit = 1500;
  rig.est->setup.shared_derate = true;
  rig.est->setup.trigger_mbit = 12.5;
  rig.Started();
  // A copy and not a reference, because the message below overwrites the setup in the log.
  const lineest::Setup before = rig.est->setup;
  rig.Send({{"type", "query-setup"}});
  // Stops the test here if no post came, since the next line reads the first one.
  ASSERT_EQ(rig.port.posts.size(), 1u);
  const json setup_message = json::parse(rig.port.posts[0]);
  // Only the inner setup object goes back, as set-setup expects; the outer message also carries
  // the type.
  rig.Send({{"type", "set-setup"}, {"setup", setup_message["setup"]}});
  // Compares the whole record, so a field that is renamed, rounded or lost on either way shows up.
  EXPECT_EQ(rig.est->setup, before);
}

}  // namespace

namespace {

// Page messages are outside input: random type confusion in every field of every
// message type must neither throw nor reach the estimator with a wrong value.
TEST(HandleWebMessage, RandomFieldsNeverThrowOrBreakTheSettings) {
  // The list includes close, which is harmless here because the fake port only records it.
  const char* types[] = {"ui-ready", "set-config", "switch-group", "drag-start", "set-window", "set-always-on-top",
                         "minimize", "close", "consent", "rx-burst", "tx-burst", "deep-cal", "query-adapter",
                         "query-setup", "set-setup", "elevate-request", "set-autostart", "read-trace",
                         "copy-trace", "clear-all", "clear-trace"};
  const char* keys[] = {"prefs", "group", "defW", "defH", "w", "h", "x", "y", "anchor", "on", "licenseAccepted",
                        "telemetry", "dumpUpload", "version", "setup", "scope"};
  // Mixes wrong types, numbers beyond the int range, bytes that are not UTF-8 and setup objects
  // with refused values. Any of them can land in any field.
  const json values[] = {nullptr, true, false, 0, -1, 2147483648.0, -1e308, 1e308, 0.5, "", "panel", "today",
                         "\xff\xfe", json::array({1, 2}), json::object(), json({{"flood_host", 5}}),
                         json({{"max_udp_hops", "x"}, {"trigger_mbit", -5}, {"flood_host", "10.0.0.1"}})};
  std::uint32_t seed = 12345;  // a fixed walk, so a failure repeats
  auto next = [&seed](std::uint32_t n) {
    // Unsigned arithmetic wraps at 32 bits by definition, so the walk is the same on every
    // platform.
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat quickly, so eight are dropped before the remainder.
    // The first step gives seed 87628868, shifted 342300, and modulo the 21 types 0, so the walk
    // begins with ui-ready. n must not be 0.
    return (seed >> 8) % n;
  };
  // One rig serves all rounds, so settings, consent and group left by one message are the starting
  // point of the next.
  BridgeRig rig;
  rig.Started();
  for (int i = 0; i < 3000; ++i) {
    json m = {{"type", types[next(std::size(types))]}};
    // Gives 0 to 3 fields; a key drawn twice overwrites the first value.
    const std::uint32_t fields = next(4);
    for (std::uint32_t f = 0; f < fields; ++f) m[keys[next(std::size(keys))]] = values[next(std::size(values))];
    // The replace handler is needed because a plain dump() throws on the bytes that are not UTF-8,
    // and that exception would come from the test and not from the bridge.
    ASSERT_NO_THROW(rig.bridge->HandleWebMessage(m.dump(-1, ' ', false, json::error_handler_t::replace))) << m;
    const lineest::Setup& s = rig.est->setup;
    // Checked after each message, so the failing round names the message that broke the rule. The
    // starting settings must satisfy these ranges too.
    ASSERT_TRUE(IsDocumentationFloodHost(s.flood_host)) << m;
    ASSERT_GE(s.max_udp_hops, 2) << m;
    ASSERT_LE(s.max_udp_hops, 8) << m;
    ASSERT_GE(s.trigger_mbit, 0) << m;
    // Runs what worker threads posted in this round, so their follow-up work is exercised as well
    // and the queue does not grow.
    rig.port.Drain();
  }
  // Many repeated ui-ready and consent messages later there is still just the estimator that
  // Started() created.
  EXPECT_EQ(rig.est->created, 1);
}

}  // namespace
