#include "lineest/usage/dump_now.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <string>

namespace lineest {
namespace {
constexpr double kManualRunDefault_s = 60.0;  // "--usage-dump-now" without a value
constexpr double kManualRunMin_s = 1.0;       // shortest recording worth a dump
constexpr double kManualRunMax_s = 600.0;     // caps the recorder's memory for one run

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}
}  // namespace

double parse_usage_dump_now(std::string_view text) {
  if (text.empty()) return kManualRunDefault_s;
  const std::string copy(text);
  char* end = nullptr;
  const double value = strtod_l(copy.c_str(), &end, c_locale());
  if (end == copy.c_str() || *end != '\0' || !std::isfinite(value)) return kManualRunDefault_s;
  return std::clamp(value, kManualRunMin_s, kManualRunMax_s);
}

}  // namespace lineest
