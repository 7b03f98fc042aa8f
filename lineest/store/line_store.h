// The line store: what the estimator has learned per network adapter (NIC key =
// the adapter's MAC), per line (line key = the gateway's MAC, else its IPv4
// address) and per seat (one adapter on one line, seat key "nic|line"), and its
// file linespeed_fp.json (schema 4; schemas 0 to 3 are migrated on reading).
//
// The store has no lock: the estimator uses its own store on the estimator thread
// only; others open a store of their own and hand it over by moving.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "lineest/store/data_files.h"
#include "lineest/store/store_file.h"
#include "lineest/store/store_records.h"

namespace lineest {

inline constexpr int kStoreSchema = 4;
inline constexpr std::string_view kUnknownKeyPart = "_";
inline constexpr std::string_view kLegacySeatPrefix = "_legacy|";

// "nic|line", an empty part written as "_".
std::string seat_key(std::string_view nic, std::string_view line);

// The trace sentence of a save (or a clear) refused because the file came from a
// newer version of the program.
std::string newer_store_line(int schema);

// Both known, neither "unknown", and different.
bool medium_conflict(const std::string& a, const std::string& b);
// The seven methods of FIFO readings taken from bursts.
bool is_burst_fifo_method(const std::string& method);
// One trace sentence for a set FIFO, else empty.
std::string router_fifo_text(const RouterFifo& fifo);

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
  // The same from a parsed document.
  static LineStore from_document(const StoreReadJson& root);
  // What makes a document no store this program wrote (the file is then refused
  // and kept aside, never read as an empty store and saved over): a "schema"
  // that is no number, a "nic", "line" or "seat" map that is no object, or an
  // entry of one that is no object. Empty when the document can be read.
  static std::string document_type_fault(const StoreReadJson& root);

  // The "schema" of the document this store was read from (0 when it had none,
  // kStoreSchema for a store built in memory). A store read from a newer schema
  // than this build writes is not saved over that file.
  int source_schema() const { return source_schema_; }
  bool newer_than_this_build() const { return source_schema_ > kStoreSchema; }

  // ---- operations ----
  // load(line_store_path()), identify_line(0), select.
  static LineStore open();
  // Whole-file read; an absent or empty file gives the default store. A file that
  // cannot be used (not a regular file, above the size cap, not UTF-8, not a JSON
  // object) is kept aside first, then the store starts empty; load_note() says so.
  // A file that could not be read now (an open or read that failed) stays as it
  // is, the store starts empty and never saves over it (unread()).
  static LineStore load(const std::string& path);
  // The trace sentence of the load that made this store, when the file was refused.
  const std::string& load_note() const { return load_note_; }
  bool unread() const { return unread_; }
  // sync_seat, to_json, write. Every writer of the file goes through here: under
  // the store-file lock, and only while no clear happened since this store was
  // read from the file (a store from before a clear must not write the cleared
  // line back).
  StoreSaveResult save();
  void select(const std::string& nic, const std::string& line);
  // Copies the current line's seat facts into the current seat and stamps new
  // FIFO and knee records with the current NIC and medium.
  void sync_seat();
  // Fills unset values of seat from "_legacy|" + line, then erases the legacy seat.
  bool merge_legacy_seat(SeatRecord& seat, const std::string& line);
  // Moves the current line's FIFO and knee to and from the set-aside slots by medium.
  void reconcile_pending();
  void set_medium(const std::string& medium);
  // Erases the line, the NIC entry and every seat on that line; the count erased.
  int forget_line(const std::string& nic, const std::string& line);
  // Keeps the lowest RTT of the line and saves at once when it fell.
  void lower_minrtt(const std::string& line, double ms);
  // The store file to the Trash (plain deletion under TEQO_CONFIG_DIR).
  static RemoveResult remove_file();

  // The clear generation this store was read under (see store_file.h).
  std::uint64_t file_generation() const { return file_generation_; }
  // Marks the store as read under the current generation: only for an owner that
  // knows its content holds nothing from before the last clear.
  void adopt_current_generation() { file_generation_ = store_file_generation(); }

 private:
  bool fifo_medium_conflict(const RouterFifo& fifo) const;

  int source_schema_ = kStoreSchema;
  std::string load_note_;
  bool unread_ = false;
  std::uint64_t file_generation_ = store_file_generation();
};

// The line entry of one line; the store gives the current line and its pending records.
StoreWriteJson line_entry_to_json(const LineStore& store, const std::string& key,
                                  const LineRecord& line);

}  // namespace lineest
