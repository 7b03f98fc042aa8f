// Prints the routing, neighbour and link facts this program reads, and saves the
// kernel's raw replies so they can be replayed in tests:
//   rtnl_record [--out DIR] [--prefix NAME_] [--lookup ADDR] [--link IFINDEX]
// Run it inside a network namespace (ip netns exec NAME rtnl_record ...) to see and
// record that namespace's tables.
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "lineest/os/rtnl_tables.h"

namespace {

// Joined directly to the front of each file name in save(), with no separator added: "lab_" gives
// lab_routes.bin. The option loop in main sets it before the first save().
std::string g_prefix;

// An empty dir means --out was not given, so main can call this after each query without a check
// of its own. The directory must already exist, as opening the stream does not create it; a file
// of the same name is replaced.
void save(const std::string& dir, const char* name, const std::string& bytes) {
  if (dir.empty()) return;
  std::ofstream out(dir + "/" + g_prefix + name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Bytes 02, 00, 0a become "02:00:0a"; an empty address becomes "-", which keeps the printed column
// filled.
std::string hex(const std::vector<std::uint8_t>& mac) {
  std::string s;
  // Room for the longest piece: a colon, two digits and the terminating zero.
  char buf[4];
  for (std::size_t i = 0; i < mac.size(); ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : ":%02x", mac[i]);
    s += buf;
  }
  return s.empty() ? "-" : s;
}

constexpr const char* kUsage =
    "Usage: rtnl_record [--out DIR] [--prefix NAME_] [--lookup ADDR] [--link IFINDEX]\n"
    "\n"
    "Prints this network namespace's routes, neighbours, the route to ADDR (default\n"
    "198.19.1.2) and the hardware address of link IFINDEX; with --out, saves the\n"
    "kernel's raw replies as DIR/NAME_routes.bin, neighbours.bin, lookup.bin and\n"
    "link.bin for replay in tests. It only reads kernel tables (nothing is sent).\n"
    "\n"
    "  --help, -h   Show this text and exit.\n"
    "Exit status: 0, or 2 for a usage error.\n";
constexpr int kExitUsage = 2;

int usage_error(const std::string& why) {
  std::fprintf(stderr, "rtnl_record: %s\n%s", why.c_str(), kUsage);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lineest::os;
  std::string dir;
  std::string lookup = "198.19.1.2";
  unsigned link = 0;
  // A pass of its own, so help wins wherever it stands, even after an option the next loop would
  // reject.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  // Steps by name and value pairs, so a value may itself begin with a dash; when an option is
  // repeated, the last one counts.
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    if (a != "--out" && a != "--prefix" && a != "--lookup" && a != "--link") return usage_error("unknown option: " + a);
    if (i + 1 >= argc) return usage_error("option " + a + " needs a value");
    if (a == "--out") dir = argv[i + 1];
    else if (a == "--prefix") g_prefix = argv[i + 1];
    else if (a == "--lookup") lookup = argv[i + 1];
    else link = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
  }
  // One buffer serves all the queries; it is cleared before each reuse so that no file can carry
  // bytes of an earlier reply.
  std::string rec;
  const auto routes = dump_routes(AF_UNSPEC, &rec);
  // Saved before the error is looked at: an error is only printed, and the run goes on to the next
  // query.
  save(dir, "routes.bin", rec);
  std::printf("routes: error=%d rows=%zu\n", routes.error, routes.value.size());
  for (const auto& r : routes.value) {
    std::printf("  %s/%u via %s src %s dev %u metric %u table %u type %u\n",
                r.dst.empty() ? "default" : r.dst.to_string().c_str(), r.dst_prefix_len,
                r.gateway.to_string().c_str(), r.pref_src.to_string().c_str(), r.ifindex,
                r.priority, r.table, r.type);
  }
  rec.clear();
  const auto neigh = dump_neighbours(AF_UNSPEC, 0, &rec);
  save(dir, "neighbours.bin", rec);
  std::printf("neighbours: error=%d rows=%zu\n", neigh.error, neigh.value.size());
  for (const auto& n : neigh.value) {
    std::printf("  %s lladdr %s dev %u state 0x%x\n", n.addr.to_string().c_str(),
                hex(n.mac).c_str(), n.ifindex, n.state);
  }
  // Text that does not parse as an address skips the whole step, with no output line and no
  // lookup.bin.
  if (auto dst = IpAddr::parse(lookup)) {
    rec.clear();
    const auto r = lookup_route(*dst, 0, &rec);
    save(dir, "lookup.bin", rec);
    std::printf("lookup %s: error=%d via %s src %s dev %u type %u\n", lookup.c_str(), r.error,
                r.value.gateway.to_string().c_str(), r.value.pref_src.to_string().c_str(),
                r.value.ifindex, r.value.type);
  }
  // Interface indexes start at 1, so 0 can stand for "no link asked for".
  if (link != 0) {
    rec.clear();
    const auto m = link_mac(link, &rec);
    save(dir, "link.bin", rec);
    std::printf("link %u: error=%d mac %s\n", link, m.error, hex(m.value).c_str());
  }
  return 0;
}
