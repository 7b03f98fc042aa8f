// glibc's net/if.h must come before the kernel's link headers.
#include <net/if.h>

#include "lineest/os/if_counters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <linux/if_link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace lineest::os {
namespace {

constexpr std::size_t kCounterTextBytes = 32;  // a decimal u64 and its newline fit easily
// The order is a contract: open() stores descriptor i for name i, and read() puts value i into the
// i-th field of LinkCounters.
constexpr std::array<const char*, 5> kSysfsCounterFiles = {"rx_bytes", "tx_bytes", "rx_packets",
                                                          "tx_packets", "multicast"};

void fill_from_stats64(const rtnl_link_stats64& s, LinkCounters& out) {
  out.rx_bytes = s.rx_bytes;
  out.tx_bytes = s.tx_bytes;
  out.rx_packets = s.rx_packets;
  out.tx_packets = s.tx_packets;
  out.rx_multicast = s.multicast;
}

// Reading at offset 0 each time lets a descriptor stay open across polls without seeking back.
// Returns 0 or an errno: ENODATA for an empty file, EBADMSG when the text does not start with a
// number.
int pread_u64(int fd, std::uint64_t& value) {
  char buf[kCounterTextBytes];
  for (;;) {
    // One byte is held back for the terminator that strtoull needs. The longest u64 has 20 digits,
    // so with its newline it takes 21 of the 31 bytes requested.
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENODATA;
    buf[n] = '\0';
    char* end = nullptr;
    value = std::strtoull(buf, &end, 10);
    return end == buf ? EBADMSG : 0;
  }
}

}  // namespace

// Leaves the reader incomplete: open() still has to add the request for a netlink source, or the
// descriptors for sysfs.
LinkCounterReader::LinkCounterReader(int ifindex, CounterSource source, std::optional<NetlinkSocket> sock)
    : ifindex_(ifindex), source_(source), sock_(std::move(sock)) {}

// The descriptors are plain ints, so copying them leaves two owners. Setting the source's to -1
// keeps its destructor from closing files that this reader now uses.
LinkCounterReader::LinkCounterReader(LinkCounterReader&& other) noexcept
    : ifindex_(other.ifindex_),
      source_(other.source_),
      sock_(std::move(other.sock_)),
      req_(std::move(other.req_)),
      fds_(other.fds_) {
  other.fds_.fill(-1);
}

LinkCounterReader& LinkCounterReader::operator=(LinkCounterReader&& other) noexcept {
  if (this != &other) {
    // Our own files must be closed before fds_ is overwritten, or they would leak. The self-check
    // above keeps a self-assignment from closing the files it is meant to keep.
    close_files();
    ifindex_ = other.ifindex_;
    source_ = other.source_;
    sock_ = std::move(other.sock_);
    req_ = std::move(other.req_);
    fds_ = other.fds_;
    other.fds_.fill(-1);
  }
  return *this;
}

LinkCounterReader::~LinkCounterReader() { close_files(); }

