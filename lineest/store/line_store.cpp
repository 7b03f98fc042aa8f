// The line store's model, its document writer and reader, and the migration of
// files whose schema kept seat values per line.
#include "lineest/store/line_store.h"

#include <utility>

#include "lineest/base/json_document.h"
#include "lineest/store/json_data_file.h"

namespace lineest {
namespace {

constexpr int kIndentSpaces = 2;
// Schema 3 and older kept the seat facts per line; schema 2 and older also the
// committed values and the baseline minimum.
constexpr int kSchemaSeatFactsPerSeat = 4;
// Both bounds are exclusive: a schema 3 file has only its seat facts moved, a schema 2 file also
// its committed values and baseline minimum, and a schema 4 file is not migrated.
constexpr int kSchemaCommittedPerSeat = 3;

// A legacy seat that received nothing worth keeping.
bool legacy_seat_is_empty(const SeatRecord& s) {
  // The tests are written !(x > 0) rather than x <= 0, so that a NaN also counts as nothing
  // stored.
  return !(s.rx_committed.bps > 0) && !(s.tx_committed.bps > 0) && !(s.dp_base_min > 0) &&
         s.medium.empty() && s.buffer_depth.method.empty() && s.rx_demote_run.n < 1 &&
         s.tx_demote_run.n < 1 && !s.evidence.any() && !(s.minrtt_ms > 0) && s.regime.empty() &&
         s.ballpark.empty() && s.line_est.empty() && !(s.rx_hwm.bps > 0) && !(s.tx_hwm.bps > 0) &&
         !(s.burst_pass.bps > 0) && !(s.rx_peak.bps > 0) && !(s.rx_peak.fit_peak_bps > 0);
}

// Only the rate and its time come from c. The medium is "unknown", which medium_conflict never
// treats as a conflict, and the rate is not marked clean.
WanRate carried_wan_rate(const CommittedRate& c) {
  WanRate w;
  w.bps = c.bps;
  w.medium = "unknown";
  w.clean = false;
  w.t = c.t;
  return w;
}

// Old files name a line but no adapter, so the facts of line K move to the placeholder seat
// "_legacy|K", from which merge_legacy_seat can later fill a real seat. A value already in the
// target is kept. Creating seats inside the loop is fine because it walks the line map, not the
// seat map.
void migrate(LineStore& store, int schema) {
  for (auto& [key, L] : store.line) {
    SeatRecord& S = store.seat_record(std::string(kLegacySeatPrefix) + key);
    if (schema < kSchemaCommittedPerSeat) {
      if (L.rx_committed.bps > 0 && S.rx_committed.bps == 0) S.rx_committed = L.rx_committed;
      if (L.tx_committed.bps > 0 && S.tx_committed.bps == 0) S.tx_committed = L.tx_committed;
      if (L.dp_base_min > 0 && S.dp_base_min == 0) S.dp_base_min = L.dp_base_min;
      // The line keeps a copy of its old committed rate as a WAN rate. This has to happen before
      // the committed fields are reset below, or the rate would be lost to the line.
      if (L.rx_committed.bps > 0 && !(L.wan_rx.bps > 0)) L.wan_rx = carried_wan_rate(L.rx_committed);
      if (L.tx_committed.bps > 0 && !(L.wan_tx.bps > 0)) L.wan_tx = carried_wan_rate(L.tx_committed);
      L.rx_committed = CommittedRate{};
      L.tx_committed = CommittedRate{};
      L.dp_base_min = 0;
    }
    if (L.minrtt_ms > 0 && S.minrtt_ms == 0) S.minrtt_ms = L.minrtt_ms;
    if (!L.regime.empty() && S.regime.empty()) S.regime = L.regime;
    if (!L.ballpark.empty() && S.ballpark.empty()) S.ballpark = L.ballpark;
    if (!L.line_est.empty() && S.line_est.empty()) S.line_est = L.line_est;
    if (L.rx_hwm.bps > 0 && S.rx_hwm.bps == 0) S.rx_hwm = L.rx_hwm;
    if (L.tx_hwm.bps > 0 && S.tx_hwm.bps == 0) S.tx_hwm = L.tx_hwm;
    if (L.burst_pass.bps > 0 && !(S.burst_pass.bps > 0)) S.burst_pass = L.burst_pass;
    if (L.rx_peak.is_set() && !S.rx_peak.is_set()) S.rx_peak = L.rx_peak;
    if (!L.bg_verdict_t.empty() && S.bg_verdict_t.empty()) S.bg_verdict_t = L.bg_verdict_t;
    // The cast to a reference resets only the SeatFacts part of the line and leaves its other
    // members alone. It must follow the copies above, which read from that part.
    static_cast<SeatFacts&>(L) = SeatFacts{};
  }
  // seat_record above creates a legacy seat for every line, even one with nothing to move, so the
  // empty ones are swept here. erase returns the next iterator; advancing the erased one would be
  // invalid.
  for (auto it = store.seat.begin(); it != store.seat.end();) {
    if (it->first.starts_with(kLegacySeatPrefix) && legacy_seat_is_empty(it->second)) {
      it = store.seat.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

std::string seat_key(std::string_view nic, std::string_view line) {
  std::string key(nic.empty() ? kUnknownKeyPart : nic);
  key += '|';
  key += line.empty() ? kUnknownKeyPart : line;
  return key;
}

// The default member initialisers run first, so the assignment works on a fully built empty store.
LineStore::LineStore(LineStore&& other) noexcept { *this = std::move(other); }

LineStore& LineStore::operator=(LineStore&& other) noexcept {
  // Without this check a self-move would reach the clears below and wipe the store.
  if (this == &other) return *this;
  nic = std::move(other.nic);
  line = std::move(other.line);
  seat = std::move(other.seat);
  cur_nic = std::move(other.cur_nic);
  cur_line = std::move(other.cur_line);
  cur_medium = std::move(other.cur_medium);
  pending_fifo = std::move(other.pending_fifo);
  pending_cbs = std::move(other.pending_cbs);
  stamped_fifo = std::move(other.stamped_fifo);
  stamped_cbs = std::move(other.stamped_cbs);
  source_schema_ = other.source_schema_;
  load_note_ = std::move(other.load_note_);
  // The generation travels with the content, so a store read before a clear is still recognised as
  // such after it has been handed over.
  file_generation_ = other.file_generation_;
  // The source is left empty, as a new store.
  other.nic.clear();
  // A moved-from map or string is valid but its content is unspecified, so each one is cleared
  // explicitly.
  other.line.clear();
  other.seat.clear();
  other.cur_nic.clear();
  other.cur_line.clear();
  other.cur_medium.clear();
  other.pending_fifo = RouterFifo{};
  other.pending_cbs = TxCbs{};
  other.stamped_fifo = RouterFifo{};
  other.stamped_cbs = TxCbs{};
  other.source_schema_ = kStoreSchema;
  other.load_note_.clear();
  // The emptied source holds nothing from before a clear, so it may take the current generation.
  other.file_generation_ = store_file_generation();
  return *this;
}

NicRecord& LineStore::nic_record(const std::string& key) {
  return nic[key.empty() ? std::string(kUnknownKeyPart) : key];
}

LineRecord& LineStore::line_record(const std::string& key) {
  return line[key.empty() ? std::string(kUnknownKeyPart) : key];
}

SeatRecord& LineStore::seat_record(const std::string& key) {
  // A non-empty key is used as given: callers build it with seat_key or the legacy prefix.
  return seat[key.empty() ? seat_key("", "") : key];
}

StoreWriteJson line_entry_to_json(const LineStore& store, const std::string& key,
                                  const LineRecord& line) {
  StoreWriteJson o = StoreWriteJson::object();
  o["ttl"] = static_cast<std::int64_t>(line.ttl);
  o["ratelimit"] = RateLimit::to_json(line.ratelimit);
  if (!line.path_facts.empty()) o["path_facts"] = path_facts_to_json(line.path_facts);
  // With neither current key set there is no current line. Without this test the "_" entry would
  // match the fallback below and take the pending records. With only the adapter known, "_" really
  // is the current line.
  const bool has_current = !store.cur_nic.empty() || !store.cur_line.empty();
  const std::string current =
      store.cur_line.empty() ? std::string(kUnknownKeyPart) : store.cur_line;
  const bool is_current = has_current && key == current;
  // The line's own record wins. A pending one is written only under the current line, so a record
  // set aside in memory still reaches the file. The knee below follows the same rule.
  if (line.router_fifo.is_set()) {
    o["router_fifo"] = RouterFifo::to_json(line.router_fifo);
  } else if (is_current && store.pending_fifo.is_set()) {
    o["router_fifo"] = RouterFifo::to_json(store.pending_fifo);
  }
  if (line.tx_cbs.is_set()) {
    o["tx_cbs"] = TxCbs::to_json(line.tx_cbs);
  } else if (is_current && store.pending_cbs.is_set()) {
    o["tx_cbs"] = TxCbs::to_json(store.pending_cbs);
  }
  if (line.wan_rx.bps > 0) o["wan_rx"] = WanRate::to_json(line.wan_rx);
  if (line.wan_tx.bps > 0) o["wan_tx"] = WanRate::to_json(line.wan_tx);
  if (line.rx_ladder.is_set()) o["rx_ladder"] = StoredLadder::to_json(line.rx_ladder);
  if (line.rf_second_t > 0) o["rf_second_t"] = StoreWriteJson(line.rf_second_t);
  return o;
}

std::string LineStore::to_json(const LineStore& store) {
  StoreWriteJson nics = StoreWriteJson::object();
  for (const auto& [key, rec] : store.nic) nics[key] = nic_entry_to_json(rec);
  StoreWriteJson lines = StoreWriteJson::object();
  for (const auto& [key, rec] : store.line) lines[key] = line_entry_to_json(store, key, rec);
  StoreWriteJson seats = StoreWriteJson::object();
  for (const auto& [key, rec] : store.seat) seats[key] = seat_entry_to_json(rec);
  StoreWriteJson root = StoreWriteJson::object();
  // This is the schema being written, not the one the store was read from, so a migrated store is
  // saved as schema 4 and not migrated again.
  root["schema"] = kStoreSchema;
  root["nic"] = std::move(nics);
  root["line"] = std::move(lines);
  root["seat"] = std::move(seats);
  try {
    // The strict handler throws on invalid UTF-8 instead of replacing bytes. Even an empty store
    // gives a non-empty document, so empty text can only mean failure.
    std::string text = root.dump(kIndentSpaces, ' ', false, StoreWriteJson::error_handler_t::strict);
    text += '\n';
    return text;
  } catch (const StoreWriteJson::exception&) {
    return {};
  }
}

LineStore LineStore::from_json(std::string_view text) {
  const JsonDocument doc = read_json_document(text, JsonLimits{kStoreFileMax_bytes, kJsonMaxDepth});
  return from_document(doc.value);
}

LineStore LineStore::from_document(const StoreReadJson& root) {
  LineStore store;
  // The store returned here keeps kStoreSchema as its source schema, so it does not count as
  // coming from a newer build.
  if (root.is_discarded() || !root.is_object()) return store;
  if (const StoreReadJson* m = json_object_member(root, "nic")) {
    for (auto it = m->begin(); it != m->end(); ++it) {
      // An empty key and "_" lead to the same record, so if a file holds both, the later one
      // replaces the earlier.
      store.nic_record(it.key()) = nic_entry_from_json(it.value());
    }
  }
  if (const StoreReadJson* m = json_object_member(root, "line")) {
    for (auto it = m->begin(); it != m->end(); ++it) {
      store.line_record(it.key()) = line_entry_from_json(it.value());
    }
  }
  if (const StoreReadJson* m = json_object_member(root, "seat")) {
    for (auto it = m->begin(); it != m->end(); ++it) {
      store.seat_record(it.key()) = seat_entry_from_json(it.value());
    }
  }
  // A document without a schema counts as 0 and gets the full migration. migrate works on the
  // filled maps, so it must come after the three loops. A newer schema, say 5, is read without
  // migration, and source_schema_ keeps the 5 for newer_than_this_build.
  const int schema = json_int_or(root, "schema", 0);
  store.source_schema_ = schema;
  if (schema < kSchemaSeatFactsPerSeat) migrate(store, schema);
  return store;
}

}  // namespace lineest
