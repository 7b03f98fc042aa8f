// The reading gate against the shapes of readings that went out wrong: each
// row is a transfer's evidence as the trace of a lab run showed it, the value
// a decision offered, and what may go out.
#include "lineest/decisions/reading_gate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace lineest {
namespace {

constexpr double kMbit = 125000.0;  // bytes/s per Mbit/s

struct GateRow {
  const char* name;
  ReadingEvidence evidence;
  Outlet outlet;
  double value_mbit;
  int tier;
  GateLine line;
  bool pass;
  double out_mbit;   // what goes out (when it passes)
  Outlet out_outlet;
  int out_tier;
  const char* why;  // a word the sentence holds ("" when it goes out as offered)
};

// An upload's evidence: what the line carried of it (its queue's drain) is certain.
ReadingEvidence transfer(double sent_mbit, double carried_mbit = 0) {
  ReadingEvidence e;
  e.origin = EvidenceOrigin::transfer;
  e.sent_Bps = sent_mbit * kMbit;
  e.carried_Bps = carried_mbit * kMbit;
  e.floor_Bps = carried_mbit * kMbit;
  return e;
}
// A download's: the second it held may hold a boost bucket's drain.
ReadingEvidence download(double received_mbit, double held_mbit) {
  ReadingEvidence e = transfer(received_mbit, held_mbit);
  e.floor_Bps = 0;
  return e;
}
// A value a run stored: the evidence it went out with, read back at start-up.
ReadingEvidence stored(double sent_mbit, double carried_mbit = 0) {
  ReadingEvidence e;
  e.origin = EvidenceOrigin::stored;
  e.sent_Bps = sent_mbit * kMbit;
  e.floor_Bps = carried_mbit * kMbit;
  return e;
}
ReadingEvidence with(ReadingEvidence e, void (*edit)(ReadingEvidence&)) {
  edit(e);
  return e;
}
GateLine line_at(double mbit, int tier) { return GateLine{true, mbit * kMbit, tier}; }

TEST(ReadingGate, ReadingsTheirOwnTransferContradictsGoOutBoundedOrNotAtAll) {
  const GateRow rows[] = {
      // 500/500, an upload right after a download: the transfer sent 497.10
      // while sending, and "tx confident: 0 Mbit/s [STEP-DOWN]" (0.19) went out
      // over a lower bound of 499.
      {"a step-down to a fifth of a percent of what the upload moved", transfer(497.10), Outlet::line, 0.19, 3,
       line_at(499, 2), false, 0, Outlet::line, 0, "moved"},
      {"zero is no reading (and no offer: nothing is said)", transfer(497.10), Outlet::line, 0.0, 3, line_at(499, 2),
       false, 0, Outlet::line, 0, ""},
      {"nor is a negative rate", transfer(497.10), Outlet::line, -1.0, 3, line_at(499, 2), false, 0, Outlet::line, 0,
       "no positive rate"},
      {"a NaN is no reading", transfer(10), Outlet::lower_bound, std::nan(""), 2, {}, false, 0, Outlet::line, 0,
       "no positive rate"},
      // The same transfer's measured value within its evidence goes out as it is.
      {"a reading within its transfer", transfer(497.10, 490), Outlet::line, 494.0, 3, line_at(499, 2), true, 494.0,
       Outlet::line, 3, ""},
      // "tx bound 564.17 -> 497.10 Mbit/s (what the transfer sent while it was sending)".
      {"a bound above what its transfer sent", transfer(497.10), Outlet::lower_bound, 564.17, 2, {}, true, 497.10,
       Outlet::lower_bound, 2, "sent"},
      // Well under what the line carried while its queue held the upload.
      {"a line value under what the transfer carried", transfer(10.2, 9.9), Outlet::line, 7.0, 3, line_at(10, 3),
       false, 0, Outlet::line, 0, "carried at least"},
      {"a line value a hair under what it carried goes out as read", transfer(10.2, 9.9), Outlet::line, 9.6, 3,
       line_at(10, 3), true, 9.6, Outlet::line, 3, ""},
      // 48/9 with a 3 MB downstream bucket at 72: the download held 51.09 for a
      // second while the bucket drained; its pick, 49.33, goes out as read.
      {"a download's held second moves no line value", download(52, 51.09), Outlet::line, 49.33, 3, {}, true, 49.33,
       Outlet::line, 3, ""},
      {"nor refutes one", download(52, 51.09), Outlet::line, 44.0, 3, {}, true, 44.0, Outlet::line, 3, ""},
      {"a bound under what it carried is raised to it", transfer(10.2, 9.9), Outlet::lower_bound, 8.43, 2, {}, true,
       9.9, Outlet::lower_bound, 2, "carried"},
      // The rest of a cut upload, read as new: "tx: >= 16 Mbit/s LOWER BOUND"
      // on a 10 Mbit/s uplink; and a silent gateway's "tx confident: 9" at 8.81.
      {"the rest of a cut upload gives no bound",
       with(transfer(16), [](ReadingEvidence& e) { e.disturbed = "it began 0.4 s after the default route came back"; }),
       Outlet::lower_bound, 16.0, 2, {}, false, 0, Outlet::line, 0, "not whole"},
      {"a stalled upload gives no line value",
       with(transfer(9.5), [](ReadingEvidence& e) { e.disturbed = "TCP timed out 5 times"; }), Outlet::line, 8.81, 3,
       {}, false, 0, Outlet::line, 0, "not whole"},
      {"nor a latest",
       with(transfer(9.5), [](ReadingEvidence& e) { e.disturbed = "the link went down"; }), Outlet::latest, 8.19, 0,
       {}, false, 0, Outlet::line, 0, "not whole"},
      // A housemate pulling 40 % of the download beside our upload on 36/7:
      // "committed measured at 6.60" goes out as a bound of what the router
      // counted, ours and theirs.
      {"beside others a measurement goes out as the router's count",
       with(transfer(6.7), [](ReadingEvidence& e) {
         e.shared = true;
         e.counted_Bps = 6.98 * kMbit;
       }),
       Outlet::line, 6.60, 3, {}, true, 6.98, Outlet::lower_bound, 2, "others"},
      {"beside others a bound is at least the router's count",
       with(transfer(6.7), [](ReadingEvidence& e) {
         e.shared = true;
         e.counted_Bps = 6.98 * kMbit;
       }),
       Outlet::lower_bound, 6.6, 2, {}, true, 6.98, Outlet::lower_bound, 2, "router counted"},
      // A download beside a copy from a NAS numbered from a public range: the
      // NIC moved 250 Mbit/s, the router counted 49.9 crossing the 50 Mbit/s line.
      {"beside others a reading is no more than the router counted crossing the line",
       with(download(250.3, 250.3), [](ReadingEvidence& e) {
         e.shared = true;
         e.counted_Bps = 49.9 * kMbit;
       }),
       Outlet::latest, 295.8, 0, {}, true, 49.9, Outlet::latest, 0, "counted only"},
      {"nor a line it goes out as a bound of",
       with(download(250.3, 250.3), [](ReadingEvidence& e) {
         e.shared = true;
         e.counted_Bps = 49.9 * kMbit;
       }),
       Outlet::line, 250.3, 3, {}, true, 49.9, Outlet::lower_bound, 2, "others"},
      // An upload's reading the sent cap would take under the measured line
      // re-confirms nothing and steps nothing down.
      {"a line reading the sent cap would take under the measured line",
       transfer(44.72), Outlet::line, 54.61, 3, line_at(55, 3), false, 0, Outlet::line, 0, "under the measured line"},
      // Pages on 55/11: a download's busy mean of 44.72 sits under the 54.61
      // its windows read; it bounds a bound, not the reading.
      {"a download's mean while busy caps no reading",
       with(download(44.72, 0), [](ReadingEvidence& e) { e.sent_is_mean = true; }), Outlet::line, 54.61, 3,
       line_at(55, 3), true, 54.61, Outlet::line, 3, ""},
      {"nor its latest",
       with(download(44.72, 0), [](ReadingEvidence& e) { e.sent_is_mean = true; }), Outlet::latest, 54.68, 0, {}, true,
       54.68, Outlet::latest, 0, ""},
      {"but it caps a bound",
       with(download(40, 0), [](ReadingEvidence& e) { e.sent_is_mean = true; }), Outlet::lower_bound, 120, 2, {}, true,
       40, Outlet::lower_bound, 2, "what its transfer sent"},
      {"beside others nothing lowers the line",
       with(transfer(6.7), [](ReadingEvidence& e) { e.shared = true; }), Outlet::follow, 6.6, 0, line_at(7, 3), false,
       0, Outlet::line, 0, "others"},
      // A boost read as the download line: the saturation guard would hold it.
      {"a value a guard would hold goes out as a bound",
       with(transfer(60), [](ReadingEvidence& e) { e.guard = "the rx saturation guard would hold it"; }), Outlet::line,
       53.0, 3, {}, true, 53.0, Outlet::lower_bound, 2, "guard"},
      {"one a guard finds no longer than a bucket does not go out as the line",
       with(transfer(60), [](ReadingEvidence& e) {
         e.guard = "the rx saturation guard would hold it (sub-bucket)";
         e.guard_bucket = true;
       }),
       Outlet::line, 53.0, 3, {}, false, 0, Outlet::line, 0, "bucket"},
      // A transfer nothing shows the line held may raise, never lower.
      {"a sender-paced reading never lowers the line",
       with(transfer(4), [](ReadingEvidence& e) { e.paced = true; }), Outlet::line, 3.9, 3, line_at(8, 3), false, 0,
       Outlet::line, 0, "pace"},
      {"nor follows it down", with(transfer(4), [](ReadingEvidence& e) { e.paced = true; }), Outlet::follow, 3.9, 0,
       line_at(8, 3), false, 0, Outlet::line, 0, "pace"},
      {"a sender-paced reading above the line still goes out",
       with(transfer(9), [](ReadingEvidence& e) { e.paced = true; }), Outlet::line, 8.9, 3, line_at(8, 3), true, 8.9,
       Outlet::line, 3, ""},
      // What the transfer said of itself as a whole: ">= 494" then a commit far under it.
      {"a value under the bound its transfer stated", with(transfer(0), [](ReadingEvidence& e) {
         e.floor_Bps = 494 * kMbit;
       }),
       Outlet::line, 345.0, 3, line_at(494, 2), false, 0, Outlet::line, 0, "at least 494"},
      // Stored high-water marks come back as stored lines do. "Ever seen ↑ 100
      // Mbit/s" on a 10 Mbit/s line from a mark written before marks carried
      // their evidence: neither shown nor seeded.
      {"a stored mark without its evidence is not used",
       with(stored(0), [](ReadingEvidence& e) { e.stamped = false; }), Outlet::mark, 100.0, 0, {}, false, 0,
       Outlet::line, 0, "stored before"},
      {"a stored mark above what its transfer had sent comes back at it", stored(10.2, 9.9), Outlet::mark, 100.0, 0,
       {}, true, 10.2, Outlet::mark, 0, "had sent"},
      {"a stored mark far under what its transfer carried is refused", stored(10.2, 9.9), Outlet::mark, 2.0, 0, {},
       false, 0, Outlet::line, 0, "carried at least"},
      {"a stored mark within its evidence comes back as it was", stored(10.2, 9.9), Outlet::mark, 10.0, 0, {}, true,
       10.0, Outlet::mark, 0, ""},
      // A stored download line went out as a line: its mean while busy caps
      // it no more at start-up than when it was read.
      {"a stored download line is not capped at its mean while busy",
       with(stored(44.72), [](ReadingEvidence& e) { e.sent_is_mean = true; }), Outlet::restore, 54.61, 3, {}, true,
       54.61, Outlet::restore, 3, ""},
      {"a download's mark read now is a bound of it: capped at its mean",
       with(download(44.72, 0), [](ReadingEvidence& e) { e.sent_is_mean = true; }), Outlet::mark, 54.61, 0, {}, true,
       44.72, Outlet::mark, 0, "what its transfer sent"},
      // A burst of our own carries its own checks: only the number matters here.
      {"a probe's value goes out as offered", ReadingEvidence{}, Outlet::line, 8.01, 3, {}, true, 8.01, Outlet::line,
       3, ""},
  };
  for (const GateRow& r : rows) {
    const ReadingVerdict v = gate_reading(r.evidence, r.outlet, r.value_mbit * kMbit, r.tier, r.line);
    EXPECT_EQ(v.pass, r.pass) << r.name << ": " << v.why;
    const std::string text = gate_text(1, r.outlet, r.value_mbit * kMbit, v);
    if (std::string(r.why).empty()) {
      EXPECT_TRUE(text.empty()) << r.name << ": " << text;
    } else {
      EXPECT_NE(text.find(r.why), std::string::npos) << r.name << ": " << text;
      EXPECT_EQ(text.rfind("tx gate: ", 0), 0u) << r.name << ": " << text;
    }
    if (!r.pass || !v.pass) continue;
    EXPECT_NEAR(v.value_Bps / kMbit, r.out_mbit, 1e-6) << r.name;
    EXPECT_EQ(v.outlet, r.out_outlet) << r.name;
    EXPECT_EQ(v.tier, r.out_tier) << r.name;
  }
}

TEST(ReadingGate, AStoredLineIsTrustedOnlyWithTheEvidenceItWentOutWith) {
  ReadingEvidence old_record;
  old_record.origin = EvidenceOrigin::stored;
  old_record.stamped = false;
  // "tx restored line 0 Mbit/s (0d ago measured)": written before values carried evidence.
  EXPECT_FALSE(gate_reading(old_record, Outlet::restore, 0.19 * kMbit, 3, {}).pass);
  ReadingEvidence stamped;
  stamped.origin = EvidenceOrigin::stored;
  stamped.sent_Bps = 497.1 * kMbit;
  stamped.floor_Bps = 490 * kMbit;
  EXPECT_TRUE(gate_reading(stamped, Outlet::restore, 494 * kMbit, 3, {}).pass);
  // A hand-edited value far under what its transfer carried is refused.
  EXPECT_FALSE(gate_reading(stamped, Outlet::restore, 0.19 * kMbit, 3, {}).pass);
  // A value stored beside others comes back as the bound it was.
  stamped.shared = true;
  const ReadingVerdict shared = gate_reading(stamped, Outlet::restore, 494 * kMbit, 3, {});
  EXPECT_TRUE(shared.pass);
  EXPECT_EQ(shared.tier, 2);
}

}  // namespace
}  // namespace lineest
