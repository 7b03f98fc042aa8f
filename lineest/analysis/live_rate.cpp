#include "lineest/analysis/live_rate.h"

namespace lineest {

void LiveRateWindow::add(std::int64_t t_us, std::uint64_t rx_total, std::uint64_t tx_total) {
  if (count_ > 0) {
    const Read& last = at(count_ - 1);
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
