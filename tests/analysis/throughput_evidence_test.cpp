// Throughput evidence: window candidates from the counter stream, table and list
// dominance, the harvest with its watermark and certifier, and the JSON forms.
#include "lineest/analysis/throughput_evidence.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

// Follows throughput evidence from raw counter readings to stored JSON. ThroughputWindows turns
// cumulative byte counts into candidates, kept in one table per direction and window length.
// harvest_evidence then moves finished candidates through a certifier into the lists of a
// SeatEvidence, which is what gets written and read back. Index 0 is rx and 1 is tx throughout.
// Tables and lists share one rule: among overlapping spans the stronger rate stays. Times are
// microseconds in the tables and seconds in the lists.
constexpr std::int64_t kMs = 1000;
constexpr std::int64_t kS = 1'000'000;

TEST(ThroughputWindows, AppendsOneSampleEvery250msAndBuildsTheOneSecondWindow) {
  // A reading counts only once 250 ms have passed since the last appended one, so 100 ms readings
  // land at multiples of 300 ms. At 900 ms the oldest sample is still too young for a 1 s window;
  // at 1200 ms the span holds 1'200'000 bytes over 1.2 s.
  ThroughputWindows w;
  // 100 ms readings at 1 MB/s rx: only every third is appended (0, 300, 600 ... ms).
  for (int i = 0; i <= 12; ++i) w.add_sample(i * 100 * kMs, static_cast<std::uint64_t>(i) * 100'000, 0);
  std::vector<std::int64_t> times;
  for (const auto& s : w.history()) times.push_back(s.t_us / kMs);
  EXPECT_EQ(times, (std::vector<std::int64_t>{0, 300, 600, 900, 1200}));
  const auto& one = w.table(0, 0);
  ASSERT_EQ(one.size(), 1u) << "1.2 s back to 0 s; the 0.9 s sample is younger than 1 s";
  EXPECT_EQ(one[0].t0_us, 0);
  EXPECT_EQ(one[0].t1_us, 1200 * kMs);
  EXPECT_DOUBLE_EQ(one[0].rate, 1'000'000);
  EXPECT_TRUE(w.table(1, 0).empty()) << "no tx bytes, no tx candidate";
}

TEST(ThroughputWindows, ReferenceTimeBridgesAGap) {
  struct Row {
    const char* why;
    std::int64_t second_at_ms;
    std::int64_t ref_ms;
    std::size_t history;
    std::size_t one_s_candidates;
  };
  // Counted from the reference at 0.4 s, the gaps are 1.4 s and 1.7 s, and the history survives
  // both. Without a reference the gap is the full 1.8 s. The second row shows that keeping the
  // history and forming a window are separate limits.
  const Row rows[] = {
      {"1.8 s later, reference at 0.4 s: kept, window of age 1.8 s", 1800, 400, 2, 1},
      {"2.1 s later: kept, but too old for the 1 s window", 2100, 400, 2, 0},
      {"1.8 s later without reference: the history restarts", 1800, -1, 1, 0},
  };
  for (const auto& r : rows) {
    ThroughputWindows w;
    w.add_sample(0, 0, 0);
    // The -1 that stands for no reference is passed unscaled; only real times are converted to
    // microseconds.
    w.add_sample(r.second_at_ms * kMs, 5'000'000, 0, r.ref_ms < 0 ? -1 : r.ref_ms * kMs);
    EXPECT_EQ(w.history().size(), r.history) << r.why;
    EXPECT_EQ(w.table(0, 0).size(), r.one_s_candidates) << r.why;
  }
}

TEST(ThroughputWindows, CounterGoingBackRestartsTheHistory) {
  ThroughputWindows w;
  for (int i = 0; i <= 4; ++i) w.add_sample(i * 250 * kMs, 1000 + static_cast<std::uint64_t>(i) * 250, 0);
  ASSERT_EQ(w.table(0, 0).size(), 1u);
  // The last count was 2000, so 500 is a decrease. This reading becomes the first sample of the
  // new history, while the candidate already in the table stays.
  w.add_sample(1250 * kMs, 500, 0);  // rx went down: a reset, never traffic
  ASSERT_EQ(w.history().size(), 1u);
  for (int i = 1; i <= 4; ++i) w.add_sample((1250 + i * 250) * kMs, 500 + static_cast<std::uint64_t>(i) * 100, 0);
  const auto& t = w.table(0, 0);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1].t0_us, 1250 * kMs) << "no window spans the decrease";
  // From 1250 ms to 2250 ms the counter goes from 500 to 900. This weaker window is kept beside
  // the first because the two do not overlap.
  EXPECT_EQ(t[1].bytes, 400u);
}

