// Lenient typed reads of linespeed_fp.json. Every getter takes any JSON value, a
// key and a default, never throws, and gives the default when the value is not an
// object, the key is missing, or the member is null or of a type it does not take.
// Numbers that do not fit the target type are clamped to its range (a hand-edited
// or foreign file can hold any number; a plain cast of such a value is undefined).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lineest {

// The document is read with the key-sorted type and written with the
// insertion-ordered one, so keys come out in the order the writers add them.
using StoreReadJson = nlohmann::json;
using StoreWriteJson = nlohmann::ordered_json;

bool json_bool_or(const StoreReadJson& obj, std::string_view key, bool def);
// Any JSON number; a floating one is truncated toward zero; out-of-range values clamp.
std::int32_t json_int_or(const StoreReadJson& obj, std::string_view key, std::int32_t def);
double json_double_or(const StoreReadJson& obj, std::string_view key, double def);
std::string json_string_or(const StoreReadJson& obj, std::string_view key, const std::string& def);
// Only a JSON integer (signed or unsigned) gives a value, clamped to 32 bits.
std::optional<std::int32_t> json_opt_int(const StoreReadJson& obj, std::string_view key);
// [[value, t], ...]: elements with two leading numbers count, others are skipped.
std::vector<std::pair<double, double>> json_pair_list(const StoreReadJson& obj,
                                                      std::string_view key);

// The member under key when obj is an object holding it; nullptr otherwise.
const StoreReadJson* json_member(const StoreReadJson& obj, std::string_view key);
// The member under key when it is an object; nullptr otherwise.
const StoreReadJson* json_object_member(const StoreReadJson& obj, std::string_view key);

// Conversions that clamp instead of invoking undefined behaviour.
std::int32_t saturate_i32(double v);
std::uint64_t saturate_u64(double v);

}  // namespace lineest
