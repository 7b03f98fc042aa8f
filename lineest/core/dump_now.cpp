/*
 * Turns option text into a recording length in two passes: a strict character scan decides whether
 * the whole text is one decimal number, and only then does the C library convert it. Text that
 * fails either pass gives the default, while a finite number out of range moves to the nearer
 * limit.
 */
#include "lineest/core/dump_now.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <string>

namespace lineest {
namespace {
constexpr double kManualRunDefault_s = 60.0;  // "--usage-dump-now" without a value

// Built once on the first call and kept for the life of the process; it fixes the decimal point as
// '.' whatever locale the program has set.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// [+-] digits [. digits] [(e|E) [+-] digits], at least one mantissa digit, and
// nothing else: no blanks, no hexadecimal, no "inf" or "nan".
bool is_decimal_number(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  }
  // Digits on either side of the point count, so "5." and ".5" pass while "." and "+" fail.
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == t.size();
}
}  // namespace

double parse_usage_dump_now(std::string_view text) {
  if (text.empty()) return kManualRunDefault_s;
  if (!is_decimal_number(text)) return kManualRunDefault_s;
  // strtod_l needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  const double value = strtod_l(copy.c_str(), &end, c_locale());
  // "1e999" passes the scan but converts to infinity, so it gives the default of 60 and not the
  // upper limit of 600.
  if (end == copy.c_str() || *end != '\0' || !std::isfinite(value)) return kManualRunDefault_s;
  return std::clamp(value, kManualRunMin_s, kManualRunMax_s);
}

}  // namespace lineest
