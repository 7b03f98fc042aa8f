/*
 * Turns the kernel's network text tables into maps and rows. The read functions fetch a file
 * through read_proc_file and pass its text to the matching parser; the counter readers then pick
 * single fields from the parsed table with snmp_value. The parsers cut the text with lines_of and
 * split_blanks, whose results are views into it, so the text has to outlive them; what callers get
 * back is copied out. A line that does not fit is skipped and does not fail the whole file.
 * Nothing is cached between calls.
 */
#include "lineest/os/proc_net.h"

#include "lineest/os/fs.h"

#include <cerrno>
#include <charconv>
#include <vector>

namespace lineest::os {
namespace {

// /proc/net/snmp is about 1.6 KiB, snmp6 and netstat about 4 KiB; the UDP tables hold
// 128 bytes a socket: the cap is far above any of them.
constexpr std::size_t kProcFileMax_bytes = 32u << 20;

// Leading, trailing and repeated blanks yield no empty entries, so callers can address columns by
// index.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The whole token has to be a number that fits 64 bits: "-1" parses, while "12x", an empty token
// or an overflow gives nothing.
std::optional<std::int64_t> parse_int(std::string_view text) {
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    // Steps over the newline, so a final newline adds no empty last line, while a blank line in
    // the middle is kept as an empty view.
    start = end + 1;
  }
  return out;
}

// Reads a proc file whole through the guarded reader; the thread's own
// namespace view first.
std::optional<std::string> read_proc_file(const char* thread_path, const char* fallback_path) {
  for (const char* path : {thread_path, fallback_path}) {
    std::string text;
    // An empty text counts as unread, which gives the second path its turn.
    if (read_whole_file(path, text, kProcFileMax_bytes) && !text.empty()) return text;
  }
  return std::nullopt;
}

}  // namespace

std::optional<SnmpTable> parse_proc_net_snmp(std::string_view text) {
  SnmpTable table;
  const auto lines = lines_of(text);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const auto head = split_blanks(lines[i]);
    const auto vals = split_blanks(lines[i + 1]);
    // A mismatch moves on by one line only, so the second line is tried again as a header: with
    // "Icmp: A B", "Tcp: X", "Tcp: 5" the first pair fails and the next still gives Tcp X = 5.
    if (head.size() < 2 || vals.size() != head.size()) continue;
    if (head[0] != vals[0] || head[0].empty() || head[0].back() != ':') continue;
    // A header line has names; its value line has numbers in every column.
    std::map<std::string, std::int64_t> fields;
    bool numeric = true;
    for (std::size_t k = 1; k < vals.size() && numeric; ++k) {
      const auto v = parse_int(vals[k]);
      if (!v) numeric = false;
      else fields.emplace(std::string(head[k]), *v);
    }
    // One value that is no number drops the whole group, so no caller sees a half-filled one.
    if (!numeric) continue;
    table[std::string(head[0].substr(0, head[0].size() - 1))] = std::move(fields);
    ++i;  // the value line is consumed
  }
  if (table.empty()) return std::nullopt;
  return table;
}

std::optional<SnmpTable> parse_proc_net_snmp6(std::string_view text) {
  SnmpTable table;
  // This creates the group before any line is read, so the table is never empty; whether anything
  // parsed is judged by fields instead.
  auto& fields = table[""];
  for (const auto line : lines_of(text)) {
    const auto parts = split_blanks(line);
    if (parts.size() != 2) continue;
    if (const auto v = parse_int(parts[1])) fields.emplace(std::string(parts[0]), *v);
  }
  if (fields.empty()) return std::nullopt;
  return table;
}

std::optional<SnmpTable> read_proc_net_snmp() {
  const auto text = read_proc_file("/proc/thread-self/net/snmp", "/proc/net/snmp");
  if (!text) return std::nullopt;
  return parse_proc_net_snmp(*text);
}

