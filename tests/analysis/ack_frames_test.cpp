// The upload's ACKs among a poll's frames, and the ACK clock of a slow upload
// among the program's own exchanges. The slow-upload fixture is a 0.8 Mbit/s
// uplink (100 kB/s on the wire) as a lab run recorded it:
//   tx: one 1514-byte frame every 15.14 ms                     -> 100 kB/s
//   rx: a 66-byte ACK every 30.28 ms (one per two segments)    -> 3028 B/ACK
//       and once a second a UPnP query's exchange: 66+74, 66, 579, 4 x 66,
//       66+597 within 30 ms (7 frames of the ACK size that are no ACKs)
// Counting every rx packet puts 7 more "ACKs" beside the upload's 33 a second:
// the bytes per ACK read 3028 x 33/40 and the clean windows a sixth low.
#include "lineest/analysis/ack_frames.h"

#include "lineest/analysis/ack_clock_span.h"
#include "lineest/analysis/paced_poll.h"
#include "lineest/analysis/tx_ranker_features.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace lineest {
namespace {

TEST(AckFrames, CountsTheFramesOfTheAckSizeInAPoll) {
  struct Row {
    const char* why;
    std::int64_t packets, octets, ack_bytes, acks;
    bool exchange;  // holds a frame too large for an ACK
  };
  const Row rows[] = {
      {"one pure ACK", 1, 66, 66, 1, false},
      {"three pure ACKs", 3, 198, 66, 3, false},
      {"an ACK with one SACK block", 1, 78, 66, 1, false},
      {"ACKs with one and three SACK blocks", 2, 66 + 12 + 66 + 28, 66, 2, false},
      {"a probe reply alone", 1, 134, 66, 0, false},
      {"an echo reply of 74 B is no SACK size", 1, 74, 66, 0, false},
      {"an ACK without time stamps is not this upload's size", 1, 54, 66, 0, false},
      {"an ACK beside a SYN-ACK", 2, 140, 66, 1, false},
      {"an ACK beside a UPnP answer", 2, 663, 66, 1, true},
      {"a UPnP answer alone", 1, 579, 66, 0, true},
      {"a download's frames are no ACKs", 3, 3 * 1514, 66, 0, true},
      {"no ACK size learned: every packet counts", 2, 663, 0, 2, false},
      {"an empty poll", 0, 0, 66, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(ack_frames_of_poll(row.packets, row.octets, row.ack_bytes), row.acks);
    EXPECT_EQ(poll_holds_exchange_frame(row.packets, row.octets, row.ack_bytes, kLargestAck_bytes), row.exchange);
  }
}

TEST(AckFrames, LearnsTheAckSizeFromTheSingleFramePolls) {
  struct Row {
    const char* why;
    std::vector<std::int64_t> pkts, octets;
    std::int64_t size;
  };
  const std::vector<std::int64_t> twenty_ones(20, 1);
  std::vector<std::int64_t> mixed_octets(20, 66);
  std::fill(mixed_octets.begin(), mixed_octets.begin() + 6, 134);
  std::vector<std::int64_t> split_octets(20, 66);  // 9 ACKs, 6 probe replies, 5 echo replies
  std::fill(split_octets.begin(), split_octets.begin() + 6, 134);
  std::fill(split_octets.begin() + 6, split_octets.begin() + 11, 74);
  const Row rows[] = {
      {"twenty single ACKs", twenty_ones, std::vector<std::int64_t>(20, 66), 66},
      {"probe replies in the minority", twenty_ones, mixed_octets, 66},
      {"no size holds half of the single polls", twenty_ones, split_octets, 0},
      {"too few polls to name a size", std::vector<std::int64_t>(7, 1), std::vector<std::int64_t>(7, 66), 0},
      {"multi-frame polls and large frames never vote", std::vector<std::int64_t>(10, 2),
       std::vector<std::int64_t>(10, 132), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(learn_ack_frame_bytes(row.pkts, row.octets, kLargestAck_bytes), row.size);
  }
}

struct SlowUpload {
  PollSeries rx;
  PollSeries tx;
};

void add_poll(PollSeries& s, std::int64_t t_us, std::int64_t pkts, std::int64_t octets) {
  s.t_us.push_back(t_us);
  s.pkts.push_back(pkts);
  s.octets.push_back(octets);
  s.late.push_back(0);
}

SlowUpload slow_upload(int seconds) {
  constexpr std::int64_t kSegmentUs = 15140;
  SlowUpload u;
  const std::int64_t end_us = static_cast<std::int64_t>(seconds) * 1000000;
  for (std::int64_t t = 0; t < end_us; t += kSegmentUs) add_poll(u.tx, t, 1, 1514);
  struct Frame {
    std::int64_t t_us, pkts, octets;
  };
  std::vector<Frame> rx;
  for (std::int64_t t = 7000; t < end_us; t += 2 * kSegmentUs) rx.push_back({t, 1, 66});
  for (std::int64_t s = 0; s < seconds; ++s) {
    const std::int64_t at = s * 1000000 + 574000;
    for (const Frame& f : {Frame{0, 2, 140}, Frame{2000, 1, 66}, Frame{23000, 1, 579}, Frame{24500, 4, 264},
                           Frame{29600, 2, 663}})
      rx.push_back({at + f.t_us, f.pkts, f.octets});
  }
  std::stable_sort(rx.begin(), rx.end(), [](const Frame& a, const Frame& b) { return a.t_us < b.t_us; });
  for (const Frame& f : rx) add_poll(u.rx, f.t_us, f.pkts, f.octets);
  return u;
}

TEST(AckFrames, TheProgramsOwnExchangesLeaveTheSlowUploadsAckClockTrue) {
  const SlowUpload u = slow_upload(10);
  constexpr double kLine_Bps = 1514.0 / 15140e-6;  // 100 kB/s

  // The fixture holds the fault: counting every packet, a sixth more "ACKs".
  std::int64_t every = 0;
  std::int64_t clean = 0;
  const UploadAcks acks = upload_acks(u.rx, 66);
  for (std::size_t i = 0; i < u.rx.size(); ++i) {
    every += u.rx.pkts[i];
    clean += acks.acks[i];
  }
  EXPECT_GT(static_cast<double>(every), 1.15 * static_cast<double>(clean));
  EXPECT_EQ(acks.exchange_us.size(), 20u) << "the answer and the ACK beside the second answer, each second";

  TxRankerStats st;
  st.sane = 1;
  const AckSeries series = tx_ack_series(u.rx, u.tx, &st);
  ASSERT_TRUE(series.valid);
  EXPECT_EQ(st.ack_frame_bytes, 66);
  EXPECT_NEAR(series.bytes_per_unit, 3028, 0.02 * 3028);
  EXPECT_DOUBLE_EQ(st.tx_bytes_per_ack, series.bytes_per_unit);
  for (std::size_t i = 0; i < series.times.size(); ++i) {
    EXPECT_FALSE(acks.near(series.times[i])) << "no sample of the series lies near an exchange";
  }
  // The sustained ACK clock reads the line, not the clean windows a sixth low.
  const auto r = ack_clock_sustained_rate(series, kLine_Bps, 0.15);
  ASSERT_TRUE(r.has_value());
  EXPECT_NEAR(*r, kLine_Bps, 0.02 * kLine_Bps);
}

}  // namespace
}  // namespace lineest
