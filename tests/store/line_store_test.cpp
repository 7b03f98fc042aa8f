// The line store's model and its file: golden documents, migration of older
// schemas, hostile files, and the edge cases of every sub-object's read and write.
#include "lineest/store/line_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace lineest {
namespace {

// The folder is fixed when the test is built, so the fixtures are found from any working
// directory.
std::string fixture_path(const std::string& name) {
  return std::string(TEQO_SOURCE_DIR) + "/tests/fixtures/store/" + name;
}

// Binary mode matters for the comparisons byte for byte. A missing fixture gives an empty text and
// no error here, so the failure shows up in the test that uses it.
std::string read_fixture(const std::string& name) {
  std::ifstream in(fixture_path(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

StoreReadJson parse(const std::string& text) { return StoreReadJson::parse(text); }

// A store with every record and sub-object filled, including a current line whose
// router FIFO and tx knee are set aside (pending).
LineStore full_store() {
  // The brace lists below fill members in the order they are declared, so a member added or moved
  // in one of those structs shifts the values after it. Most timestamps differ by one second, so
  // that a value written under the wrong name shows in the golden file.
  LineStore s;
  NicRecord& n = s.nic_record("02:00:00:00:07:02");
  Coalescing& c = n.coalescing;
  // The other timings stay NaN, which covers the null a timing gets when it was not measured.
  c.tau_measured = true;
  c.tau_us = 125.5;
  c.k = 3;
  c.offloads.t = 1700000000.25;
  c.offloads.rsc = {"ok", 1, 0, 1, 0, 0, 0, true};
  c.offloads.lso = {"no_row", -1, -1, -1, -1, -1, -1, true};
  c.offloads.uso = {"unavail", -1, -1, -1, -1, -1, -1, true};
  c.offloads.uro = {"ok", 1, -1, 0, -1, 2, -1, false};
  c.offloads.udp_evt = {"yes", 5, 1700000000.5};
  c.offloads.udp_cap = {"ok", 1, 65000, -1, 2};
  c.offloads.glob = {"ok", 1, -1, 0};
  c.rsc_basis = {"insuff", "thin", 1.5, 2.0, 1000, 1500000, 3, 9, 4, 12, 60000, 10, 1700000001};
  c.rsc_nbl = {"merged", "", 2.5, 800, 1200000, 40, 100, 60, 30, 5, 1700000002};
  c.udp_offload.rx = "available";
  c.udp_offload.rx_lvl = 4;
  c.udp_offload.tx = "cannot";
  c.udp_offload.ran = true;
  c.udp_offload.lost = true;
  c.udp_offload.span_s = 2.5;
  c.udp_offload.n1515 = 7;
  c.udp_offload.t = 1700000003;
  c.basis_cert = {true, false, 3000.5, 0, 1522, 1700000004};
  OffloadState& os = c.offload_state;
  os.core = "available";
  os.core_lvl = 4;
  os.iface = "level";
  os.modern = "unknown";
  os.kw = true;
  os.n1226 = 1;
  os.n1514 = 2;
  os.n1516 = 3;
  os.undec = 1;
  // These members are optional, so 0 is a stored value and differs from unset. uso_dis is left out
  // on purpose and must read back as unset.
  os.rsc_dis = 0;
  os.sw_rsc4 = 1;
  os.hw_uro = -2;
  os.ifidx = 7;
  os.if_mixed = true;
  os.ever_undec = true;
  os.t = 1700000005;
  n.nic_fp.pkt_law = {"per_packet", 0, 1, 0, 50, 40, 60, 0, 0.1, 0.9, 0.95};
  n.nic_fp.byte_law.klass = "unknown";
  n.nic_fp.finest_counter = "packet";
  n.nic_fp.onset_res_us = 12.5;
  n.nic_fp.probe_payload = 1200;
  n.nic_fp.frame_wire = 1242;
  n.nic_fp.n_trials = 8;
  n.nic_fp.t = 1700000006;
  n.nic_fp.law_source = "passive";
  n.poll_cal = {4.25, 1000, 2000, 1700000007};
  s.nic_record("_");  // an adapter that was never identified: {}

  LineRecord& l = s.line_record("02:00:00:00:07:01");
  l.ttl = 2;
  l.ratelimit.works = true;
  l.ratelimit.max_k = 20;
  l.ratelimit.samples = {{8, 8}, {20, 19}, {150, 60}};
  PathFact f;
  f.nic = "02:00:00:00:07:02";
  f.gateway_ip = "198.18.7.1";
  f.direction = "198.19.1.2";
  f.hop_ip = "198.19.0.1";
  f.hop_ttl = 2;
  f.route_t = 1700000010;
  f.ttl = 2;
  // Not in numeric order: a path fact's samples come back in the byte order of their text keys,
  // where "150" sorts before "20" and "20" before "8". The line's own samples above are in numeric
  // order.
  f.ratelimit.samples = {{150, 60}, {20, 19}, {8, 8}};
  f.t = 1700000011;
  l.path_facts = {f};
  l.router_fifo = {90000, 36, "burst_tail", {80000, 100000}, 1700000012, "02:00:00:00:07:02",
                   "wired", 2500000, "measured"};
  l.tx_cbs = {30000, "knee_fit", {25000, 35000}, 2500000, 1700000013, 5000000, "ladder",
              1700000014, "shaper-delay", "02:00:00:00:07:02", "wired"};
  l.wan_rx = {50000000, "02:00:00:00:07:02", "wired", true, 1700000015};
  // No seat, an unknown medium and not clean: the form that a value moved from an old schema gets,
  // see the Schema2 test.
  l.wan_tx = {2500000, "", "unknown", false, 1700000016};
  l.rx_ladder = {1700000017, "198.19.0.1", {{1500, 120, 0}, {4500, 131.5, 240}}};
  l.rf_second_t = 1700000018;

  // The current line: its own FIFO is unset, a pending one is written in its place.
  s.line_record("198.18.8.1");
  // Naming the current line is what lets the pending values below into the file. They are written
  // into the entry of this line alone.
  s.cur_nic = "02:00:00:00:08:02";
  s.cur_line = "198.18.8.1";
  s.pending_fifo = {60000, 48, "burst_knee", {50000, 70000}, 1700000020, "02:00:00:00:08:02",
                    "wireless", 0, ""};
  // Only three members are set, and the band has no upper end, so the write of a sparse knee is
  // covered too.
  s.pending_cbs.method = "bound";
  s.pending_cbs.band = {40000, 0};
  s.pending_cbs.t = 1700000021;

  SeatRecord& seat = s.seat_record(seat_key("02:00:00:00:07:02", "02:00:00:00:07:01"));
  seat.rx_committed = {11875000, 1700000030, 3};
  seat.tx_committed = {2375000, 1700000031, 2};
  seat.dp_base_min = 10.5;
  seat.dp_base_med = 11.0;
  seat.dp_base_mad = 0.25;
  seat.dp_base_t = 1700000032;
  seat.minrtt_ms = 9.75;
  seat.ballpark = {{11000000, 1700000033}, {11500000, 1700000034}};
  seat.line_est = {{11875000, 1700000035}};
  seat.regime = "fast";
  seat.rx_hwm = {12000000, 1700000036};
  seat.tx_hwm = {2400000, 1700000037};
  seat.burst_pass = {11800000, 11000000, 12500000, 250000, 1700000038, {11700000, 11800000},
                     11900000, 11850000, 0.98, "linear", 64000, 13000000, 11875000};
  seat.rx_peak = {12500000, {12400000, 12500000, 12600000}, 1700000039, "onset", 15000000,
                  11875000, {100000, 200000}, 6, 1700000040};
  seat.bg_verdict_t = {{"tau", 1700000041}, {"fp", 1700000042}, {"buffer", 1700000043}};
  seat.rf_knee_refused = {1700000044, "wired seat"};
  seat.rf_knee_spent = {1700000045, 5000000};
  seat.medium = "wired";
  seat.buffer_depth = {150000, 101.0, "active_rtt", {140000, 160000}, 1487500, 1700000046, 1, 1, 0};
  seat.rx_demote_run = {2, 1700000047, 1700000048, 9000000};
  seat.tx_demote_run = {1, 1700000049, 1700000049, 2000000};
  // Evidence is filled through its own reader, so the record holds what that reader makes of the
  // text.
  seat.evidence = evidence_from_json(parse(
      R"({"rx":{"1":[{"bps":11900000.0,"t":1700000050.0,"span_s":1.0,"bytes":11900000,"other":10000,"cert":{"lan_veto":false,"n_lan":0,"src":"etw","wifi":false,"lag_s":0.5}}],"5":[],"20":[]},"tx":{"1":[],"5":[],"20":[]},"held":{"rx":0,"tx":2}})"));

  // "_legacy|" before a line key is the name a migration gives. In a store of the current schema
  // such a seat is an ordinary entry and has to survive a round trip.
  SeatRecord& legacy = s.seat_record("_legacy|198.18.8.1");
  legacy.tx_committed = {1000000, 1600000000, 3};
  s.seat_record("");  // "_|_" with nothing learned
  return s;
}

// Covers how an empty part of a key becomes "_", what a new NIC record holds, and that a reference
// to a record stays good while others are added.
TEST(LineStoreModel, KeysAndAccessors) {
  EXPECT_EQ(seat_key("", ""), "_|_");
  EXPECT_EQ(seat_key("aa:bb", ""), "aa:bb|_");
  EXPECT_EQ(seat_key("", "10.0.0.1"), "_|10.0.0.1");

  LineStore s;
  // An empty key is turned into the placeholder before the lookup. Without that, unidentified
  // parts would end up under "" and "_" as two records.
  s.seat_record("");
  s.line_record("");
  s.nic_record("");
  EXPECT_EQ(s.seat.count("_|_"), 1u);
  EXPECT_EQ(s.line.count("_"), 1u);
  EXPECT_EQ(s.nic.count("_"), 1u);

  // A fresh NIC record: NaN timings, offload states -1, fingerprint version 2.
  const NicRecord& n = s.nic_record("x");
  EXPECT_TRUE(std::isnan(n.coalescing.tau_us));
  EXPECT_TRUE(std::isnan(n.coalescing.poll_us));
  EXPECT_EQ(n.coalescing.offloads.rsc.en4, -1);
  EXPECT_EQ(n.coalescing.offloads.udp_cap.uro_sup, -1);
  EXPECT_FALSE(n.coalescing.offloads.uro.per_family);
  EXPECT_EQ(n.nic_fp.version, 2);

  // References survive other insertions.
  LineRecord& l = s.line_record("gw");
  // Callers keep such references while they add records. The 300 insertions below would leave this
  // one dangling if a map were replaced by a container that moves its elements, such as a vector.
  l.ttl = 7;
  for (int i = 0; i < 100; ++i) {
    s.line_record("l" + std::to_string(i));
    s.seat_record("s" + std::to_string(i));
    s.nic_record("n" + std::to_string(i));
  }
  EXPECT_EQ(l.ttl, 7);
  EXPECT_EQ(&l, &s.line_record("gw"));
}

// A moved-from store is read here on purpose. The standard promises no particular content for a
// moved-from container, but this class promises an empty store, for the move constructor and for
// the assignment.
TEST(LineStoreModel, MoveLeavesSourceEmpty) {
  LineStore a = full_store();
  const std::string before = LineStore::to_json(a);
  LineStore b(std::move(a));
  EXPECT_TRUE(a.nic.empty() && a.line.empty() && a.seat.empty());
  EXPECT_TRUE(a.cur_nic.empty() && a.cur_line.empty());
  EXPECT_FALSE(a.pending_fifo.is_set());
  LineStore c;
  c = std::move(b);
  EXPECT_EQ(LineStore::to_json(c), before);
  EXPECT_EQ(LineStore::to_json(b), LineStore::to_json(LineStore{}));
}

TEST(LineStoreFile, EmptyStoreIsExactlySixLines) {
  // The exact text is the contract: two spaces of indent, empty maps on one line, this order of
  // keys and a newline at the end.
  EXPECT_EQ(LineStore::to_json(LineStore{}),
            "{\n  \"schema\": 4,\n  \"nic\": {},\n  \"line\": {},\n  \"seat\": {}\n}\n");
}

TEST(LineStoreFile, FullStoreMatchesGoldenAndRoundTripsByteForByte) {
  const std::string written = LineStore::to_json(full_store());
  // to_json gives an empty text when it cannot serialize. Stopping here keeps such a result from
  // replacing the golden file below.
  ASSERT_FALSE(written.empty());
  // With this variable set the fixture is replaced first, so the comparison after it cannot fail.
  // The new file has to be read by a person, and ReadBackValues and the ladder test use it as
  // well.
  if (std::getenv("TEQO_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(fixture_path("full_schema4.json"), std::ios::binary) << written;
  }
  const std::string golden = read_fixture("full_schema4.json");
  EXPECT_EQ(written, golden);
  // Reading and writing again must change nothing, which catches a member that is written but not
  // read.
  EXPECT_EQ(LineStore::to_json(LineStore::from_json(golden)), golden);
}

// Reads the golden file and checks values that a round trip alone would not explain: what is not
// stored, what was pending, and what was never set.
TEST(LineStoreFile, ReadBackValues) {
  const LineStore s = LineStore::from_json(read_fixture("full_schema4.json"));
  // The current seat belongs to the running program and not to the file, so a loaded store has
  // none until a line is selected.
  EXPECT_TRUE(s.cur_nic.empty());
  EXPECT_FALSE(s.pending_fifo.is_set());
  // The pending FIFO came back as the current line's own record.
  EXPECT_EQ(s.line.at("198.18.8.1").router_fifo.method, "burst_knee");
  // The pending knee took the same way as the FIFO: written in the current line's entry, and read
  // back as that line's own.
  EXPECT_EQ(s.line.at("198.18.8.1").tx_cbs.method, "bound");
  const NicRecord& n = s.nic.at("02:00:00:00:07:02");
  EXPECT_TRUE(n.coalescing.tau_measured);
  EXPECT_DOUBLE_EQ(n.coalescing.tau_us, 125.5);
  EXPECT_TRUE(std::isnan(n.coalescing.bunch_us));
  EXPECT_EQ(n.coalescing.offloads.uro.en4, 1);
  EXPECT_EQ(n.coalescing.offload_state.hw_uro, std::optional<std::int32_t>(-2));
  EXPECT_FALSE(n.coalescing.offload_state.uso_dis.has_value());
  // Follows from the law source "passive" that full_store sets.
  EXPECT_TRUE(n.nic_fp.is_passive());
  const SeatRecord& seat = s.seat.at("02:00:00:00:07:02|02:00:00:00:07:01");
  EXPECT_EQ(seat.rx_committed.tier, 3);
  EXPECT_EQ(seat.bg_verdict_t.size(), 3u);
  EXPECT_TRUE(seat.evidence.any());
  // 150 comes first, so the byte order of the text keys was kept through the file.
  EXPECT_EQ(s.line.at("02:00:00:00:07:01").path_facts.front().ratelimit.samples.front().first, 150);
}

// Older files kept committed rates and seat facts in the line entry, where the adapter is not
// known. They move to a seat named "_legacy|" and the line key, and the line's own copies are
// reset so that each value lives in one place.
TEST(LineStoreMigration, Schema2MovesCommittedValuesAndFactsIntoLegacySeat) {
  const LineStore s = LineStore::from_json(read_fixture("schema2.json"));
  EXPECT_EQ(s.source_schema(), 2);
  const SeatRecord& a = s.seat.at("_legacy|02:00:00:00:07:01");
  EXPECT_EQ(a.rx_committed.bps, 50000000.0);
  EXPECT_EQ(a.rx_committed.tier, 3);
  EXPECT_EQ(a.tx_committed.bps, 2500000.0);
  EXPECT_EQ(a.dp_base_min, 11.5);
  EXPECT_EQ(a.minrtt_ms, 9.25);
  EXPECT_EQ(a.ballpark.size(), 2u);
  EXPECT_EQ(a.regime, "fast");
  EXPECT_EQ(a.rx_hwm.bps, 51000000.0);
  EXPECT_EQ(a.bg_verdict_t.at("tau"), 1699000000.0);
  EXPECT_EQ(a.rf_knee_refused.t, 0);  // not moved

  const LineRecord& l = s.line.at("02:00:00:00:07:01");
  EXPECT_EQ(l.rx_committed.bps, 0);
  EXPECT_EQ(l.dp_base_min, 0);
  EXPECT_EQ(l.minrtt_ms, 0);
  EXPECT_EQ(l.rf_knee_refused.t, 0);  // reset with the line's other facts
  // The WAN rate is seeded from the old committed rate of 50000000. Its origin is not known, so it
  // has no seat and is not clean.
  EXPECT_EQ(l.wan_rx.bps, 50000000.0);
  EXPECT_EQ(l.wan_rx.seat, "");
  EXPECT_EQ(l.wan_rx.medium, "unknown");
  EXPECT_FALSE(l.wan_rx.clean);
  EXPECT_EQ(l.wan_rx.t, 1700000000.0);
  EXPECT_EQ(l.ratelimit.samples, (std::vector<std::pair<std::int32_t, std::int32_t>>{{8, 8}, {20, 19}}));

  // A line that already had a clean WAN value keeps it.
  const LineRecord& b = s.line.at("198.18.9.1");
  EXPECT_TRUE(b.wan_tx.clean);
  // The clean value of 1200000 stays, although the line also had a committed 1000000, which went
  // to the legacy seat.
  EXPECT_EQ(b.wan_tx.bps, 1200000.0);
  EXPECT_EQ(s.seat.at("_legacy|198.18.9.1").tx_committed.bps, 1000000.0);

  // The next save writes schema 4 with the legacy seats as ordinary entries.
  const StoreReadJson out = parse(LineStore::to_json(s));
  EXPECT_EQ(out["schema"], 4);
  // The moved value must be gone from the line entry in the new file as well.
  EXPECT_FALSE(out["line"]["02:00:00:00:07:01"].contains("rx_committed"));
  EXPECT_EQ(out["seat"]["_legacy|02:00:00:00:07:01"]["dp_base_min"], 11.5);
}

// In schema 3 just the second step runs, which moves the seat facts. A legacy seat that receives
// nothing beyond "bg_verdict_t" is removed again, and ordinary seats stay as they were read.
TEST(LineStoreMigration, Schema3MovesOnlySeatFactsAndPrunesEmptyLegacySeats) {
  const LineStore s = LineStore::from_json(read_fixture("schema3.json"));
  const SeatRecord& a = s.seat.at("_legacy|02:00:00:00:07:01");
  EXPECT_EQ(a.rx_committed.bps, 0);  // committed values were per seat already in schema 3
  EXPECT_EQ(a.minrtt_ms, 9.25);
  EXPECT_EQ(a.burst_pass.probe_bytes, 250000.0);
  EXPECT_EQ(a.rx_peak.fit_peak_bps, 60000000.0);
  // Only "bg_verdict_t" arrived: pruned, also the seat of that key read from the file.
  EXPECT_EQ(s.seat.count("_legacy|198.18.9.1"), 0u);
  EXPECT_EQ(s.seat.at("02:00:00:00:07:02|02:00:00:00:07:01").rx_committed.bps, 40000000.0);
}

// Two steps depend on the schema read: below 3 the committed rates move, and below 4 the seat
// facts move. A missing number counts as 0, so both run.
TEST(LineStoreMigration, SchemaVariants) {
  // No "schema" (schema 0): both steps run.
  const LineStore zero = LineStore::from_json(read_fixture("schema0.json"));
  EXPECT_EQ(zero.seat.at("_legacy|198.18.1.1").rx_committed.bps, 12500000.0);
  EXPECT_EQ(zero.seat.at("_legacy|198.18.1.1").minrtt_ms, 4.0);
  EXPECT_TRUE(zero.line.at("198.18.1.1").wan_rx.clean);

  const std::string line2 =
      R"("line": {"g": {"rx_committed": {"bps": 5.0, "t": 1.0, "tier": 3}, "minrtt_ms": 3.0}})";
  // 3.9 shows both limits: cut to 3, it is not below 3, so the committed rate stays, but it is
  // below 4, so minrtt_ms moves.
  struct Row {
    const char* schema;
    bool committed_moved;
    bool facts_moved;
  } rows[] = {
      {R"("4")", true, true},  // a text counts as 0
      {"3.9", false, true},    // truncated to 3
      {"4", false, false},
      {"5", false, false},  // newer: read without migration
  };
  for (const Row& r : rows) {
    const LineStore s = LineStore::from_json(std::string("{\"schema\": ") + r.schema + ", " + line2 + "}");
    const auto it = s.seat.find("_legacy|g");
    // The seat exists only after a move, so this check has to come before its values are read.
    const bool has = it != s.seat.end();
    EXPECT_EQ(has && it->second.rx_committed.bps == 5.0, r.committed_moved) << r.schema;
    EXPECT_EQ(has && it->second.minrtt_ms == 3.0, r.facts_moved) << r.schema;
  }
  EXPECT_TRUE(LineStore::from_json(R"({"schema": 5})").newer_than_this_build());
  // A number far beyond the integer range still counts as a newer schema and does not wrap round
  // to an old one.
  EXPECT_TRUE(LineStore::from_json(R"({"schema": 1e300})").newer_than_this_build());
  EXPECT_FALSE(LineStore::from_json(R"({"schema": 4})").newer_than_this_build());
}

// Whatever the text is, loading must not throw, and the result must be a store that can be written
// again.
TEST(LineStoreFile, HostileFilesLoadWithoutException) {
  const std::string empty_doc = LineStore::to_json(LineStore{});
  // The order of the rows matters: the huge numbers are picked again further down by their index,
  // 8, so a new row belongs after them.
  struct Row {
    const char* name;
    std::string text;
  } rows[] = {
      {"empty", ""},
      {"truncated", R"({"schema": 4, "nic": {)"},
      {"trailing text", R"({"schema": 4} x)"},
      {"root array", "[1, 2]"},
      {"root number", "4"},
      {"comment", "/* c */ {\"schema\": 4}"},
      {"invalid utf-8", "{\"schema\": 4, \"line\": {\"\xff\xfe\": {}}}"},
      {"maps of wrong type", R"({"schema": 4, "nic": [], "line": "x", "seat": 5})"},
      {"huge numbers", R"({"schema": 4, "line": {"g": {"ttl": 1e300, "ratelimit": {"max_k": -1e300, "samples": {"99999999999": 1, "7": 1e300}}}}, "seat": {"s": {"rx_committed": {"tier": 18446744073709551615}, "rx_demote_run": {"n": 1e20, "max_bps": 1}}}, "nic": {"n": {"coalescing": {"offload_state": {"core": "x", "n1226": -5, "n1514": 1e40, "ifidx": 99999999999}}}}})"},
      {"nulls everywhere", R"({"schema": null, "nic": {"n": null}, "line": {"l": null}, "seat": {"s": null}})"},
      {"deep nesting", std::string(10000, '[') + std::string(10000, ']')},
  };
  for (const Row& r : rows) {
    LineStore s;
    EXPECT_NO_THROW(s = LineStore::from_json(r.text)) << r.name;
    // An empty text would mean that the load let something through that cannot be written, such as
    // the invalid UTF-8 key of one row.
    EXPECT_FALSE(LineStore::to_json(s).empty()) << r.name;
  }
  EXPECT_EQ(LineStore::to_json(LineStore::from_json("[1, 2]")), empty_doc);

  // Saturating conversions of the huge values.
  const LineStore s = LineStore::from_json(rows[8].text);
  // 1e300 does not fit, so the value stops at the largest 32-bit integer. A plain cast of such a
  // double would be undefined behaviour.
  EXPECT_EQ(s.line.at("g").ttl, 2147483647);
  // The smallest 32-bit integer is written as a difference because 2147483648 does not fit an int
  // before the minus sign applies.
  EXPECT_EQ(s.line.at("g").ratelimit.max_k, -2147483647 - 1);
  // The sample under the key 99999999999 is dropped and not limited, as a limited key would name
  // another rate. The value under 7 is limited.
  EXPECT_EQ(s.line.at("g").ratelimit.samples,
            (std::vector<std::pair<std::int32_t, std::int32_t>>{{7, 2147483647}}));
  EXPECT_EQ(s.seat.at("s").rx_committed.tier, 2147483647);
  EXPECT_EQ(s.seat.at("s").rx_demote_run.n, 2147483647);
  const OffloadState& st = s.nic.at("n").coalescing.offload_state;
  // An unsigned counter stops at 0 for -5, where a plain conversion would give a huge count. At
  // the upper end 1e40 stops at the largest 64-bit value.
  EXPECT_EQ(st.n1226, 0u);
  EXPECT_EQ(st.n1514, 18446744073709551615ull);
  EXPECT_EQ(st.ifidx, std::optional<std::int32_t>(2147483647));

  // Entries of the wrong type still give records, written back in full default form.
  const LineStore w = LineStore::from_json(R"({"schema": 4, "line": {"five": 5}, "seat": {"s": "x", "a": []}})");
  const StoreReadJson out = parse(LineStore::to_json(w));
  // The number 5 is replaced by a complete default entry, so the key survives but nothing of the
  // wrong value does.
  EXPECT_EQ(out["line"]["five"], parse(R"({"ttl": 0, "ratelimit": {"works": false, "max_k": 0, "samples": {}}})"));
  EXPECT_EQ(out["seat"]["a"], out["seat"]["s"]);
  EXPECT_EQ(out["seat"]["s"]["regime"], "");
  EXPECT_EQ(out["seat"]["s"]["ballpark"], StoreReadJson::array());
}

// One invalid byte in memory makes the whole result empty, so a caller can tell a store that
// cannot be written from an empty one, which still gives six lines.
TEST(LineStoreFile, InvalidUtf8InMemoryRefusesToSerialize) {
  LineStore s;
  // 0xff occurs nowhere in valid UTF-8.
  s.seat_record("a|b").medium = "\xff";
  EXPECT_EQ(LineStore::to_json(s), "");
  LineStore ok;
  ok.seat_record("a|b").medium = "Wi-Fi \xc3\xa9";  // valid UTF-8 is written unescaped
  EXPECT_NE(LineStore::to_json(ok).find("Wi-Fi \xc3\xa9"), std::string::npos);
}

// A missing member or one of the wrong type gives the caller's default. Numbers lose their
// fraction towards zero, 2.9 to 2 and -2.9 to -2, and a boolean and a number never stand in for
// each other.
TEST(LineStoreGetters, LenientReads) {
  const StoreReadJson o = parse(
      R"({"b": true, "i": 2.9, "neg": -2.9, "u": 7, "f": 7.0, "s": "x", "n": null, "num_b": 1, "bool_i": true})");
  EXPECT_TRUE(json_bool_or(o, "b", false));
  EXPECT_FALSE(json_bool_or(o, "num_b", false));
  EXPECT_EQ(json_int_or(o, "i", 0), 2);
  EXPECT_EQ(json_int_or(o, "neg", 0), -2);
  EXPECT_EQ(json_int_or(o, "bool_i", 5), 5);
  EXPECT_EQ(json_int_or(o, "s", 5), 5);
  EXPECT_EQ(json_double_or(o, "n", 1.5), 1.5);
  EXPECT_EQ(json_string_or(o, "u", "d"), "d");
  // The optional reader is stricter: the integer 7 counts, but 7.0 is a floating-point number in
  // JSON and reads as unset.
  EXPECT_EQ(json_opt_int(o, "u"), std::optional<std::int32_t>(7));
  EXPECT_FALSE(json_opt_int(o, "f").has_value());
  EXPECT_EQ(json_int_or(parse("[1]"), "i", 3), 3);  // not an object

  const auto pairs = json_pair_list(parse(R"({"p": [[1.5], [1.5, "x"], [1.5, 2.5, 9], 4, [3, 4]]})"), "p");
  // Only elements with two leading numbers count: [1.5], [1.5, "x"] and 4 are skipped, and the
  // third number of [1.5, 2.5, 9] is ignored.
  EXPECT_EQ(pairs, (std::vector<std::pair<double, double>>{{1.5, 2.5}, {3, 4}}));
}

// First reads a seat with mixed members and writes it back, then checks which parts of a nearly
// empty seat reach the file.
TEST(LineStoreSeatEntry, EdgeCases) {
  SeatRecord s = seat_entry_from_json(parse(
      R"({"bg_verdict_t": {"b": 2, "a": 1, "c": "x"}, "rx_demote_run": {"n": 3, "max_bps": 0}, "tx_demote_run": {"n": 2.9, "max_bps": 1}, "rx_peak": {"hist": [1, "a", 3]}})"));
  EXPECT_EQ(s.bg_verdict_t.size(), 2u);
  // A run without a positive max_bps counts as unset, so its n of 3 is thrown away as well.
  EXPECT_EQ(s.rx_demote_run.n, 0);  // no max_bps: unset
  EXPECT_EQ(s.tx_demote_run.n, 2);
  // The text in the middle is skipped and leaves no gap, so the history gets shorter.
  EXPECT_EQ(s.rx_peak.hist, (std::vector<double>{1, 3}));
  EXPECT_EQ(DemoteRun::from_json(parse(R"({"r": {"n": true, "max_bps": 5}})"), "r").n, 0);
  EXPECT_FALSE(WanRate::from_json(parse(R"({"w": {"clean": 1}})"), "w").clean);

  StoreWriteJson e = seat_entry_to_json(s);
  EXPECT_EQ(e["bg_verdict_t"].dump(), R"({"a":1.0,"b":2.0})");  // sorted by name
  EXPECT_FALSE(e.contains("rx_demote_run"));
  EXPECT_FALSE(e.contains("dp_base_t"));

  SeatRecord t;
  // The history alone does not make a burst pass worth writing. The peak below is kept on its
  // fitted value even though its own rate is 0.
  t.burst_pass.hist = {1, 2};  // bps 0: not written
  t.rx_peak.fit_peak_bps = 5;  // written on fit_peak_bps alone
  e = seat_entry_to_json(t);
  EXPECT_FALSE(e.contains("burst_pass"));
  EXPECT_TRUE(e.contains("rx_peak"));
  EXPECT_FALSE(e.contains("evidence"));
  // Committed rates are written even when they are all zero, unlike the parts above, which are
  // left out when unset.
  EXPECT_EQ(e["rx_committed"].dump(), R"({"bps":0.0,"t":0.0,"tier":0})");
}

TEST(LineStoreLineEntry, EdgeCases) {
  // Samples: numeric order in a line, key byte order in a path fact.
  const char* samples = R"({"8": 8, "20": 19, "150": 60.9, "x": 3, "40": "a", " 9x": 1})";
  const LineRecord l = line_entry_from_json(parse(std::string(R"({"ttl": "5", "ratelimit": {"works": 1, "samples": )") + samples + "}}"));
  using S = std::vector<std::pair<std::int32_t, std::int32_t>>;
  // "x" has no number and the value "a" is none, so both are dropped. The key " 9x" reads as 9,
  // and 60.9 is cut to 60.
  EXPECT_EQ(l.ratelimit.samples, (S{{8, 8}, {9, 1}, {20, 19}, {150, 60}}));
  EXPECT_FALSE(l.ratelimit.works);
  EXPECT_EQ(l.ttl, 0);
  const RateLimit r = RateLimit::from_json(parse(std::string(R"({"samples": )") + samples + "}"));
  // The same samples in the order of their keys: the space of " 9x" sorts before the digits, then
  // come "150", "20" and "8".
  EXPECT_EQ(r.samples, (S{{9, 1}, {150, 60}, {20, 19}, {8, 8}}));

  // Path facts: invalid ones are neither read nor written.
  const auto facts = path_facts_from_json(parse(R"({"p": [
      {"route": {"hop_ip": "1.1.1.1", "hop_ttl": 1}, "ttl": 1, "t": 5},
      {"route": {"hop_ip": "1.1.1.1", "hop_ttl": 0}, "ttl": 1, "t": 5},
      {"route": "x", "ttl": 1, "t": 5},
      {"route": {"hop_ip": "1.1.1.1", "hop_ttl": 1}, "ttl": 1, "t": 0}, 7]})"), "p");
  // Of the five entries just the first is usable. The others fail on a hop_ttl of 0, a route that
  // is text, a time of 0 and an entry that is no object.
  ASSERT_EQ(facts.size(), 1u);
  PathFact bad = facts[0];
  bad.ttl = 0;
  // The writer applies the check too: the copy with a ttl of 0 is left out and its neighbour is
  // still written.
  EXPECT_EQ(path_facts_to_json({bad, facts[0]}).size(), 1u);

  // Bands and tiers.
  const StoreReadJson bands = parse(R"({"a": [1000], "b": [1000, "x"], "c": [1, 2, 3], "r": {"tier": 2.7}})");
  // A band of one element is ignored whole. With two elements each end stands alone, so [1000,
  // "x"] keeps 1000 and gets 0 as its upper end.
  EXPECT_EQ(band_from_json(bands, "a").lo, 0);
  EXPECT_EQ(band_from_json(bands, "b").lo, 1000);
  EXPECT_EQ(band_from_json(bands, "b").hi, 0);
  EXPECT_EQ(band_from_json(bands, "c").hi, 2);
  EXPECT_EQ(CommittedRate::from_json(bands, "r").tier, 2);

  // Router FIFO: seven keys without c_bps / c_src; pending FIFO only for the current line.
  RouterFifo fifo;
  fifo.q_bytes = 90000;
  fifo.method = "burst_tail";
  EXPECT_EQ(RouterFifo::to_json(fifo).size(), 7u);
  LineStore s;
  // The method decides whether a FIFO is set, so 90000 bytes without one are not written.
  s.line_record("gw").router_fifo.q_bytes = 90000;  // no method: unset
  s.line_record("other");
  EXPECT_FALSE(line_entry_to_json(s, "gw", s.line.at("gw")).contains("router_fifo"));
  s.pending_fifo = fifo;
  // The pending value waits: as long as no line is current there is no entry it belongs to.
  EXPECT_FALSE(line_entry_to_json(s, "gw", s.line.at("gw")).contains("router_fifo"));  // no current line
  s.cur_nic = "n";
  s.cur_line = "gw";
  // Once "gw" is current, the pending FIFO is written in place of its own unset one. The entry of
  // "other" stays without it.
  EXPECT_EQ(line_entry_to_json(s, "gw", s.line.at("gw"))["router_fifo"]["method"], "burst_tail");
  EXPECT_FALSE(line_entry_to_json(s, "other", s.line.at("other")).contains("router_fifo"));
}

// A known seat holds the echo ladder its line's ISP hop reflected, at that hop
// and while fresh; a record it cannot read holds nothing.
TEST(LineStoreLineEntry, TheRxLadderIsHeldAtItsHopWhileFresh) {
  const LineStore s = LineStore::from_json(read_fixture("full_schema4.json"));
  const StoredLadder& l = s.line.at("02:00:00:00:07:01").rx_ladder;
  ASSERT_EQ(l.rungs.size(), 2u);
  EXPECT_DOUBLE_EQ(l.rungs[1][1], 131.5);
  constexpr double kDay = 86400;
  struct Row {
    const char* why;
    const char* hop;
    double age_s;
    bool usable;
  };
  // The time is checked at both ends: 31 days is past the limit of 30, and an age below zero is
  // refused too, so a clock set back does not make an old ladder look fresh.
  const Row rows[] = {
      {"the same hop, a day old", "198.19.0.1", kDay, true},
      {"another hop (the seat's path changed)", "198.19.0.9", kDay, false},
      {"older than the law's age", "198.19.0.1", 31 * kDay, false},
      {"stored in the future (a clock set back)", "198.19.0.1", -kDay, false},
      {"no hop known now", "", kDay, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    // The age is added to the stored time, so the case does not depend on the date of the test
    // run.
    EXPECT_EQ(l.usable(row.hop, l.t + row.age_s, 30 * kDay), row.usable);
  }
  const StoredLadder bad =
      StoredLadder::from_json(parse(R"({"x": {"t": 5, "hop": "h", "rungs": [[1, 2], "r", [1, 2, "3"]]}})"), "x");
  // Each rung is bad in its own way: too short, not a list, or with a text among the numbers. With
  // no rung left the ladder is unset, although its time and hop are good.
  EXPECT_FALSE(bad.is_set());
  EXPECT_FALSE(bad.usable("h", 6, 30 * kDay));
  EXPECT_FALSE(StoredLadder::from_json(parse(R"({"x": 3})"), "x").is_set());
}

// A NIC entry is written only as far as something was learned, down to {}. The cases go through
// what decides that for each part.
TEST(LineStoreNicEntry, EdgeCases) {
  // Nothing learned: {} and back to a new record.
  NicRecord fresh;
  EXPECT_EQ(nic_entry_to_json(fresh).dump(), "{}");
  const NicRecord back = nic_entry_from_json(parse("{}"));
  EXPECT_TRUE(std::isnan(back.coalescing.tau_us));
  EXPECT_EQ(back.nic_fp.version, 2);

  NicRecord tau;
  tau.coalescing.tau_measured = true;
  tau.coalescing.tau_us = 120;
  // tau_measured brings in the whole group of timings. Those still NaN become null, as JSON has no
  // NaN.
  EXPECT_EQ(nic_entry_to_json(tau).dump(),
            R"({"coalescing":{"tau_us":120.0,"bunch_us":null,"batchgap_us":null,"poll_us":null,"k":0}})");

  NicRecord no_tau = nic_entry_from_json(parse(R"({"coalescing": {"bunch_us": 5}})"));
  // Without a "tau_us" key the group counts as not measured, so bunch_us alone is not written
  // back.
  EXPECT_FALSE(no_tau.coalescing.tau_measured);
  EXPECT_EQ(nic_entry_to_json(no_tau).dump(), "{}");
  NicRecord null_tau = nic_entry_from_json(parse(R"({"coalescing": {"tau_us": null}})"));
  // The key decides and not its value: null means measured without a usable number, and it is
  // written back as null.
  EXPECT_TRUE(null_tau.coalescing.tau_measured);
  EXPECT_TRUE(std::isnan(null_tau.coalescing.tau_us));
  EXPECT_EQ(nic_entry_to_json(null_tau).dump(),
            R"({"coalescing":{"tau_us":null,"bunch_us":null,"batchgap_us":null,"poll_us":null,"k":0}})");

  // Each part has numbers but lacks what makes it count, such as a verdict, or has an old
  // fingerprint version. The result is {}.
  NicRecord quiet;
  quiet.coalescing.rsc_basis.k = 3;  // numbers without a verdict
  quiet.coalescing.basis_cert.bpp_rx = 3000;
  quiet.poll_cal.cadence_mod_us = 1000;
  quiet.nic_fp.version = 1;
  quiet.nic_fp.pkt_law.klass = "per_packet";
  EXPECT_EQ(nic_entry_to_json(quiet).dump(), "{}");

  BasisCert cert;
  cert.rx = true;
  EXPECT_FALSE(basis_cert_to_json(cert).contains("bpp_rx"));

  const NicRecord fp0 = nic_entry_from_json(parse(R"({"nic_fp": {"pkt_law": {"klass": "per_packet"}}})"));
  // A stored fingerprint without a version reads as 0 and not as the 2 of a new record, so an old
  // one cannot pass as current. It is not written back either.
  EXPECT_EQ(fp0.nic_fp.version, 0);
  EXPECT_EQ(nic_entry_to_json(fp0).dump(), "{}");

  const NicOffloads uro = nic_entry_from_json(parse(
      R"({"coalescing": {"offloads": {"uro": {"st": "ok", "en": 1, "en4": 0}}}})")).coalescing.offloads;
  // This feature has one value for both families, read from "en" into en4. The "en4" of 0 in the
  // text is ignored, and the writer gives back just "en".
  EXPECT_EQ(uro.uro.en4, 1);
  EXPECT_EQ(uro.uro.en6, -1);
  EXPECT_EQ(uro.uro.op4, -1);
  EXPECT_EQ(OffloadFeature::to_json(uro.uro).dump(), R"({"st":"ok","en":1})");

  const OffloadState st = nic_entry_from_json(parse(
      R"({"coalescing": {"offload_state": {"core": "x", "rsc_dis": 3.0, "uro_dis": 3, "n1226": 2.9, "if_mixed": false}}})")).coalescing.offload_state;
  // 3.0 is a floating-point number and leaves the optional unset, while the integer 3 in the next
  // check counts. The plain counter n1226 is lenient and cuts 2.9 to 2.
  EXPECT_FALSE(st.rsc_dis.has_value());
  EXPECT_EQ(st.uro_dis, std::optional<std::int32_t>(3));
  EXPECT_EQ(st.n1226, 2u);
  const std::string written = offload_state_to_json(st).dump();
  // An unset optional and a false flag leave no key behind, so reading the entry again gives the
  // same state.
  EXPECT_EQ(written.find("rsc_dis"), std::string::npos);
  EXPECT_EQ(written.find("if_mixed"), std::string::npos);
}

}  // namespace
}  // namespace lineest
