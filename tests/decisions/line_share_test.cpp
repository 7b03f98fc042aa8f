// Other traffic beside ours over a value's window, and what the commit gate
// makes of it: the meter's bytes against ours, LAN flows, the monitor's verdicts.
#include "lineest/decisions/line_share.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace lineest {
namespace {

constexpr double MB = 1e6;

// 6 s between two of the meter's reads 1 s apart, a 50 Mbit/s (6.25 MB/s) line.
ShareWindow window(double own_rx, double wan_rx, double own_tx = 0.2 * MB, double wan_tx = 0.2 * MB) {
  ShareWindow w;
  w.seconds = 6;
  w.step_s = 1;
  w.own_rx = own_rx;
  w.wan_rx = wan_rx;
  w.own_tx = own_tx;
  w.wan_tx = wan_tx;
  w.rx_line = 6.25 * MB;
  w.tx_line = 1.25 * MB;
  return w;
}

TEST(LineShare, MeterBytesAgainstOurs) {
  // A housemate pulls 20 of the 50 Mbit/s while we get 30 (3.75 MB/s over 6 s).
  const LineShare mate = line_share(window(22.5 * MB, 37.5 * MB));
  EXPECT_TRUE(mate.foreign[0]);
  EXPECT_FALSE(mate.foreign[1]);
  EXPECT_FALSE(mate.lan_bytes[0]);
  EXPECT_NEAR(mate.others_Bps[0] * 8 / 1e6, 20.0, 1e-9);
  EXPECT_EQ(line_share_text(0, mate), "other devices ~20.0 Mbit/s");
  // Our own download alone, the router's read a step late: within the tolerance.
  const LineShare own = line_share(window(37.5 * MB, 36.0 * MB));
  EXPECT_FALSE(own.any(0));
  EXPECT_FALSE(own.any(1));
  // A NAS sending to us at 200 Mbit/s beside a 50 Mbit/s download.
  const LineShare fetch = line_share(window(37.5 * MB + 150 * MB, 37.5 * MB));
  EXPECT_TRUE(fetch.lan_bytes[0]);
  EXPECT_FALSE(fetch.foreign[0]);
  // No span of the meter: nothing judged, the monitor's standing verdict speaks.
  ShareWindow none;
  none.monitor_foreign = true;
  EXPECT_TRUE(line_share(none).monitor);
  ShareWindow judged = window(37.5 * MB, 37.5 * MB);
  judged.monitor_foreign = true;  // a verdict of earlier passes: the span is the better witness
  EXPECT_FALSE(line_share(judged).any(0));
}

TEST(LineShare, PathRttVerdictsSpeakOnlyWithoutAMeter) {
  // The monitor's verdicts over a window no meter span judged, with and without
  // a meter at all (a router with UPnP off): a housemate whose download fills the
  // queue shows only in the path's RTT there.
  struct Case {
    const char* name;
    bool meter, wan_verdict, rtt_verdict;
    bool want_monitor;
    SharedCommit want;
  };
  const Case cases[] = {
      {"no meter, RTT verdict: the only witness of others", false, false, true, true, SharedCommit::lower_bound},
      {"no meter, no verdict: nothing watched the line", false, false, false, false, SharedCommit::lower_bound},
      {"a meter without a span: its own verdict speaks", true, true, false, true, SharedCommit::lower_bound},
      {"a meter without a span: an RTT verdict alone does not", true, false, true, false, SharedCommit::pass},
  };
  for (const auto& c : cases) {
    ShareWindow w;
    w.meter = c.meter;
    w.monitor_foreign = c.wan_verdict;
    w.monitor_rtt = c.rtt_verdict;
    const LineShare s = line_share(w);
    EXPECT_EQ(s.monitor, c.want_monitor) << c.name;
    EXPECT_EQ(shared_commit(1, s, 3, 0.65 * MB, false, 0), c.want) << c.name;
  }
  // A window a span judged clean: no standing verdict overrides it.
  ShareWindow judged = window(37.5 * MB, 37.5 * MB);
  judged.monitor_rtt = true;
  EXPECT_FALSE(line_share(judged).any(0));
}

TEST(LineShare, OthersFillingTheOtherDirectionHoldOurTransferBack) {
  // As recorded on a 50/10 line: the housemate pushed the 10 Mbit/s uplink full
  // while we downloaded; our acknowledgements (1.1 Mbit/s) queued behind theirs
  // and the download read 40 Mbit/s, dp-RTT certified, clean in its own
  // direction. Over 6 s: 30 MB down of ours and the meter's, 0.8 MB up of ours,
  // 7.2 MB up by the meter.
  const ShareWindow full_up = window(30 * MB, 30 * MB, 0.8 * MB, 7.2 * MB);
  ShareWindow paced_up = window(37.5 * MB, 37.5 * MB, 0.9 * MB, 3.9 * MB);  // 4 of the 10 Mbit/s: room to spare
  ShareWindow blind_up = full_up;
  blind_up.tx_line = 0;  // no upload line known: how full it ran is unknown
  ShareWindow own_up = window(30 * MB, 30 * MB, 7.2 * MB, 7.2 * MB);  // our own upload beside it
  // The other way round, as recorded too: our upload read 8.7 Mbit/s while a
  // housemate pulled 48 Mbit/s down; the download line was known only as the
  // meter's 49 Mbit/s floor from the same reads.
  ShareWindow full_down = window(0.2 * MB, 36.75 * MB, 6.5 * MB, 6.6 * MB);
  full_down.rx_line = 49e6 / 8;
  // As recorded on the same line under a loaded machine: the housemate's
  // download ramped up behind our upload's queue and held 49 Mbit/s for the
  // last 3 s; its mean over the span (36 Mbit/s) stayed under 80 % of the line.
  // The upload read 8.18 on 10 Mbit/s and went out measured.
  ShareWindow ramped_down = window(0.2 * MB, 27 * MB, 6.1 * MB, 6.5 * MB);
  ramped_down.rx_line = 49e6 / 8;
  ramped_down.wan_rx_held = 49e6 / 8;
  ShareWindow ramped_unheld = ramped_down;
  ramped_unheld.wan_rx_held = 30e6 / 8;  // never near full: the acknowledgements passed
  struct Case {
    const char* name;
    ShareWindow w;
    int direction;
    double reading;
    bool set;
    double line;
    SharedCommit want;
  };
  const Case cases[] = {
      {"others filled the upload: the download is a lower bound", full_up, 0, 5 * MB, false, 0,
       SharedCommit::lower_bound},
      {"... and never lowers a committed download line", full_up, 0, 5 * MB, true, 6.2 * MB, SharedCommit::hold},
      {"others beside a half-empty upload: the download stands", paced_up, 0, 6.2 * MB, false, 0,
       SharedCommit::pass},
      {"no upload line to judge its fill by", blind_up, 0, 5 * MB, false, 0, SharedCommit::pass},
      {"our own upload filled it: nobody else's bytes", own_up, 0, 5 * MB, false, 0, SharedCommit::pass},
      {"others filled the download: the upload is a lower bound", full_down, 1, 8.7e6 / 8, false, 0,
       SharedCommit::lower_bound},
      {"... also when they filled it for part of the upload only", ramped_down, 1, 8.18e6 / 8, false, 0,
       SharedCommit::lower_bound},
      {"others beside a download never near full: the upload stands", ramped_unheld, 1, 8.18e6 / 8, false, 0,
       SharedCommit::pass},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shared_commit(c.direction, line_share(c.w), 3, c.reading, c.set, c.line), c.want) << c.name;
  }
  EXPECT_EQ(line_share_text(0, line_share(full_up)), "others ~8.5 Mbit/s filled the upload our acknowledgements use");
}