TEST(ThroughputWindows, TableDominance) {
  ThroughputWindows w;
  auto cand = [](std::int64_t t0, std::int64_t t1, double rate) {
    EvidenceCandidate c;
    c.t0_us = t0;
    c.t1_us = t1;
    c.rate = rate;
    return c;
  };
  w.insert_candidate(cand(0, 10, 100));
  w.insert_candidate(cand(5, 15, 90));  // overlaps a stronger one: dropped
  EXPECT_EQ(w.table(0, 0).size(), 1u);
  w.insert_candidate(cand(20, 30, 50));
  w.insert_candidate(cand(25, 35, 60));  // overlaps only the weaker one: replaces it
  ASSERT_EQ(w.table(0, 0).size(), 2u);
  EXPECT_EQ(w.table(0, 0)[1].rate, 60);
  // The span 8 to 28 touches both 0 to 10 and 25 to 35. A newcomer must beat every entry it
  // overlaps, here 100 and 60, and then replaces them all.
  w.insert_candidate(cand(8, 28, 200));  // overlaps both, stronger than both
  ASSERT_EQ(w.table(0, 0).size(), 1u);
  EXPECT_EQ(w.table(0, 0)[0].rate, 200);

  ThroughputWindows nine;
  // The spans are 5 long and start 10 apart, so none overlap and only the limit of eight can
  // remove one. The rate 30 occurs twice, at t0 10 and t0 30, to show which of two equal weakest
  // entries is evicted.
  const double rates[] = {50, 30, 70, 30, 90, 80, 60, 40, 55};
  for (int i = 0; i < 9; ++i) nine.insert_candidate(cand(i * 10, i * 10 + 5, rates[i]));
  ASSERT_EQ(nine.table(0, 0).size(), 8u);
  for (const auto& c : nine.table(0, 0)) EXPECT_FALSE(c.rate == 30 && c.t0_us == 10) << "the first weakest goes";
}

EvidenceCandidate candidate(int dir, std::int64_t t0, std::int64_t t1, double rate) {
  EvidenceCandidate c;
  c.dir = dir;
  c.t0_us = t0;
  c.t1_us = t1;
  c.rate = rate;
  // The span is in microseconds, hence the division: 5e6 B/s from 10 s to 11 s gives 5'000'000
  // bytes.
  c.bytes = static_cast<std::uint64_t>(rate * static_cast<double>(t1 - t0) / 1e6);
  return c;
}

TEST(HarvestEvidence, WatermarkCertifierAndCut) {
  ThroughputWindows w;
  w.reset();
  w.insert_candidate(candidate(0, 10 * kS, 11 * kS, 5e6));
  w.insert_candidate(candidate(0, 20 * kS, 21 * kS, 6e6));
  w.insert_candidate(candidate(0, 30 * kS, 31 * kS, 7e6));
  w.insert_candidate(candidate(0, 50 * kS, 51 * kS, 8e6));  // ends after the cut: stays
  w.raise_watermark(0, 10 * kS);                             // equal to the first t0: held
  SeatEvidence ev;
  HarvestResult r;
  int asked = 0;
  const EvidenceCertifier cert = [&](const EvidenceCandidate& c) -> std::optional<EvidenceCert> {
    ++asked;
    if (c.rate == 6e6) return std::nullopt;  // refused
    EvidenceCert k;
    k.src = "counters";
    return k;
  };
  // Of the three candidates that end before the 40 s cut, one is held by the watermark, one is
  // refused by the certifier and one is stored. All three leave the table, so a later harvest
  // cannot count them again.
  harvest_evidence(w, r, 40 * kS, 60 * kS, 1'000'060.0, ev, cert);
  EXPECT_EQ(r.considered, 3);
  EXPECT_EQ(r.stored, 1);
  EXPECT_EQ(r.held, 2);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(asked, 2) << "the certifier is not asked below the watermark";
  EXPECT_EQ(ev.held[0], 2u);
  ASSERT_EQ(ev.lists[0][0].size(), 1u);
  // The end time is mapped to the wall clock by its age: 60 s minus 31 s is 29 s, and 1'000'060
  // minus 29 is 1'000'031.
  EXPECT_DOUBLE_EQ(ev.lists[0][0][0].t, 1'000'031.0);
  EXPECT_DOUBLE_EQ(ev.lists[0][0][0].span_s, 1.0);
  EXPECT_EQ(w.table(0, 0).size(), 1u);
}

EvidenceEntry entry(double bps, double t, double span = 1.0) {
  EvidenceEntry e;
  e.bps = bps;
  e.t = t;
  e.span_s = span;
  return e;
}

TEST(HarvestEvidence, FullListRefusesAWeakerCandidateWithoutCounting) {
  SeatEvidence ev;
  // Five entries of 1 s, 10 s apart, fill the list without any overlap. The certifier below
  // accepts everything, so only the full list can turn the 1e6 candidate away.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(insert_dominant_evidence(ev.lists[0][0], entry(10e6 + i, 100 + 10 * i), 5));
  ThroughputWindows w;
  w.insert_candidate(candidate(0, 500 * kS, 501 * kS, 1e6));
  HarvestResult r;
  harvest_evidence(w, r, 1000 * kS, 1000 * kS, 1000.0, ev,
                   [](const EvidenceCandidate&) { return std::optional<EvidenceCert>(EvidenceCert{}); });
  EXPECT_EQ(r.considered, 1);
  EXPECT_EQ(r.stored + r.held, 0);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(ev.held[0], 0u);
}

