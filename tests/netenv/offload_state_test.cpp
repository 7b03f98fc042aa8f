// The link's offload state: built from its feature bits, merged so that what
// was learnt survives a read that knows less, and its one-line summary.
#include "lineest/netenv/offload_state.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

os::NicFeatureMap features(bool gro, bool gro_hw, bool lro, bool udp_gro) {
  os::NicFeatureMap f;
  f["rx-gro"].active = gro;
  f["rx-gro-hw"].active = gro_hw;
  f["rx-lro"].active = lro;
  f["rx-udp-gro-forwarding"].active = udp_gro;
  return f;
}

TEST(OffloadState, BuiltFromFeatureBitsAndNotifications) {
  OffloadSources in;
  in.features = features(true, false, true, false);
  in.monitor_open = true;
  in.feature_reads = 1;
  in.ifindex = 12;
  const OffloadState s = offload_state_from_sources(in, 100);
  EXPECT_EQ(etw_offload_state_line(s),
            "etw offload state: core=available iface=available modern=available kw=on glob=rsc:-,uro:-,uso:- "
            "rsc4=sw:1/hw:1 rsc6=sw:1/hw:1 uro=sw:0/hw:- ind=- chg=- if=12 undec=-");

  // Unreadable features and no monitor: every source "cannot", nothing else known.
  const OffloadState none = offload_state_from_sources(OffloadSources{}, 100);
  EXPECT_EQ(etw_offload_state_line(none),
            "etw offload state: core=cannot iface=cannot modern=cannot kw=off glob=rsc:-,uro:-,uso:- "
            "rsc4=sw:-/hw:- rsc6=sw:-/hw:- uro=sw:-/hw:- ind=- chg=- if=- undec=-");
  EXPECT_TRUE(etw_offload_state_line(OffloadState{}).empty());
}

TEST(OffloadState, MergeKeepsWhatWasLearnt) {
  OffloadState stored;
  stored.core = "available";
  stored.core_lvl = 4;
  stored.sw_rsc4 = 1;
  stored.ever_chg = true;
  OffloadState fresh;
  fresh.core = "unknown";
  fresh.iface = "available";
  OffloadState m = merge_etw_offload_state(stored, fresh);
  EXPECT_EQ(m.core, "available");
  EXPECT_EQ(m.core_lvl, 4);
  EXPECT_EQ(m.sw_rsc4, 1);
  EXPECT_TRUE(m.ever_chg);
  fresh.core = "cannot";
  fresh.sw_rsc4 = 0;
  m = merge_etw_offload_state(stored, fresh);
  EXPECT_EQ(m.core, "cannot");
  EXPECT_EQ(m.sw_rsc4, 0);
  // A record without any word leaves the stored one as it is.
  EXPECT_EQ(merge_etw_offload_state(stored, OffloadState{}).core_lvl, 4);
  // Counts and times alone never change the line.
  OffloadState later = m;
  later.n1627 = 9;
  later.t = 5;
  EXPECT_EQ(etw_offload_state_line(later), etw_offload_state_line(m));
}

}  // namespace
}  // namespace lineest