TEST(LineShare, ASlowReadNeverMakesOurOwnBytesOthersOrLan) {
  // Web pages over a 2 s span: 1 MB of ours between the reads' requests, and a
  // 1.5 MB burst of ours while the last read waited 240 ms for its answer, which
  // the router counted. Between requests only, the burst reads as another
  // device's 6 Mbit/s; up to the answer it is ours.
  ShareWindow w;
  w.seconds = 2;
  w.step_s = 1;
  w.own_rx = 1.0 * MB;
  w.wan_rx = 2.5 * MB;
  EXPECT_TRUE(line_share(w).foreign[0]) << "the nominal span alone";
  w.own_rx_wide = 2.5 * MB;
  w.own_rx_narrow = 1.0 * MB;
  EXPECT_FALSE(line_share(w).any(0));
  // The other way: a 0.8 MB burst of ours while the first read waited 130 ms
  // for its answer, the router's first count taken after it, so the meter's
  // bytes lack it: the narrow span leaves it out and no LAN bytes appear.
  ShareWindow lag;
  lag.seconds = 2;
  lag.step_s = 1;
  lag.own_rx = 1.0 * MB;
  lag.wan_rx = 0.2 * MB;
  EXPECT_TRUE(line_share(lag).lan_bytes[0]) << "the nominal span alone";
  lag.own_rx_narrow = 0.2 * MB;
  EXPECT_FALSE(line_share(lag).lan_bytes[0]);
  // A housemate's bytes stay others' whatever the reads' timing.
  ShareWindow mate = w;
  mate.wan_rx = 6.0 * MB;
  EXPECT_TRUE(line_share(mate).foreign[0]);
  EXPECT_NEAR(line_share(mate).others_Bps[0], (6.0 - 2.5) * MB / 2, 1);
}

