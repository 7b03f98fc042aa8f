/*
 * Decides whether a stored adapter fingerprint holds a usable counter law, judged by class name,
 * version, source and age.
 */
#include "lineest/analysis/nic_law.h"

#include <cmath>
#include <limits>

namespace lineest {
namespace {

constexpr double kSecondsPerDay = 86400.0;

}  // namespace

double NicLaw::resolution_us() const {
  return is_known_law_name(klass) ? batch_period_us : std::numeric_limits<double>::infinity();
}

bool NicFp::cache_valid(double now_s, bool force, double max_age_days) const {
  if (force) return false;
  if (is_passive()) return false;
  if (!nic_fp_has_law(*this)) return false;
  // The negated test refuses a NaN time along with zero and negative ones.
  if (!(t > 0)) return false;
  return max_age_days * kSecondsPerDay > now_s - t;
}

bool is_known_law_name(const std::string& klass) {
  return klass == "per_packet" || klass == "timer_batched" || klass == "byte_quantized";
}

bool nic_fp_has_law(const NicFp& fp) {
  return fp.version >= kNicFpVersion && (is_known_law_name(fp.pkt_law.klass) || is_known_law_name(fp.byte_law.klass));
}

// Scaling first keeps one decimal: 2.25 becomes 22.5, rounds to 23 and returns 2.3.
double round_tenth(double x) { return std::round(10.0 * x) / 10.0; }

}  // namespace lineest