std::optional<SnmpTable> read_proc_net_snmp6() {
  const auto text = read_proc_file("/proc/thread-self/net/snmp6", "/proc/net/snmp6");
  if (!text) return std::nullopt;
  return parse_proc_net_snmp6(*text);
}

std::optional<std::int64_t> snmp_value(const SnmpTable& table, std::string_view group,
                                       std::string_view field) {
  const auto g = table.find(group);
  if (g == table.end()) return std::nullopt;
  // Unlike the outer map, the inner one has no transparent comparison, so the lookup needs a real
  // string.
  const auto f = g->second.find(std::string(field));
  if (f == g->second.end()) return std::nullopt;
  return f->second;
}

std::optional<std::uint32_t> read_icmp_in_time_exceeded() {
  const auto table = read_proc_net_snmp();
  if (!table) return std::nullopt;
  const auto v = snmp_value(*table, "Icmp", "InTimeExcds");
  if (!v) return std::nullopt;
  // Keeps the low 32 bits: 4294967301 becomes 5. Unsigned 32-bit differences stay right across
  // such a wrap if the counter grew by less than 2^32 in between.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(*v));
}

std::optional<TcpSegmentCounts> read_tcp_segment_counts() {
  // Both counts come from one read of the file, so they belong together; if either is absent,
  // neither is reported.
  const auto table = read_proc_net_snmp();
  if (!table) return std::nullopt;
  const auto out = snmp_value(*table, "Tcp", "OutSegs");
  const auto re = snmp_value(*table, "Tcp", "RetransSegs");
  if (!out || !re) return std::nullopt;
  return TcpSegmentCounts{*out, *re};
}

std::vector<UdpSocketEntry> parse_proc_net_udp(std::string_view text, bool v6) {
  // "  sl  local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ..."
  constexpr std::size_t kLocalField = 1;
  // In a data row tx_queue:rx_queue and tr:tm->when are one token each, so counting from sl as 0
  // the inode is token 9.
  constexpr std::size_t kInodeField = 9;
  std::vector<UdpSocketEntry> out;
  for (const auto line : lines_of(text)) {
    const auto f = split_blanks(line);
    // Data rows open with a slot number and a colon, such as "12:"; the header's "sl" has none and
    // drops out here.
    if (f.size() <= kInodeField || f[0].empty() || f[0].back() != ':') continue;
    const std::string_view local = f[kLocalField];
    const std::size_t colon = local.rfind(':');
    if (colon == std::string_view::npos || colon + 1 >= local.size()) continue;
    // Wider than a port, so that a value above 0xffff can be refused before narrowing. The digits
    // after the last colon are hexadecimal: "0100007F:0035" gives 53.
    unsigned port = 0;
    const char* pb = local.data() + colon + 1;
    const char* pe = local.data() + local.size();
    const auto [pp, pec] = std::from_chars(pb, pe, port, 16);
    if (pec != std::errc() || pp != pe || port > 0xffff) continue;
    std::uint64_t inode = 0;
    const std::string_view in = f[kInodeField];
    const auto [ip, iec] = std::from_chars(in.data(), in.data() + in.size(), inode);
    if (iec != std::errc() || ip != in.data() + in.size()) continue;
    out.push_back({static_cast<std::uint16_t>(port), inode, v6});
  }
  return out;
}

std::optional<std::vector<UdpSocketEntry>> read_udp_sockets() {
  const auto v4 = read_proc_file("/proc/thread-self/net/udp", "/proc/net/udp");
  // The two tables are read one after the other, so they are no single snapshot. A table holding
  // only its header still counts as read and adds no rows.
  const auto v6 = read_proc_file("/proc/thread-self/net/udp6", "/proc/net/udp6");
  if (!v4 && !v6) return std::nullopt;
  std::vector<UdpSocketEntry> out;
  if (v4) out = parse_proc_net_udp(*v4, false);
  if (v6) {
    const auto rows = parse_proc_net_udp(*v6, true);
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

}  // namespace lineest::os
