/*
 * Formats each recorded event as one text line and feeds it to a gzip stream straight away. The
 * record calls build their fields and pass them to write_record, which puts the column lines out
 * first, turns the time into a difference and hands the line to emit_line. Flow keys become small
 * numbers and local addresses become substitutes, both from tables the writer holds. Header
 * records are taken only before the first record, and once finish() has run, further lines are
 * dropped.
 */
#include "lineest/usage/dump_writer.h"

#include <cctype>

namespace lineest {
namespace {
constexpr const char* kMagicLine = "#tqlx 1";
constexpr const char* kColumnLines[] = {
    "@cols c dt drx drxp dtx dtxp",
    "@cols n dt rx tx",
    "@cols p dt rtt_us busy",
    "@cols f dt id proto local remote cls pid prog",
    "@cols x dt id",
    "@cols t dt id rx tx_acked tx_sent",
    "@cols u dt id dir bytes msgs",
    "@cols m dt name json",
};

// Any text other than exactly "udp" counts as not UDP and so shares the key space that
// write_tcp_bytes looks in.
bool is_udp_proto(const std::string& proto) { return proto == "udp"; }
}  // namespace

// The result has no spaces or line breaks, so a value stays one column: "a b%" becomes "a%20b%25".
std::string escape_field(std::string_view value) {
  if (value.empty()) return "-";
  // A real "-" must differ from the mark for an empty value.
  if (value == "-") return "%2D";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x21 && b <= 0x7E && b != '%') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

std::string dump_json_compact(const nlohmann::json& value) {
  // Indent -1 keeps the JSON on one line, as the line format needs, and the replace handler stops
  // dump() from throwing on invalid UTF-8.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// text_mirror is not owned; when set, it must outlive the writer. The previous time starts at
// t0_us, so the first record's dt counts from there.
DumpWriter::DumpWriter(std::int64_t t0_us, int level, std::string* text_mirror, bool header_mode)
    : gzip_(level), text_mirror_(text_mirror), t0_us_(t0_us), prev_t_us_(t0_us) {
  if (header_mode) emit_line(kMagicLine);
}

void DumpWriter::emit_line(const std::string& line) {
  if (finished_) return;
  gzip_.write(line.data(), line.size());
  gzip_.write("\n", 1);
  // Counts uncompressed text, including the newline.
  raw_bytes_ += line.size() + 1;
  if (text_mirror_) {
    text_mirror_->append(line);
    text_mirror_->push_back('\n');
  }
  compressed_ += gzip_.take_output();
}

void DumpWriter::write_cols() {
  // The flag is set before the loop, so the column block goes out once, ahead of the first record.
  if (columns_written_) return;
  columns_written_ = true;
  for (const char* line : kColumnLines) emit_line(line);
}

void DumpWriter::write_record(char kind, std::int64_t t_us, const std::string& fields) {
  if (finished_) return;
  write_cols();
  records_started_ = true;
  // Subtracting as unsigned avoids signed overflow. A time earlier than the previous one gives a
  // negative dt: 100 then 90 writes -10.
  const std::int64_t dt = static_cast<std::int64_t>(static_cast<std::uint64_t>(t_us) - static_cast<std::uint64_t>(prev_t_us_));
  prev_t_us_ = t_us;
  std::string line(1, kind);
  line += ' ';
  line += std::to_string(dt);
  line += fields;
  emit_line(line);
  ++records_;
}

bool DumpWriter::write_header_record(const std::string& name, const nlohmann::json& value) {
  // "cols" is reserved for the column lines, and a header record may not follow data.
  if (records_started_ || finished_ || name.empty() || name == "cols") return false;
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  std::string text;
  // Readers need the start time to turn the dt values back into absolute times, so it is added to
  // a copy unless the caller supplied one.
  if (name == "sys" && value.is_object() && !value.contains("t0_us")) {
    nlohmann::json copy = value;
    copy["t0_us"] = t0_us_;
    text = dump_json_compact(copy);
  } else {
    text = dump_json_compact(value);
  }
  emit_line("@" + name + " " + text);
  return true;
}

void DumpWriter::write_counters(std::int64_t t, std::uint64_t drx, std::uint64_t drxp, std::uint64_t dtx,
                                std::uint64_t dtxp) {
  // Skipped intervals leave prev_t_us_ alone, so the next record's dt covers them too.
  if (drx == 0 && drxp == 0 && dtx == 0 && dtxp == 0) return;
  write_record('c', t,
               " " + std::to_string(drx) + " " + std::to_string(drxp) + " " + std::to_string(dtx) + " " +
                   std::to_string(dtxp));
}

void DumpWriter::write_totals(std::int64_t t, std::uint64_t rx, std::uint64_t tx) {
  write_record('n', t, " " + std::to_string(rx) + " " + std::to_string(tx));
}

void DumpWriter::write_rtt(std::int64_t t, std::int64_t rtt_us, bool busy) {
  write_record('p', t, " " + std::to_string(rtt_us) + (busy ? " 1" : " 0"));
}

std::uint32_t DumpWriter::flow_id(bool is_udp, std::uint64_t key) {
  // try_emplace keeps the number of a known key; only a new key uses up next_flow_. The protocol
  // flag in the key lets a UDP and a TCP flow share the same 64-bit key.
  const auto [it, inserted] = flows_.try_emplace({is_udp, key}, next_flow_);
  if (inserted) ++next_flow_;
  return it->second;
}

std::uint32_t DumpWriter::write_flow(std::int64_t t, const std::string& proto, std::uint64_t key,
                                     const DumpEndpoint& local, const DumpEndpoint& remote, const std::string& cls,
                                     std::uint32_t pid, const std::string& prog) {
  const std::uint32_t id = flow_id(is_udp_proto(proto), key);
  const std::string local_text = map_address(local);
  // A remote end that is one of this machine's addresses gets the same substitute it has as a
  // local end; other remotes are written as they are. local_addresses must be filled before this
  // call.
  const std::string remote_text = AddressScrubber::is_own_address(remote.addr, local_addresses)
                                      ? map_address(remote)
                                      : format_endpoint(remote);
  write_record('f', t,
               " " + std::to_string(id) + " " + escape_field(proto) + " " + escape_field(local_text) + " " +
                   escape_field(remote_text) + " " + escape_field(cls) + " " + std::to_string(pid) + " " +
                   escape_field(prog));
  return id;
}

void DumpWriter::write_flow_end(std::int64_t t, const std::string& proto, std::uint64_t key) {
  const bool udp = is_udp_proto(proto);
  const std::uint32_t id = flow_id(udp, key);
  // Forgetting the key means that its reuse later gets a new number, so two flows are not merged.
  flows_.erase({udp, key});
  write_record('x', t, " " + std::to_string(id));
}

void DumpWriter::write_tcp_bytes(std::int64_t t, std::uint64_t key, std::uint64_t rx, std::uint64_t tx_acked,
                                 std::uint64_t tx_sent) {
  write_record('t', t,
               " " + std::to_string(flow_id(false, key)) + " " + std::to_string(rx) + " " +
                   std::to_string(tx_acked) + " " + std::to_string(tx_sent));
}

void DumpWriter::write_udp_bytes(std::int64_t t, std::uint64_t key, char dir, std::uint64_t bytes,
                                 std::uint32_t msgs) {
  // Any dir other than 's' is written as 'r'.
  write_record('u', t,
               " " + std::to_string(flow_id(true, key)) + (dir == 's' ? " s " : " r ") + std::to_string(bytes) +
                   " " + std::to_string(msgs));
}

void DumpWriter::write_marker(std::int64_t t, const std::string& name, const nlohmann::json* details) {
  // Escaping turns spaces inside the JSON into %20, which keeps it a single column.
  write_record('m', t, " " + escape_field(name) + " " + (details ? escape_field(dump_json_compact(*details)) : "-"));
}

std::string DumpWriter::finish() {
  if (finished_) return {};
  // The trailer exists only after this call, so the output is taken afterwards.
  gzip_.finish();
  compressed_ += gzip_.take_output();
  finished_ = true;
  return std::exchange(compressed_, std::string());
}

std::uint64_t DumpWriter::compressed_bytes() const {
  // Lines still waiting as symbols in gzip_ are not counted until their block is written.
  return gzip_.bytes_emitted() + static_cast<std::uint64_t>(gzip_.bit_count() / 8);
}

std::string DumpWriter::map_address(const DumpEndpoint& endpoint) {
  // These addresses are kept and use up no substitute number.
  if (is_loopback_or_unspecified(endpoint.addr)) return format_endpoint(endpoint);
  const auto& a = endpoint.addr;
  // The family digit and raw bytes form the key without the port, so one address keeps one
  // substitute across all its ports.
  std::string key(1, a.is_v6 ? '6' : '4');
  key.append(reinterpret_cast<const char*>(a.bytes.data()), a.is_v6 ? 16 : 4);
  auto it = addresses_.find(key);
  if (it == addresses_.end()) {
    DumpAddr sub;
    if (a.is_v6) {
      const std::uint32_t n = next_v6_++;
      sub.is_v6 = 1;
      sub.bytes[0] = 0xFC;
      sub.bytes[12] = static_cast<std::uint8_t>(n >> 24);
      sub.bytes[13] = static_cast<std::uint8_t>(n >> 16);
      sub.bytes[14] = static_cast<std::uint8_t>(n >> 8);
      sub.bytes[15] = static_cast<std::uint8_t>(n);
    } else {
      // The number fills the last three bytes: 258 gives 10.0.1.2.
      const std::uint32_t n = next_v4_++;
      sub.bytes[0] = 10;
      sub.bytes[1] = static_cast<std::uint8_t>(n >> 16);
      sub.bytes[2] = static_cast<std::uint8_t>(n >> 8);
      sub.bytes[3] = static_cast<std::uint8_t>(n);
    }
    it = addresses_.emplace(key, addr_text(sub)).first;
  }
  // The real port is kept; brackets separate it from the colons of a v6 address.
  const std::string port = std::to_string(endpoint.port);
  return a.is_v6 ? "[" + it->second + "]:" + port : it->second + ":" + port;
}

}  // namespace lineest
