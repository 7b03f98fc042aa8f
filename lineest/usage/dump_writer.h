// One gzip member of a usage dump, written line by line: the header member (the
// magic line and "@name json" records) or the body member (the "@cols" block
// and the record lines c/n/p/f/x/t/u/m, each with the microseconds since the
// previous record as "dt"). Each line is compressed at once, so only the
// compressed bytes are held. The body writer also owns the dump's substitute
// address table (10.0.0.n, fc00::n) shared with the header records.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "lineest/usage/address_scrubber.h"
#include "lineest/usage/gzip_writer.h"

namespace lineest {

// Text column escaping: "" -> "-", "-" -> "%2D", bytes outside 0x21..0x7E and
// "%" as "%XX".
std::string escape_field(std::string_view value);

// Compact JSON, raw UTF-8, invalid UTF-8 replaced by U+FFFD.
std::string dump_json_compact(const nlohmann::json& value);

class DumpWriter {
 public:
  DumpWriter(std::int64_t t0_us, int level, std::string* text_mirror, bool header_mode);
  DumpWriter(const DumpWriter&) = delete;
  DumpWriter& operator=(const DumpWriter&) = delete;

  bool write_header_record(const std::string& name, const nlohmann::json& value);
  void write_counters(std::int64_t t_us, std::uint64_t drx, std::uint64_t drxp, std::uint64_t dtx, std::uint64_t dtxp);
  void write_totals(std::int64_t t_us, std::uint64_t rx, std::uint64_t tx);
  void write_rtt(std::int64_t t_us, std::int64_t rtt_us, bool busy);
  std::uint32_t write_flow(std::int64_t t_us, const std::string& proto, std::uint64_t key, const DumpEndpoint& local,
                           const DumpEndpoint& remote, const std::string& cls, std::uint32_t pid,
                           const std::string& prog);
  void write_flow_end(std::int64_t t_us, const std::string& proto, std::uint64_t key);
  void write_tcp_bytes(std::int64_t t_us, std::uint64_t key, std::uint64_t rx, std::uint64_t tx_acked,
                       std::uint64_t tx_sent);
  void write_udp_bytes(std::int64_t t_us, std::uint64_t key, char dir, std::uint64_t bytes, std::uint32_t msgs);
  void write_marker(std::int64_t t_us, const std::string& name, const nlohmann::json* details);
  std::string finish();
  std::string map_address(const DumpEndpoint& endpoint);

  std::uint64_t raw_bytes() const { return raw_bytes_; }
  std::uint64_t records() const { return records_; }
  std::uint64_t compressed_bytes() const;
  std::int64_t t0_us() const { return t0_us_; }

  LocalAddrSet local_addresses;

 private:
  void write_record(char kind, std::int64_t t_us, const std::string& fields);
  void write_cols();
  void emit_line(const std::string& line);
  std::uint32_t flow_id(bool is_udp, std::uint64_t key);

  GzipWriter gzip_;
  std::string* text_mirror_;
  std::string compressed_;
  std::int64_t t0_us_;
  std::int64_t prev_t_us_;
  bool records_started_ = false;
  bool columns_written_ = false;
  bool finished_ = false;
  std::uint64_t raw_bytes_ = 0;
  std::uint64_t records_ = 0;
  std::uint32_t next_flow_ = 1;
  std::map<std::pair<bool, std::uint64_t>, std::uint32_t> flows_;
  std::map<std::string, std::string> addresses_;
  std::uint32_t next_v4_ = 1;
  std::uint32_t next_v6_ = 1;
};

}  // namespace lineest