TEST(EvidenceList, DominanceAndOrder) {
  EvidenceList l;
  EXPECT_TRUE(insert_dominant_evidence(l, entry(5, 10), 5));
  // An entry covers the span_s seconds up to t, so these two cover 9 to 10 and 9.5 to 10.5.
  EXPECT_FALSE(insert_dominant_evidence(l, entry(5, 10.5), 5)) << "an equal overlapping entry dominates";
  EXPECT_TRUE(insert_dominant_evidence(l, entry(7, 10.5), 5)) << "a stronger overlapping one replaces it";
  EXPECT_TRUE(insert_dominant_evidence(l, entry(9, 20), 5));
  ASSERT_EQ(l.size(), 2u);
  // The list is ordered by falling rate, not by time: 9 at t 20 comes before 7 at t 10.5.
  EXPECT_EQ(l[0].bps, 9);
  // The list has room and nothing overlaps here, so it is the zero rate itself that is refused.
  EXPECT_FALSE(insert_dominant_evidence(l, entry(0, 40), 5));
  EXPECT_FALSE(insert_dominant_evidence(l, entry(3, 40), 0));
}

TEST(EvidenceJson, CertificateKeys) {
  EvidenceCert c;
  c.src = "etw";
  c.bl_arm = 3;
  c.rtt_n = 4;
  c.busy = 1;
  c.max_ms = 41.5;
  // The dumped text is compared whole, so key order and number format matter too. An unset bl
  // leaves its key out, bl_arm does not appear even though it is 3, and without a baseline rtt has
  // neither base_ms nor infl_ms.
  EXPECT_EQ(evidence_cert_to_json(c).dump(),
            R"({"lan_veto":false,"n_lan":0,"src":"etw","rtt":{"n":4,"busy":1,"max_ms":41.5},"wifi":false,"lag_s":0.0})");
  c.bl = "clean";
  c.base_ms = 12.0;
  c.rtt_n = 6;
  c.busy = 2;
  c.wifi = true;
  c.lag_s = 3.2;
  c.bl_arm = 0;
  // infl_ms is derived on writing as max_ms minus base_ms, here 41.5 - 12.0 = 29.5.
  EXPECT_EQ(evidence_cert_to_json(c).dump(),
            R"({"lan_veto":false,"n_lan":0,"src":"etw","bl":"clean","rtt":{"n":6,"busy":2,"max_ms":41.5,"base_ms":12.0,"infl_ms":29.5},"wifi":true,"lag_s":3.2})");
  c.wan = true;
  c.wan_rx = 123;
  c.wan_tx = 45;
  c.bl_arm = 2;
  EXPECT_EQ(evidence_cert_from_json(evidence_cert_to_json(c)), c);
}

TEST(EvidenceJson, RoundTripAndRepairOnReading) {
  SeatEvidence ev;
  EvidenceEntry a = entry(12.5e6, 1'700'000'000.5, 1.0);
  a.bytes = 12'500'000;
  a.other = 300'000;
  a.cert.src = "counters";
  ev.lists[0][0].push_back(a);
  ev.lists[1][2].push_back(entry(3e6, 1'700'000'100.0, 20.0));
  ev.held = {4, 1};
  const auto j = evidence_to_json(ev);
  // Parsing the dump gives a plain nlohmann::json, which sorts its keys, so reading must not rely
  // on the order of writing.
  EXPECT_EQ(evidence_from_json(nlohmann::json::parse(j.dump())), ev);
  EXPECT_TRUE(ev.any());
  // All three window lengths are written for rx, although only one of them has an entry.
  EXPECT_EQ(j["rx"].size(), 3u);
  // The 5 equals the held counts 4 + 1; only two entries are listed.
  EXPECT_EQ(evidence_snapshot_json(ev)["n"], 5);

  auto broken = nlohmann::json::parse(j.dump());
  broken["rx"]["1"].push_back({{"bps", 0}, {"t", 5.0}, {"span_s", 1.0}});               // dropped
  broken["rx"]["1"].push_back({{"bps", 1e6}, {"t", 1'700'000'000.2}, {"span_s", 1.0}});  // overlaps a stronger one
  // A value of the wrong type in one list must not cost the entries of the others.
  broken["rx"]["5"] = "nonsense";
  // The count is unsigned in memory, so a negative number is read as 0 instead of wrapping to a
  // huge one.
  broken["held"]["rx"] = -3;
  const SeatEvidence back = evidence_from_json(broken);
  EXPECT_EQ(back.lists[0][0].size(), 1u);
  EXPECT_EQ(back.held[0], 0u);
  // A root that is not an object gives empty evidence.
  EXPECT_FALSE(evidence_from_json(nlohmann::json("x")).any());

  SeatEvidence cleared = ev;
  cleared.clear_direction(0);
  EXPECT_TRUE(cleared.lists[0][0].empty());
  EXPECT_EQ(cleared.held[0], 0u);
  EXPECT_EQ(cleared.held[1], 1u);
  cleared.clear_direction(1);
  EXPECT_FALSE(cleared.any());
}

}  // namespace
}  // namespace lineest