TEST(LineShare, CommitRules) {
  const LineShare clean = line_share(window(37.5 * MB, 37.5 * MB));
  const LineShare mate = line_share(window(22.5 * MB, 37.5 * MB));
  const LineShare fetch = line_share(window(187.5 * MB, 37.5 * MB));
  ShareWindow copy_w = window(37.5 * MB, 37.5 * MB, 150 * MB, 0.2 * MB);  // a copy to the NAS: tx LAN bytes
  copy_w.lan_flows = 2;
  const LineShare copy = line_share(copy_w);
  ShareWindow flows_only;
  flows_only.lan_flows = 1;  // no meter
  const LineShare blind = line_share(flows_only);
  struct Case {
    const char* name;
    LineShare share;
    int direction, tier;
    double reading;
    bool set;
    double line;
    SharedCommit want;
  };
  const Case cases[] = {
      {"nothing shared", clean, 0, 3, 6 * MB, false, 0, SharedCommit::pass},
      {"housemate: a lower bound, not measured", mate, 0, 3, 3.9 * MB, false, 0, SharedCommit::lower_bound},
      {"housemate: never lowers a committed line", mate, 0, 3, 3.9 * MB, true, 6.2 * MB, SharedCommit::hold},
      {"housemate downloading says nothing about our upload", mate, 1, 3, 1.2 * MB, false, 0, SharedCommit::pass},
      {"LAN bytes in our rx counters: no value", fetch, 0, 3, 20 * MB, false, 0, SharedCommit::hold},
      {"LAN bytes hold a ballpark too", fetch, 0, 2, 20 * MB, false, 0, SharedCommit::hold},
      {"a copy to the NAS: the download's bytes all crossed the line", copy, 0, 3, 6.2 * MB, false, 0,
       SharedCommit::pass},
      {"a copy to the NAS: never lowers the download value", copy, 0, 3, 1.4 * MB, true, 6.2 * MB,
       SharedCommit::hold},
      {"a copy to the NAS: its bytes are no upload value", copy, 1, 3, 25 * MB, false, 0, SharedCommit::hold},
      {"LAN flows and no meter: a lower bound", blind, 0, 3, 6 * MB, false, 0, SharedCommit::lower_bound},
      {"LAN flows and no meter: a ballpark stays one", blind, 0, 2, 6 * MB, false, 0, SharedCommit::pass},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shared_commit(c.direction, c.share, c.tier, c.reading, c.set, c.line), c.want) << c.name;
  }
}

}  // namespace

TEST(LineShare, AnUnwatchedReadingIsALowerBoundUntilTheSameValueRepeatsOverAnHour) {
  // Behind a router with UPnP off a housemate's paced 20 Mbit/s left our
  // download 31.8 of the 50 Mbit/s, with no RTT rise while we were idle: only a
  // meter could have told. Readings at t = 0, 600, 1300 and 2400 s (bytes/s).
  const std::vector<std::pair<double, double>> seen = {
      {0, 31.8e6 / 8}, {600, 49.7e6 / 8}, {1300, 49.6e6 / 8}, {2400, 31.9e6 / 8}};
  ShareWindow w;
  w.meter = false;
  const LineShare unwatched = line_share(w);
  EXPECT_TRUE(unwatched.unwitnessed);
  EXPECT_EQ(line_share_text(0, unwatched), "no WAN meter: others on the line would go unseen");
  struct Case {
    const char* name;
    double now, reading;
    bool set;
    double line;
    int tier;
    SharedCommit want;
  };
  const double bound = 49.7e6 / 8;
  const Case cases[] = {
      {"first sight: what the line carried at least", 600, 49.7e6 / 8, false, 0, 3, SharedCommit::lower_bound},
      {"a ballpark keeps its own tier", 600, 49.7e6 / 8, false, 0, 2, SharedCommit::pass},
      {"below the bound: never lowers it", 700, 31.8e6 / 8, true, bound, 3, SharedCommit::hold},
      {"the value a third time, 40 minutes after the first: not yet", 3000, 49.5e6 / 8, true, bound, 3,
       SharedCommit::hold},
      {"the value a third time, an hour after the first: measured", 4200, 49.5e6 / 8, true, bound, 3,
       SharedCommit::pass},
      {"the housemate's share a third time over an hour: under the bound", 3600, 31.9e6 / 8, true, bound, 3,
       SharedCommit::hold},
      {"a value 6 % off the earlier ones", 4300, 52.9e6 / 8, true, bound, 3, SharedCommit::lower_bound},
  };
  for (const auto& c : cases) {
    const bool repeated = unwitnessed_repeat(seen, c.now, c.reading);
    EXPECT_EQ(shared_commit(0, unwatched, c.tier, c.reading, c.set, c.line, repeated), c.want) << c.name;
  }
  // Another device's traffic seen meanwhile: no repeat makes it the line's.
  ShareWindow verdict = w;
  verdict.monitor_rtt = true;
  EXPECT_EQ(shared_commit(0, line_share(verdict), 3, 49.5e6 / 8, false, 0, true), SharedCommit::lower_bound);
  // A window a meter span judged clean is witnessed.
  EXPECT_FALSE(line_share(window(37.5 * MB, 37.5 * MB)).unwitnessed);
}

}  // namespace lineest
