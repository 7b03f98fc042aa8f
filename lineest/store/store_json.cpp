/*
 * Looks up members of a parsed JSON value and converts them to plain types without throwing on a
 * wrong shape. The typed getters go through json_member, which answers nullptr for a non-object or
 * a missing key, and then test the member's type before reading it. Integers pass through the
 * clamps, floating numbers through saturate_i32.
 */
#include "lineest/store/store_json.h"

#include <cmath>
#include <limits>

namespace lineest {

const StoreReadJson* json_member(const StoreReadJson& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  // The pointer refers into obj, so it is good only while obj lives and is not changed.
  return &*it;
}

const StoreReadJson* json_object_member(const StoreReadJson& obj, std::string_view key) {
  const StoreReadJson* m = json_member(obj, key);
  return (m != nullptr && m->is_object()) ? m : nullptr;
}

std::int32_t saturate_i32(double v) {
  // NaN compares false with both limits below and would reach the cast.
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(v);
}

std::uint64_t saturate_u64(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  // 2^64 as a double; anything at or above it clamps.
  constexpr double kTwoTo64 = 18446744073709551616.0;
  // The largest uint64 has no exact double and rounds up to 2^64, so the test is against 2^64
  // itself with >=.
  if (v >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

namespace {

std::int32_t clamp_i64(std::int64_t v) {
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

std::int32_t clamp_u64(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(v);
}

}  // namespace

bool json_bool_or(const StoreReadJson& obj, std::string_view key, bool def) {
  const StoreReadJson* m = json_member(obj, key);
  if (m == nullptr || !m->is_boolean()) return def;
  return m->get<bool>();
}

std::int32_t json_int_or(const StoreReadJson& obj, std::string_view key, std::int32_t def) {
  const StoreReadJson* m = json_member(obj, key);
  if (m == nullptr) return def;
  // Unsigned comes first because is_number_integer is also true for unsigned values. Read as
  // int64, 2^63 would turn negative and clamp to the minimum instead of the maximum.
  if (m->is_number_unsigned()) return clamp_u64(m->get<std::uint64_t>());
  if (m->is_number_integer()) return clamp_i64(m->get<std::int64_t>());
  if (m->is_number_float()) return saturate_i32(m->get<double>());
  return def;
}

double json_double_or(const StoreReadJson& obj, std::string_view key, double def) {
  const StoreReadJson* m = json_member(obj, key);
  if (m == nullptr || !m->is_number()) return def;
  return m->get<double>();
}

std::string json_string_or(const StoreReadJson& obj, std::string_view key,
                           const std::string& def) {
  const StoreReadJson* m = json_member(obj, key);
  if (m == nullptr || !m->is_string()) return def;
  return m->get<std::string>();
}

std::optional<std::int32_t> json_opt_int(const StoreReadJson& obj, std::string_view key) {
  const StoreReadJson* m = json_member(obj, key);
  if (m == nullptr) return std::nullopt;
  if (m->is_number_unsigned()) return clamp_u64(m->get<std::uint64_t>());
  if (m->is_number_integer()) return clamp_i64(m->get<std::int64_t>());
  // A floating number gives no value even when whole: 3.0 is nullopt here but 3 in json_int_or.
  return std::nullopt;
}

std::vector<std::pair<double, double>> json_pair_list(const StoreReadJson& obj,
                                                      std::string_view key) {
  std::vector<std::pair<double, double>> out;
  const StoreReadJson* m = json_member(obj, key);
  if (m == nullptr || !m->is_array()) return out;
  for (const StoreReadJson& e : *m) {
    // Extra elements are ignored, so [5, 10, 99] gives (5, 10), while [5] and [5, null] are
    // dropped.
    if (!e.is_array() || e.size() < 2 || !e[0].is_number() || !e[1].is_number()) continue;
    out.emplace_back(e[0].get<double>(), e[1].get<double>());
  }
  return out;
}

}  // namespace lineest
