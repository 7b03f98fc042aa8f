/*
 * Checks how a link's offload facts are gathered and condensed into one line. Facts come from a
 * feature map or a query of a real link, fill one record of rows, and each part of that record has
 * a word function whose result the line joins. The event probe is a separate input, so its answer
 * survives when the link itself cannot be read.
 */
#include "lineest/netenv/nic_offloads.h"
#include "lineest/netenv/offload_evidence.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

// In these rows -1 means the value is not known. The IPv6 values default to it, and per_ip decides
// whether they take part in the word at all.
NicOffloadRow row(int en4, int op4, int fr4, int en6 = -1, int op6 = -1, int fr6 = -1, bool per_ip = true) {
  NicOffloadRow r;
  r.st = "ok";
  r.en4 = en4;
  r.op4 = op4;
  r.fr4 = fr4;
  r.en6 = en6;
  r.op6 = op6;
  r.fr6 = fr6;
  r.per_family = per_ip;
  return r;
}

TEST(NicOffloadLine, Words) {
  NicOffloads o;
  EXPECT_EQ(nic_offload_line(o), "");  // never filled
  o.rsc = row(1, 1, -1, 1, 1, -1);
  o.lso = row(1, 1, -1, 1, 1, -1);
  o.uso = row(1, 1, -1, 1, 1, -1);
  o.uro = row(0, 0, -1, -1, -1, -1, false);
  o.udp_evt = {"yes", 5, 1.0};
  o.udp_cap = {"ok", 1, 65535, 64000, 8};
  o.glob = {"ok", 1, 1, 0};
  EXPECT_EQ(nic_offload_line(o),
            "nic offload: rsc=on lso=on uso=on uro=off udpevt=yes(L5) udpcap=uro:sup/uso:63k glob=rsc:on,task:on,pcf:off");

  struct Case {
    const char* name;
    NicOffloadRow r;
    const char* want;
  };
  // The two families share one word when they agree and split when they differ. With enabled 1 and
  // operational 0 the word is inop, with the reason added only if it is known: 2 gives inop(fr2),
  // -1 gives plain inop.
  const std::vector<Case> rows = {
      {"v4 on, v6 off", row(1, 1, -1, 0, 0, -1), "v4:on,v6:off"},
      {"inoperative both", row(1, 0, 2, 1, 0, 2), "inop(fr2)"},
      {"inoperative, no reason", row(1, 0, -1, 1, 0, -1), "inop"},
      {"missing operational counts as on", row(1, -1, -1, 1, -1, -1), "on"},
      {"single-valued row never splits", row(1, 1, -1, 0, 0, -1, false), "on"},
      {"absent enable", row(-1, -1, -1, -1, -1, -1), "?"},
  };
  for (const Case& c : rows) EXPECT_EQ(offload_row_word(c.r), c.want) << c.name;
  // A row that was looked for and not found reads "none", while a row never filled reads "-".
  NicOffloadRow none;
  none.st = "no_row";
  EXPECT_EQ(offload_row_word(none), "none");
  EXPECT_EQ(offload_row_word(NicOffloadRow{}), "-");

  EXPECT_EQ(udp_cap_word({"ok", 0, -1, 0, -1}), "uro:nosup/uso:0");
  // When both sizes are unknown the uso part is left out, whereas a known 0 is printed as uso:0.
  EXPECT_EQ(udp_cap_word({"ok", -1, -1, -1, -1}), "uro:?");
  // Sizes are shown in units of 1024 bytes: 65536 / 1024 = 64.
  EXPECT_EQ(udp_cap_word({"ok", 1, 65536, -1, -1}), "uro:sup/uso:64k");
  // A status other than "ok" is printed as it stands and the numbers beside it are ignored.
  EXPECT_EQ(udp_cap_word({"unavail", 1, 1, 1, 1}), "unavail");
  EXPECT_EQ(udp_evt_word({"yes", 0, 0}), "yes(L?)");
  EXPECT_EQ(udp_evt_word({"unknown", 0, 0}), "unknown");
  EXPECT_EQ(offload_global_word({"ok", -1, 0, 1}), "rsc:?,task:off,pcf:on");
}

TEST(NicOffloads, FromEthtoolFeatures) {
  // Active rx-gro is enough for rsc=on although rx-lro is off. The two TCP segmentation features
  // supply the IPv4 and IPv6 halves of lso, which differ here and so split.
  os::NicFeatureMap f = {
      {"rx-gro", {true, true, true, false}},
      {"rx-lro", {false, false, false, true}},
      {"tx-tcp-segmentation", {true, true, true, false}},
      {"tx-tcp6-segmentation", {true, false, false, false}},
      {"tx-udp-segmentation", {true, true, false, false}},  // asked for, not running
      {"rx-udp-gro-forwarding", {true, false, false, false}},
      {"tx-generic-segmentation", {true, true, true, false}},
  };
  const NicOffloads o = nic_offloads_from_features(f, 65536, -1, 0, 1700000000.0);
  EXPECT_EQ(nic_offload_line(o),
            "nic offload: rsc=on lso=v4:on,v6:off uso=inop uro=off udpevt=unknown udpcap=uro:sup/uso:64k "
            "glob=rsc:on,task:on,pcf:?");
  EXPECT_EQ(o.t, 1700000000.0);
  EXPECT_EQ(o.udp_evt.t, 1700000000.0);

  // Without a feature map the rows are unavailable, but the probe's answer (1, level 5) still
  // gives yes(L5). The missing size leaves udpcap as "-".
  const NicOffloads failed = nic_offloads_from_features(std::nullopt, std::nullopt, 1, 5, 1.0);
  EXPECT_EQ(nic_offload_line(failed),
            "nic offload: rsc=unavail lso=unavail uso=unavail uro=unavail udpevt=yes(L5) udpcap=- glob=unavail");
}

TEST(NicOffloads, ReadsThisMachinesLinks) {
  // Loopback answers ethtool's feature query; a missing link is "unavail".
  const NicOffloads lo = query_nic_offload_wmi(1, 2.0);
  EXPECT_EQ(lo.rsc.st, "ok");
  EXPECT_EQ(lo.glob.st, "ok");
  EXPECT_EQ(lo.udp_evt.decl, "unknown");
  // The index is assumed to belong to no link. The probe returns 0, so the event is declared "no"
  // even though it also reports a level.
  const NicOffloads missing = query_nic_offload_wmi(999999, 2.0, [](int* level) {
    *level = 4;
    return 0;
  });
  EXPECT_EQ(missing.rsc.st, "unavail");
  EXPECT_EQ(missing.udp_evt.decl, "no");
  // The capture's own probe: it decodes UDP send and receive datagrams at its normal level.
  const NicOffloads captured = query_nic_offload_wmi(1, 2.0, probe_udp_datagram_events);
  EXPECT_EQ(captured.udp_evt.decl, "yes");
  EXPECT_EQ(captured.udp_evt.lvl, 4);
  // The spaces on both sides make the search match the complete field.
  EXPECT_NE(nic_offload_line(captured).find(" udpevt=yes(L4) "), std::string::npos) << nic_offload_line(captured);
  EXPECT_TRUE(os::read_gso_max_size(1).has_value());
}

}  // namespace
}  // namespace lineest
