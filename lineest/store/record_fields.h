// Field tables for the store's flat records: one row per JSON key names the
// member that holds it and when it is written, so a record's writer and reader
// are one table instead of a hand-written pair.
//
//   writing appends the rows' keys in table order (the file's key order):
//     double: a JSON floating number (250.0; NaN and infinities as null)
//     int32: a JSON integer; uint64: an unsigned JSON integer
//     bool, text: as they are; number list: an array; Band: [lo, hi]
//     optional int32: only when it holds a value
//   reading takes every row leniently (store_json.h): a member missing or of a
//     type the row does not take keeps the value it had, so a table read into a
//     new record gives that record's defaults. Integers clamp to their range;
//     uint64 counts take any number (truncated, negative as 0). Number lists,
//     bands and optional integers are read whole (missing: empty, [0, 0], none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lineest/store/store_json.h"
#include "lineest/store/store_records.h"

namespace lineest {

// When a row's key is written.
enum class WriteWhen {
  always,
  positive,  // number > 0
  known,     // int32 != -1 (the "not read" mark)
  set,       // text not empty, flag true
};

template <class T>
struct Field {
  const char* key;
  WriteWhen when;
  void (*write)(StoreWriteJson& o, const char* key, const T& record, WriteWhen when);
  void (*read)(const StoreReadJson& o, const char* key, T& record);
};

namespace record_fields_detail {

inline void put(StoreWriteJson& o, const char* key, double v, WriteWhen when) {
  if (when != WriteWhen::positive || v > 0) o[key] = StoreWriteJson(v);
}
inline void put(StoreWriteJson& o, const char* key, std::int32_t v, WriteWhen when) {
  if ((when == WriteWhen::positive && !(v > 0)) || (when == WriteWhen::known && v == -1)) return;
  o[key] = StoreWriteJson(static_cast<std::int64_t>(v));
}
inline void put(StoreWriteJson& o, const char* key, std::uint64_t v, WriteWhen) { o[key] = StoreWriteJson(v); }
inline void put(StoreWriteJson& o, const char* key, bool v, WriteWhen when) {
  if (when != WriteWhen::set || v) o[key] = v;
}
inline void put(StoreWriteJson& o, const char* key, const std::string& v, WriteWhen when) {
  if (when != WriteWhen::set || !v.empty()) o[key] = v;
}
inline void put(StoreWriteJson& o, const char* key, const std::vector<double>& v, WriteWhen) {
  StoreWriteJson a = StoreWriteJson::array();
  for (const double x : v) a.push_back(StoreWriteJson(x));
  o[key] = std::move(a);
}
inline void put(StoreWriteJson& o, const char* key, const Band& v, WriteWhen) { o[key] = band_to_json(v); }
inline void put(StoreWriteJson& o, const char* key, const std::optional<std::int32_t>& v, WriteWhen) {
  if (v) o[key] = StoreWriteJson(static_cast<std::int64_t>(*v));
}

inline void get(const StoreReadJson& o, const char* key, double& v) { v = json_double_or(o, key, v); }
inline void get(const StoreReadJson& o, const char* key, std::int32_t& v) { v = json_int_or(o, key, v); }
inline void get(const StoreReadJson& o, const char* key, std::uint64_t& v) {
  const StoreReadJson* m = json_member(o, key);
  if (m != nullptr && m->is_number()) v = saturate_u64(m->get<double>());
}
inline void get(const StoreReadJson& o, const char* key, bool& v) { v = json_bool_or(o, key, v); }
inline void get(const StoreReadJson& o, const char* key, std::string& v) { v = json_string_or(o, key, v); }
// Numeric elements of an array member, in order; anything else is skipped.
inline void get(const StoreReadJson& o, const char* key, std::vector<double>& v) {
  v.clear();
  const StoreReadJson* m = json_member(o, key);
  if (m == nullptr || !m->is_array()) return;
  for (const StoreReadJson& e : *m)
    if (e.is_number()) v.push_back(e.get<double>());
}
inline void get(const StoreReadJson& o, const char* key, Band& v) { v = band_from_json(o, key); }
inline void get(const StoreReadJson& o, const char* key, std::optional<std::int32_t>& v) {
  v = json_opt_int(o, key);
}

template <auto Member>
struct MemberOf;
template <class T, class V, V T::*Member>
struct MemberOf<Member> {
  using Record = T;
  static void write(StoreWriteJson& o, const char* key, const T& record, WriteWhen when) {
    put(o, key, record.*Member, when);
  }
  static void read(const StoreReadJson& o, const char* key, T& record) { get(o, key, record.*Member); }
};

}  // namespace record_fields_detail

// The row of key for the member; field<&CommittedRate::bps>("bps").
template <auto Member>
constexpr Field<typename record_fields_detail::MemberOf<Member>::Record> field(const char* key,
                                                                               WriteWhen when = WriteWhen::always) {
  using M = record_fields_detail::MemberOf<Member>;
  return {key, when, &M::write, &M::read};
}

template <class T>
void write_fields(StoreWriteJson& o, const T& record, std::type_identity_t<std::span<const Field<T>>> fields) {
  for (const Field<T>& f : fields) f.write(o, f.key, record, f.when);
}

template <class T>
void read_fields(const StoreReadJson& o, T& record, std::type_identity_t<std::span<const Field<T>>> fields) {
  for (const Field<T>& f : fields) f.read(o, f.key, record);
}

// The record as a JSON object with the table's keys.
template <class T>
StoreWriteJson fields_to_json(const T& record, std::type_identity_t<std::span<const Field<T>>> fields) {
  StoreWriteJson o = StoreWriteJson::object();
  write_fields(o, record, fields);
  return o;
}

// The record under parent[key]; a new record when that is missing or not an object.
template <class T, std::size_t N>
T fields_from_json(const StoreReadJson& parent, std::string_view key, const Field<T> (&fields)[N]) {
  T record;
  if (const StoreReadJson* o = json_object_member(parent, key)) read_fields(*o, record, fields);
  return record;
}

}  // namespace lineest