// Each slot goes back to -1, so a repeated call closes nothing twice.
void LinkCounterReader::close_files() {
  for (int& fd : fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

std::optional<LinkCounterReader> LinkCounterReader::open(int ifindex, CounterSource source, int* errno_out,
                                                         const std::string& ifname,
                                                         const std::string& sys_root) {
  auto fail = [&](int e) -> std::optional<LinkCounterReader> {
    if (errno_out) *errno_out = e;
    return std::nullopt;
  };
  if (ifindex <= 0) return fail(ENODEV);
  if (source == CounterSource::sysfs_pread) {
    // The name becomes one component of the path below, so a slash or a dot name would lead out of
    // the interface's folder. IFNAMSIZ counts the terminator, which limits a name to 15
    // characters.
    if (ifname.empty() || ifname.size() >= IFNAMSIZ || ifname.find('/') != std::string::npos ||
        ifname == "." || ifname == "..") {
      return fail(EINVAL);
    }
    LinkCounterReader r(ifindex, source, std::nullopt);
    const std::string dir = sys_root + "/class/net/" + ifname + "/statistics/";
    for (std::size_t i = 0; i < kSysfsCounterFiles.size(); ++i) {
      r.fds_[i] = ::open((dir + kSysfsCounterFiles[i]).c_str(), O_RDONLY | O_CLOEXEC);
      // The errno is taken before r is destroyed, so closing the files already opened cannot
      // change the reported error.
      if (r.fds_[i] < 0) return fail(errno);
    }
    if (errno_out) *errno_out = 0;
    return r;
  }
  int err = 0;
  auto sock = NetlinkSocket::open(NETLINK_ROUTE, &err);
  if (!sock) return fail(err);
  LinkCounterReader r(ifindex, source, std::move(sock));
  if (source == CounterSource::rtm_getstats) {
    // The request is built once here and sent again by each read(), so a poll does not have to
    // assemble it.
    r.req_.emplace(RTM_GETSTATS, 0);
    if_stats_msg ism{};
    ism.family = AF_UNSPEC;
    ism.ifindex = static_cast<std::uint32_t>(ifindex);
    ism.filter_mask = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64);
    r.req_->add_struct(ism);
  } else {
    r.req_.emplace(RTM_GETLINK, 0);
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = ifindex;
    r.req_->add_struct(ifi);
  }
  if (errno_out) *errno_out = 0;
  return r;
}

int LinkCounterReader::read(LinkCounters& out) {
  if (source_ == CounterSource::sysfs_pread) {
    // Values are collected in v first, so out stays untouched when a later file fails. The files
    // are read one after another, so the five values are not from a single instant.
    std::array<std::uint64_t, 5> v{};
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      if (fds_[i] < 0) return EBADF;
      if (const int e = pread_u64(fds_[i], v[i]); e != 0) return e;
    }
    out = LinkCounters{v[0], v[1], v[2], v[3], v[4]};
    return 0;
  }
  if (!sock_ || !req_) return EBADF;
  // Separates a reply that carried the counters from an exchange that succeeded without them. The
  // latter ends as ENODATA, so the caller does not take old contents of out for a fresh reading.
  bool found = false;
  const bool stats = source_ == CounterSource::rtm_getstats;
  const int err = sock_->transact(*req_, [&](const nlmsghdr& msg) {
    if (stats) {
      if (msg.nlmsg_type != RTM_NEWSTATS) return true;
      const NetlinkAttrs attrs(msg, sizeof(if_stats_msg));
      if (auto s = attrs.value<rtnl_link_stats64>(IFLA_STATS_LINK_64)) {
        fill_from_stats64(*s, out);
        found = true;
      }
    } else {
      if (msg.nlmsg_type != RTM_NEWLINK) return true;
      const NetlinkAttrs attrs(msg, sizeof(ifinfomsg));
      if (auto s = attrs.value<rtnl_link_stats64>(IFLA_STATS64)) {
        fill_from_stats64(*s, out);
        found = true;
      }
    }
    return !found;
  });
  if (err != 0) return err;
  return found ? 0 : ENODATA;
}

int read_link_counters(int ifindex, LinkCounters& out) {
  // A reader per thread, reopened when the thread moved to another network
  // namespace (the socket belongs to the namespace it was opened in) or asks for
  // another interface.
  struct Cached {
    dev_t ns_dev = 0;
    ino_t ns_ino = 0;
    std::optional<LinkCounterReader> reader;
  };
  thread_local Cached cache;
  struct stat ns {};
  // setns() moves a single thread, so the path must be the thread's own; /proc/self would show the
  // main thread's namespace. Device and inode together identify the namespace.
  if (::stat("/proc/thread-self/ns/net", &ns) != 0) {
    int err = 0;
    // Without the namespace's identity there is no telling whether the cached socket still fits,
    // so this call uses a reader of its own and leaves the cache alone.
    auto reader = LinkCounterReader::open(ifindex, CounterSource::rtm_getstats, &err);
    if (!reader) return err;
    return reader->read(out);
  }
  // The cache holds one interface only: a thread that alternates between index 2 and index 3
  // reopens the reader on every call.
  if (!cache.reader || cache.ns_dev != ns.st_dev || cache.ns_ino != ns.st_ino || cache.reader->ifindex() != ifindex) {
    cache.reader.reset();
    int err = 0;
    cache.reader = LinkCounterReader::open(ifindex, CounterSource::rtm_getstats, &err);
    if (!cache.reader) return err;
    // The identity is stored only after a successful open. After a failure the reader is empty,
    // which alone makes the next call try again.
    cache.ns_dev = ns.st_dev;
    cache.ns_ino = ns.st_ino;
  }
  return cache.reader->read(out);
}

}  // namespace lineest::os
