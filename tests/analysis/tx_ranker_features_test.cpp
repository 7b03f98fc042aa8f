// tx ranker features: which half-second bins carry upload data and which rx
// samples clock it, the byte path of a stalled packet counter, lag windows that
// never span a pause, and the 11-value row of a steady upload (derived below).
#include "lineest/analysis/tx_ranker_features.h"

#include "lineest/analysis/paced_poll.h"
#include "tests/support/poll_series.h"

#include <gtest/gtest.h>

#include <cmath>

namespace lineest {
namespace {

using testing_support::steady_polls;

double f(double v) { return static_cast<double>(static_cast<float>(v)); }
double lg(double v) { return std::log10(std::max(1e-12, v)); }

// A steady 1 s upload: a 1500-byte packet every 1 ms (1.5e6 B/s) out, a 66-byte
// ACK every 2 ms back. Two 0.5 s bins, both data bins, both accepted:
//   500 ACKs, 3000 tx bytes per ACK; every lag-l rate is
//   l x 3000 x 1e6 / (l x 2000 us) = 1.5e6 B/s
//   -> one candidate, mass 1, at the centre of its bin: G = 10^6.17
struct Upload {
  PollSeries rx = steady_polls(500, 2000, 66, 1);
  PollSeries tx = steady_polls(1000, 1000, 1500, 1);
};

TEST(TxAckSeries, SteadyUploadStats) {
  const Upload u;
  TxRankerStats st;
  const AckSeries a = tx_ack_series(u.rx, u.tx, &st);
  ASSERT_TRUE(a.valid);
  EXPECT_EQ(a.times.size(), 500u);
  EXPECT_DOUBLE_EQ(a.bytes_per_unit, 3000);
  EXPECT_EQ(a.units_per_ack, 1.0);
  EXPECT_EQ(st.rx_samples, 500u);
  EXPECT_EQ(st.tx_samples, 1000u);
  EXPECT_EQ(st.bins, 2u);
  EXPECT_EQ(st.data_bins, 2);
  EXPECT_EQ(st.accepted_bins, 2);
  EXPECT_EQ(st.acks, 500);
  EXPECT_DOUBLE_EQ(st.rx_bytes_per_packet, 66);
  EXPECT_DOUBLE_EQ(st.tx_bytes_per_packet, 1500);
  EXPECT_DOUBLE_EQ(st.min_tx_bytes_per_packet, 1500);
  EXPECT_DOUBLE_EQ(st.max_tx_bytes_per_packet, 1500);
  EXPECT_EQ(st.sane, 1);
  EXPECT_EQ(st.byte_path, 0);
  EXPECT_TRUE(tx_ack_series(u.rx, u.tx, nullptr).valid) << "stats are optional";
}

// One bin: 10 tx samples of 2500 bytes / 2 packets (25000 bytes, 1250 B/packet)
// and 10 rx samples of 4 ACKs of 66 bytes (40 ACKs), each side 1 ms apart.
TEST(TxAckSeries, DataBinsAndAcceptedBins) {
  struct Row {
    const char* why;
    void (*edit)(PollSeries& rx, PollSeries& tx);
    bool valid;
    std::int32_t data_bins, accepted_bins;
    std::int64_t acks;
    std::uint8_t sane;
  };
  const Row rows[] = {
      {"base: 25000 bytes, 40 ACKs", [](PollSeries&, PollSeries&) {}, true, 1, 1, 40, 1},
      {"24999 tx bytes carry no data", [](PollSeries&, PollSeries& tx) { tx.octets[0] = 2499; }, false, 0, 0, 0, 1},
      {"799 B tx packets carry no data",
       [](PollSeries&, PollSeries& tx) {
         for (auto& o : tx.octets) o = 7990;
         for (auto& p : tx.pkts) p = 10;
       },
       false, 0, 0, 0, 1},
      {"800 B tx packets do",
       [](PollSeries&, PollSeries& tx) {
         for (auto& o : tx.octets) o = 8000;
         for (auto& p : tx.pkts) p = 10;
       },
       true, 1, 1, 40, 1},
      {"4 ACKs in the bin",
       [](PollSeries& rx, PollSeries&) {
         for (std::size_t i = 0; i < rx.size(); ++i) {
           rx.pkts[i] = i < 4 ? 1 : 0;
           rx.octets[i] = i < 4 ? 66 : 1;
         }
       },
       false, 1, 0, 0, 1},
      {"151 B mean rx packet",
       [](PollSeries& rx, PollSeries&) {
         for (auto& o : rx.octets) o = 604;
       },
       false, 1, 0, 0, 1},
      {"ACK total 39", [](PollSeries& rx, PollSeries&) { rx.pkts.back() = 3, rx.octets.back() = 198; }, false, 1, 1, 39,
       1},
      {"a 1000001 B tx packet clears sane",
       [](PollSeries&, PollSeries& tx) {
         for (auto& o : tx.octets) o = 1000001;
         for (auto& p : tx.pkts) p = 1;
       },
       true, 1, 1, 40, 0},
  };
  for (const auto& r : rows) {
    PollSeries rx = steady_polls(10, 1000, 264, 4, 500);
    PollSeries tx = steady_polls(10, 1000, 2500, 2);
    r.edit(rx, tx);
    TxRankerStats st;
    const AckSeries a = tx_ack_series(rx, tx, &st);
    EXPECT_EQ(a.valid, r.valid) << r.why;
    EXPECT_EQ(st.data_bins, r.data_bins) << r.why;
    EXPECT_EQ(st.accepted_bins, r.accepted_bins) << r.why;
    EXPECT_EQ(st.acks, r.acks) << r.why;
    EXPECT_EQ(st.sane, r.sane) << r.why;
    EXPECT_EQ(st.bins, 1u) << r.why;
  }
}

TEST(TxAckSeries, TooFewSamplesFillOnlyTheCounts) {
  for (std::size_t nrx : {9u, 10u}) {
    const std::size_t ntx = nrx == 9 ? 10 : 9;
    TxRankerStats st;
    EXPECT_FALSE(tx_ack_series(steady_polls(nrx, 1000, 264, 4), steady_polls(ntx, 1000, 2500, 2), &st).valid);
    EXPECT_EQ(st.rx_samples, nrx);
    EXPECT_EQ(st.tx_samples, ntx);
    EXPECT_EQ(st.bins, 0u);
    EXPECT_EQ(st.data_bins, 0);
    EXPECT_EQ(st.sane, 1);
  }
}

TEST(TxAckSeries, BytePathWhenAPacketCounterStalls) {
  // 700 tx samples without packets carry 1050000 octets: the tx packet counter
  // stalled. ACKs are counted from rx octets at the mean ACK size of the data
  // bins (66 B): 33000 / 66 = 500 ACKs, tx bytes per ACK octet 1.5e6 / 33000.
  Upload u;
  for (std::size_t i = 0; i < 700; ++i) u.tx.pkts[i] = 0;
  TxRankerStats st;
  const AckSeries a = tx_ack_series(u.rx, u.tx, &st);
  ASSERT_TRUE(a.valid);
  EXPECT_EQ(st.byte_path, 1);
  EXPECT_EQ(st.sane, 0);
  EXPECT_EQ(st.acks, 500);
  EXPECT_EQ(st.data_bins, 2);
  EXPECT_EQ(st.accepted_bins, 2);
  EXPECT_DOUBLE_EQ(st.rx_bytes_per_packet, 66);
  EXPECT_DOUBLE_EQ(st.tx_bytes_per_packet, 1.5e6 / 300);
  EXPECT_DOUBLE_EQ(a.units_per_ack, 66);
  EXPECT_EQ(a.values.front(), 66) << "values are rx octets";

  // The same upload read either way gives the same candidate row.
  const Upload plain;
  const RankerRows by_packets = tx_ranker_features(plain.rx, plain.tx, 20000, 2e6, nullptr);
  const RankerRows by_bytes = tx_ranker_features(u.rx, u.tx, 20000, 2e6, nullptr);
  ASSERT_TRUE(by_bytes.valid);
  EXPECT_EQ(by_bytes.rates, by_packets.rates);
  for (std::size_t k = 0; k < kTxFeatureCount; ++k)
    EXPECT_NEAR(by_bytes.rows[k], by_packets.rows[k], 1e-6) << "feature " << k;

  // Refusals of the byte path (the first 700 tx samples still without packets).
  struct Row {
    const char* why;
    std::int64_t ack_octets;
    std::int64_t tx_pkts_after;  // packets of each of the last 300 tx samples
  };
  const Row refusals[] = {
      {"mean ACK above 150 B", 151, 1},
      {"mean tx packet below 800 B", 66, 10},  // 1.5e6 B over 3000 packets = 500 B
      {"ACKs without octets", 0, 1},           // no mean ACK size to count by
  };
  for (const auto& r : refusals) {
    Upload v;
    for (auto& o : v.rx.octets) o = r.ack_octets;
    for (std::size_t i = 0; i < v.tx.size(); ++i) v.tx.pkts[i] = i < 700 ? 0 : r.tx_pkts_after;
    TxRankerStats s2;
    EXPECT_FALSE(tx_ack_series(v.rx, v.tx, &s2).valid) << r.why;
    EXPECT_EQ(s2.byte_path, 1) << r.why;
  }
}

TEST(TxFeatures, RowOfASteadyUpload) {
  const Upload u;
  TxRankerStats st;
  const RankerRows rows = tx_ranker_features(u.rx, u.tx, 20000, 2e6, &st);
  ASSERT_TRUE(rows.valid);
  ASSERT_EQ(rows.rates.size(), 1u);
  const double g = std::pow(10.0, 6.17);
  EXPECT_NEAR(rows.rates[0], g, g * 1e-6);
  EXPECT_EQ(rows.rates[0], f(rows.rates[0])) << "single precision";
  // X = 1.5e6 tx bytes, A = 500 ACKs, Q = 3000 B/ACK, P1 = 1.5e6 (the whole
  // upload fits in the first second), P2 = 1.5e6 / 2.
  const double gr = rows.rates[0];
  const double want[kTxFeatureCount] = {1.0,        lg(gr),     0,           lg(gr / 1.5e6), lg(1.5e6), lg(500),
                                        lg(20000), lg(3000),   lg(gr / 7.5e5), lg(2e6),     lg(gr / 2e6)};
  for (std::size_t k = 0; k < kTxFeatureCount; ++k) EXPECT_NEAR(rows.rows[k], f(want[k]), 1e-6) << "feature " << k;
  for (double v : rows.rows) EXPECT_EQ(v, f(v));
  EXPECT_EQ(st.acks, 500);

  const RankerRows unknown = tx_ranker_features(u.rx, u.tx, 0, 0, nullptr);
  ASSERT_TRUE(unknown.valid);
  EXPECT_EQ(unknown.rows[6], -1) << "no RTT floor";
  EXPECT_EQ(unknown.rows[9], -1) << "no rx reference";
  EXPECT_EQ(unknown.rows[10], 0);
}

TEST(TxFeatures, LagWindowsNeedFiftyRates) {
  // 50 ACK samples give lag 1 only 49 rates (lag 2: 48, lag 4: 46): no candidate,
  // though the ACK series itself is fine; 51 give lag 1 its 50.
  const PollSeries tx = steady_polls(100, 1000, 1500, 1);
  EXPECT_TRUE(tx_ack_series(steady_polls(50, 2000, 66, 1), tx, nullptr).valid);
  EXPECT_FALSE(tx_ranker_features(steady_polls(50, 2000, 66, 1), tx, 0, 0, nullptr).valid);
  const RankerRows rows = tx_ranker_features(steady_polls(51, 2000, 66, 1), tx, 0, 0, nullptr);
  ASSERT_TRUE(rows.valid);
  EXPECT_EQ(rows.rates.size(), 1u);
}

TEST(TxFeatures, WindowsNeverSpanAPause) {
  // 100 bursts of 5 ACKs 2 ms apart, a pause between bursts, tx data throughout.
  // Within a burst every lag gives the same rate: one candidate. A window across
  // a pause of exactly 100000 us is still taken and adds slower rates (more
  // candidates); a pause of 100001 us breaks the clock.
  auto candidates = [](std::int64_t pause_us) {
    PollSeries rx;
    std::int64_t t = 0;
    for (int b = 0; b < 100; ++b) {
      for (int i = 0; i < 5; ++i) {
        rx.t_us.push_back(t);
        rx.octets.push_back(66);
        rx.pkts.push_back(1);
        rx.late.push_back(0);
        if (i < 4) t += 2000;
      }
      t += pause_us;
    }
    const PollSeries tx = steady_polls(static_cast<std::size_t>(t / 1000) + 1, 1000, 1500, 1);
    const RankerRows rows = tx_ranker_features(rx, tx, 0, 0, nullptr);
    return rows.valid ? rows.rates.size() : 0u;
  };
  EXPECT_EQ(candidates(100001), 1u);
  EXPECT_GT(candidates(100000), 1u);
}

}  // namespace
}  // namespace lineest
