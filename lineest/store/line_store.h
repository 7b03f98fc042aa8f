// The line store: what the estimator has learned per network adapter (NIC key =
// the adapter's MAC), per line (line key = the gateway's MAC, else its IPv4
// address) and per seat (one adapter on one line, seat key "nic|line"), and its
// file linespeed_fp.json (schema 4; schemas 0 to 3 are migrated on reading).
//
// The store has no lock: the estimator uses its own store on the estimator thread
// only; others open a store of their own and hand it over by moving.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lineest/store/store_records.h"

namespace lineest {

inline constexpr int kStoreSchema = 4;
inline constexpr std::string_view kUnknownKeyPart = "_";
inline constexpr std::string_view kLegacySeatPrefix = "_legacy|";

// "nic|line", an empty part written as "_".
std::string seat_key(std::string_view nic, std::string_view line);

class LineStore {
 public:
  // Node-based maps: a reference to an entry stays valid while others are added.
  // Sorted, so the file's member order is stable from save to save.
  std::map<std::string, NicRecord> nic;
  std::map<std::string, LineRecord> line;
  std::map<std::string, SeatRecord> seat;
  std::string cur_nic;
  std::string cur_line;
  std::string cur_medium;
  RouterFifo pending_fifo;
  TxCbs pending_cbs;
  RouterFifo stamped_fifo;
  TxCbs stamped_cbs;

  LineStore() = default;
  LineStore(LineStore&& other) noexcept;
  LineStore& operator=(LineStore&& other) noexcept;
  LineStore(const LineStore&) = delete;
  LineStore& operator=(const LineStore&) = delete;

  // Find-or-create; an empty key means "_" ("_|_" for a seat).
  NicRecord& nic_record(const std::string& key);
  LineRecord& line_record(const std::string& key);
  SeatRecord& seat_record(const std::string& key);

  // The whole document: indent 2, keys in file order, one trailing newline. Empty
  // text when the serializer refuses (a text that is not valid UTF-8).
  static std::string to_json(const LineStore& store);
  // A new store from a document; never fails on content (what cannot be read
  // becomes a default; a text that does not parse gives the empty store).
  static LineStore from_json(std::string_view text);

  // The "schema" of the document this store was read from (0 when it had none,
  // kStoreSchema for a store built in memory). A store read from a newer schema
  // than this build writes is not saved over that file.
  int source_schema() const { return source_schema_; }
  bool newer_than_this_build() const { return source_schema_ > kStoreSchema; }

 private:
  int source_schema_ = kStoreSchema;
};

// The line entry of one line; the store gives the current line and its pending records.
StoreWriteJson line_entry_to_json(const LineStore& store, const std::string& key,
                                  const LineRecord& line);

}  // namespace lineest
