/*
 * Turns wrapping 32-bit counter reads into mean rates over a recent span. The heartbeat adds each
 * read's wrapped difference to 64-bit running totals and passes them to a ring of reads, which
 * divides their growth by the elapsed time. Publication times are kept apart from this and decide
 * only when a sample is due.
 */
#include "lineest/analysis/live_rate.h"

namespace lineest {

void LiveRateWindow::add(std::int64_t t_us, std::uint64_t rx_total, std::uint64_t tx_total) {
  if (count_ > 0) {
    const Read& last = at(count_ - 1);
    // Restarting on equal times also keeps the divisor in rates() above zero.
    if (t_us <= last.t_us || rx_total < last.rx || tx_total < last.tx) count_ = 0;
  }
  if (count_ == kSlots) {
    head_ = (head_ + 1) % kSlots;
    --count_;
  }
  reads_[(head_ + count_) % kSlots] = {t_us, rx_total, tx_total};
  ++count_;
}

std::optional<MeanRates> LiveRateWindow::rates(std::int64_t span_us) const {
  if (count_ < 2) return std::nullopt;
  const Read& newest = at(count_ - 1);
  std::size_t then = 0;
  // Walking back from the second newest read finds the shortest stretch that covers the span:
  // reads at 0, 0.4, 0.9 and 1.5 s with a 1 s span pick 0.4.
  for (std::size_t i = count_ - 1; i-- > 0;) {
    if (newest.t_us - at(i).t_us >= span_us) {
      then = i;
      break;
    }
  }
  const Read& old = at(then);
  const double dt_s = static_cast<double>(newest.t_us - old.t_us) / 1e6;
  return MeanRates{static_cast<double>(newest.rx - old.rx) / dt_s, static_cast<double>(newest.tx - old.tx) / dt_s,
                   dt_s};
}

}  // namespace lineest

namespace lineest {

void SampleHeartbeat::read(double now_s, bool ok, std::uint32_t rx_octets, std::uint32_t tx_octets) {
  if (!ok) {
    // The totals stay, but with no last value the next good read adds no difference, so octets
    // moved during the outage do not show up as a burst.
    window_.clear();
    have_last_ = false;
    newest_s_ = -1;
    return;
  }
  if (have_last_) {
    rx_total_ += static_cast<std::uint32_t>(rx_octets - last_rx_);
    tx_total_ += static_cast<std::uint32_t>(tx_octets - last_tx_);
  }
  have_last_ = true;
  last_rx_ = rx_octets;
  last_tx_ = tx_octets;
  newest_s_ = now_s;
  window_.add(static_cast<std::int64_t>(now_s * 1e6), rx_total_, tx_total_);
}

void SampleHeartbeat::published(double now_s) {
  if (now_s > last_pub_s_) last_pub_s_ = now_s;
}

bool SampleHeartbeat::due(double now_s) const { return last_pub_s_ >= 0 && now_s - last_pub_s_ >= kPeriod_s; }

std::optional<MeanRates> SampleHeartbeat::rates(double now_s, double max_age_s) const {
  if (newest_s_ < 0 || now_s - newest_s_ > max_age_s) return std::nullopt;
  return window_.rates(static_cast<std::int64_t>(kPeriod_s * 1e6));
}

}  // namespace lineest
