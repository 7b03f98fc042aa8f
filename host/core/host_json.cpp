// Lenient JSON member readers and the host's rounding of numbers to integers.
#include "host/core/host_json.h"

#include <cmath>
#include <limits>

namespace {

// Gives the readers a pointer into the caller's document without copying the member. Null stands
// for a non-object, a null key and an absent key alike, so each reader has one test to make before
// its type check.
const nlohmann::json* Member(const nlohmann::json& object, const char* key) {
  if (!object.is_object() || key == nullptr) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

bool JBool(const nlohmann::json& object, const char* key, bool fallback) {
  const nlohmann::json* v = Member(object, key);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : fallback;
}

double JNum(const nlohmann::json& object, const char* key, double fallback) {
  const nlohmann::json* v = Member(object, key);
  if (v == nullptr) return fallback;
  // Must come before the signed test: nlohmann's is_number_integer is also true for unsigned
  // values, and reading 2^63 or more as int64 would turn it negative.
  if (v->is_number_unsigned()) return static_cast<double>(v->get<std::uint64_t>());
  if (v->is_number_integer()) return static_cast<double>(v->get<std::int64_t>());
  if (v->is_number_float()) return v->get<double>();
  return fallback;
}

std::string JStr(const nlohmann::json& object, const char* key, const std::string& fallback) {
  const nlohmann::json* v = Member(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : fallback;
}

int RoundToInt(double value) {
  if (!std::isfinite(value)) return 0;
  const double r = std::round(value);  // halves away from zero
  // Tested before the cast, because converting a double outside int's range is undefined. The test
  // sees the rounded value: 2147483647.4 passes as 2147483647, while 2147483647.5 gives 0.
  if (r < static_cast<double>(std::numeric_limits<int>::min()) ||
      r > static_cast<double>(std::numeric_limits<int>::max())) {
    return 0;
  }
  return static_cast<int>(r);
}
