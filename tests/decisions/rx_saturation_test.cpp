/*
 * Checks the guard that can hold an rx raise when no queueing shows, and the dp-RTT certificate
 * that lets a raise through. Both work on one SaturationGuardState: rx_dprtt_certificate sets or
 * clears the certificate there, the guard reads it and counts evaluations, and the periodic log
 * lines depend on those counters. A hold comes back as a non-empty reason, while notes go to the
 * sink.
 */
#include "lineest/decisions/rx_saturation.h"

#include <gtest/gtest.h>

#include "lineest/decisions/raise_gate.h"

namespace lineest {
namespace {

constexpr double MB = 1e6;

// The rate is fixed at 10 MB/s, hence 80 Mbit/s in the notes. A call that emits nothing leaves the
// previous note in place.
std::string guard(SaturationGuardState& st, const SaturationGuardInput& in, int kind, std::string* note) {
  return rx_saturation_guard(st, kind, 10 * MB, in, [&](const std::string& t) { *note = t; });
}

TEST(RxSaturationGuard, DryRunReportsEnforcingHolds) {
  SaturationGuardState st;
  SaturationGuardInput in;
  std::string note;
  // Without enforce the returned reason stays empty, so the raise goes ahead and only the note
  // tells of the hold.
  EXPECT_EQ(guard(st, in, kRaiseKindRxOnset, &note), "");
  EXPECT_EQ(note.rfind("rx saturation guard: WOULD HOLD 80 Mbit/s", 0), 0u) << note;
  EXPECT_NE(note.find("no-fingerprint; dry-run, not enforced"), std::string::npos);
  in.enforce = true;
  in.lane_valid = true;
  in.limiter = 2;
  in.window_limit = 1;
  const std::string reason = guard(st, in, kRaiseKindRxConfident, &note);
  EXPECT_EQ(reason.rfind("rx held: no queueing fingerprint (sender-limited? see setup: saturation guard)", 0), 0u);
  EXPECT_NE(reason.find("receiver"), std::string::npos);
  EXPECT_NE(reason.find("rcvwnd"), std::string::npos);
  EXPECT_EQ(st.counters.evals, 2);
}

TEST(RxSaturationGuard, SubBucketHoldsEvenWithACertificate) {
  SaturationGuardState st;
  st.cert.certified = true;
  SaturationGuardInput in;
  in.bursts = BucketClass::all_sub;
  std::string note;
  (void)guard(st, in, kRaiseKindRxOnset, &note);
  EXPECT_NE(note.find("sub-bucket"), std::string::npos) << note;
  // Same state and certificate as before: dropping the bucket class alone turns the hold into a
  // pass.
  in.bursts = BucketClass::none;
  (void)guard(st, in, kRaiseKindRxOnset, &note);
  EXPECT_EQ(note.rfind("rx saturation guard: certified 80 Mbit/s by dp-RTT [micro/macro:", 0), 0u) << note;
}

TEST(RxSaturationGuard, OnlyRxRaisesAreAsked) {
  SaturationGuardState st;
  std::string note;
  for (int kind : {kRaiseKindEvidence, kRaiseKindTxOnset, kRaiseKindTxRaiseA, kRaiseKindTxRaiseB})
    EXPECT_EQ(guard(st, SaturationGuardInput{}, kind, &note), "");
  EXPECT_EQ(st.counters.evals, 0);
  EXPECT_TRUE(note.empty());
}

TEST(RxDpRttCertificate, TextAndStateChanges) {
  SaturationGuardState st;
  st.idle_baseline_ms = 10;
  st.idle_mad_ms = 0.1;
  PollSeries rx;
  // 1001 samples of 10000 bytes make 10,010,000 bytes over 1 s, which is the 80080k in the
  // expected note.
  for (int i = 0; i <= 1000; ++i) {
    rx.t_us.push_back(1'000'000 + i * 1000);
    rx.octets.push_back(10000);  // 10 MB/s over 1 s
  }
  DpRttCertInput in;
  in.rx = &rx;
  in.is_download = true;
  in.now_ms = 1'000'000;
  // 22.7 ms against the 10 ms baseline is a rise of 12.7 ms, printed as +12.
  for (int i = 0; i < 8; ++i) in.probes.push_back({999'500.0 + 50 * i, 22.7});
  std::vector<std::string> notes;
  const auto sink = [&](const std::string& t) { notes.push_back(t); };
  (void)rx_dprtt_certificate(st, in, sink);
  ASSERT_TRUE(st.cert.certified);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0],
            "rx dp-RTT saturation certificate: organic download is line-limited (dp-RTT +12 ms) \xE2\x80\x94 rx line "
            "floor ~80080k [rx saturation guard: queueing fingerprint PRESENT]");
  (void)rx_dprtt_certificate(st, in, sink);
  EXPECT_EQ(notes.size(), 1u) << "announced only on change";
  in.is_download = false;
  (void)rx_dprtt_certificate(st, in, sink);
  EXPECT_EQ(notes.back(), "rx dp-RTT saturation certificate: cleared");
}

TEST(RxSaturationGuard, WaveGLinesAtMostEveryFiveMinutes) {
  SaturationGuardState st;
  st.counters.evals = 1;
  EXPECT_FALSE(saturation_guard_due_lines(st, 1000, false, false).empty());
  st.counters.evals = 2;
  EXPECT_TRUE(saturation_guard_due_lines(st, 1100, false, false).empty());
  // 1300 is exactly 300 s after the lines at 1000. The empty call at 1100 must neither restart
  // that interval nor use up the new evaluation.
  EXPECT_FALSE(saturation_guard_due_lines(st, 1300, false, false).empty());
  EXPECT_TRUE(saturation_guard_due_lines(st, 1700, false, false).empty()) << "nothing new";
  EXPECT_FALSE(saturation_guard_due_lines(st, 1700, true, false).empty());
}

}  // namespace
}  // namespace lineest
