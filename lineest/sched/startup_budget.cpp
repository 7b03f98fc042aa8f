/*
 * Turns a reference uplink rate into a byte limit for one start-up pass, keeps account of what its
 * steps sent, and decides from such figures whether the tx sweep and the router FIFO series run.
 * The reference rate, scaled by its grade and by the seat's seconds, gives the limit; what is left
 * is that limit minus the bytes spent. The limit is worked out anew at each call, so a new rate or
 * a granted second also changes the room left after earlier spending. The decision functions at
 * the end keep no state and work on the values passed in.
 */
#include "lineest/sched/startup_budget.h"

#include <algorithm>
#include <cstdio>

namespace lineest {
namespace {

constexpr double kBodyWireBytes = 1514;
constexpr int kBurstsOfOneReading = 3;  // the verdict needs three clean bursts
constexpr double kMbitPerBps = 8 / 1e6;
constexpr double kBytesPerKB = 1024;
constexpr double kFifoSecondRenewS = 2592000;  // 30 days: a stored reading's reuse

}  // namespace

void StartupBudget::set_uplink(double rate_Bps, const std::string& source, bool measured) {
  // Written as a negated comparison so that NaN is refused along with zero and negative rates.
  if (!(rate_Bps > 0)) return;
  if (measured_ && !measured) return;
  if (!measured && !measured_ && uplink_Bps > 0 && rate_Bps >= uplink_Bps) return;
  uplink_Bps = rate_Bps;
  basis = source;
  measured_ = measured;
}

double StartupBudget::counted_Bps() const {
  return measured_ ? uplink_Bps : uplink_Bps * kStartupBudgetBallparkShare;
}

double StartupBudget::seconds() const {
  return known_seat && !fresh_second_ ? kStartupBudgetKnownS : kStartupBudgetFreshS;
}

double StartupBudget::limit_bytes() const {
  // With no rate the seat's seconds do not count: a known seat has all 62500 bytes until its first
  // reading, which can then shrink the limit below what is already spent.
  if (!(uplink_Bps > 0)) return kStartupBudgetFloorBytes;
  const double limit = counted_Bps() * seconds();
  if (measured_) return limit;
  // A ballpark counted low never takes the budget below one second of the
  // reading, within 0.25 to 0.5 Mbit/s (a tenth of it on a known seat): a
  // reading of a slow uplink is what the pass has to keep to, and a faster
  // one still leaves the floor that holds before any reading.
  const double floor = std::clamp(uplink_Bps, kStartupBudgetSlowestBytes, kStartupBudgetFloorBytes);
  // A fresh seat reading 100000 B/s gets a quarter, 25000, raised to the 62500 floor; at 1000000
  // B/s the quarter, 250000, stands. On a known seat both sides shrink to a tenth.
  return std::max(limit, floor * seconds());
}

double StartupBudget::left_at_reading(double rate_Bps) const {
  // Works on a copy, so the trial reading leaves this budget untouched. When set_uplink ignores
  // the reading (a measured rate or a lower ballpark is held), the answer equals left_bytes().
  StartupBudget b = *this;
  b.set_uplink(rate_Bps, "reading", false);
  return b.left_bytes();
}

double StartupBudget::left_bytes() const { return std::max(0.0, limit_bytes() - spent_bytes); }

double StartupBudget::fresh_left_bytes() const {
  StartupBudget fresh = *this;
  fresh.known_seat = false;
  return fresh.left_bytes();
}

void StartupBudget::spend(double bytes, const std::string& step) {
  if (!(bytes > 0)) return;
  spent_bytes += bytes;
  // A linear search instead of a map keeps the steps in the order they first spent, which the
  // trace line prints.
  for (auto& [name, sum] : by_step) {
    if (name == step) {
      sum += bytes;
      return;
    }
  }
  by_step.emplace_back(step, bytes);
}

TxSweepChoice tx_sweep_choice(bool known_seat, bool fresh_ballpark, bool tx_line, bool sweep_fits) {
  if (!known_seat) return TxSweepChoice::run;
  if (fresh_ballpark) return TxSweepChoice::reuse_ballpark;
  // Reached only without a fresh ballpark: the stored line stands in for a sweep the budget cannot
  // pay for.
  if (tx_line && !sweep_fits) return TxSweepChoice::keep_tx_line;
  return TxSweepChoice::run;
}

std::string startup_budget_line(const StartupBudget& b) {
  char buf[288];
  if (b.uplink_Bps > 0) {
    // The rate the limit stands for: a ballpark counted low, or the floor.
    const double seconds = b.seconds();
    // Dividing by the seconds brings the limit back to a rate. The floor can lift it above a very
    // slow reading (31250 against 25000 B/s), and then no "low" remark is added.
    const double counted = b.limit_bytes() / seconds;
    char low[32] = "";
    if (counted < b.uplink_Bps)
      std::snprintf(low, sizeof low, " counted %.0f %% low", (1 - counted / b.uplink_Bps) * 100);
    const double mbit = b.uplink_Bps * kMbitPerBps;
    std::snprintf(buf, sizeof buf,
                  "startup bytes: %.0f KB up the line of a %.0f KB budget (%g s of the %.*f Mbit/s uplink, %s%s%s)",
                  b.spent_bytes / kBytesPerKB, b.limit_bytes() / kBytesPerKB, seconds, mbit < 1 ? 2 : 1, mbit,
                  b.basis.c_str(), low,
                  !b.known_seat ? "" : (b.fresh_second() ? "; known seat, its one second for the router FIFO" : "; known seat"));
  } else {
    std::snprintf(buf, sizeof buf,
                  "startup bytes: %.0f KB up the line of a %.0f KB budget (no uplink rate known: 1 s of 0.5 Mbit/s)",
                  b.spent_bytes / kBytesPerKB, b.limit_bytes() / kBytesPerKB);
  }
  std::string line = buf;
  const char* sep = ": ";
  for (const auto& [step, bytes] : b.by_step) {
    char part[96];
    std::snprintf(part, sizeof part, "%s%s %.0f KB", sep, step.c_str(), bytes / kBytesPerKB);
    line += part;
    sep = ", ";
  }
  return line;
}

bool fifo_second_due(bool known_seat, bool measured_uplink, double last_grant_t, double now_s) {
  if (!known_seat || !measured_uplink) return false;
  if (!(last_grant_t > 0)) return true;
  const double age_s = now_s - last_grant_t;
  return age_s >= kFifoSecondRenewS;
}

FifoStart router_fifo_start(double ref_Bps, double budget_left, int first_packets, double series_cap) {
  FifoStart s;
  if (!(ref_Bps > 0)) {
    s.why = "router uplink FIFO: not started (no rate reference: no measured tx line and no tx ballpark yet)";
    return s;
  }
  // A negative budget means no limit, so it has to be handled before the comparison below, which
  // would refuse it.
  if (budget_left < 0) {
    s.start = true;
    s.byte_cap = series_cap;
    return s;
  }
  // With 96 packets this is 3 x 96 x 1514 = 436032 bytes, about 426 KB. Counting at least one
  // packet keeps the need above zero, so an empty budget is still refused.
  const double need = kBurstsOfOneReading * std::max(first_packets, 1) * kBodyWireBytes;
  if (budget_left < need) {
    char buf[192];
    std::snprintf(buf, sizeof buf,
                  "router uplink FIFO: not started (start-up budget: %.0f KB left, one reading needs %.0f KB)",
                  budget_left / kBytesPerKB, need / kBytesPerKB);
    s.why = buf;
    return s;
  }
  s.start = true;
  s.byte_cap = std::min(series_cap, budget_left);
  return s;
}

}  // namespace lineest
