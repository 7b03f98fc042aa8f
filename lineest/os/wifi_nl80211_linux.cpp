/*
 * Asks the kernel's nl80211 family for interfaces and stations, and listens for its multicast
 * events. A query opens its own short-lived socket, sends one request and receives replies through
 * callbacks that share a QueryState on the stack, until a finish, ack or error sets done; data
 * messages pass through a parser into the result. The event stream keeps its socket and uses the
 * same data callback when poll reports input. The parsers and the channel arithmetic need no
 * socket and are built with or without libnl.
 */
#include "lineest/os/wifi_nl80211.h"

#include <linux/genetlink.h>
#include <linux/nl80211.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "lineest/os/netlink.h"

#ifdef TEQO_HAVE_LIBNL
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#endif

namespace lineest::os {
namespace {

constexpr std::uint32_t kKbitPer100Kbit = 100;  // nl80211 bit rates are in 100 kbit/s
constexpr int kQueryReceiveTimeoutS = 1;         // a query answer is local; never wait long
// 802.11 caps an SSID at 32 octets; the interface parser leaves the name empty for a longer
// attribute instead of cutting it.
constexpr std::size_t kMaxSsidBytes = 32;

// The length test must come first, because the copy reads the bytes after the netlink header. A
// message too short for both headers gives false, which the parsers turn into nullopt.
bool genl_header(const nlmsghdr& msg, genlmsghdr& out) {
  if (msg.nlmsg_len < NLMSG_LENGTH(GENL_HDRLEN)) return false;
  std::memcpy(&out, NLMSG_DATA(&msg), sizeof out);
  return true;
}

// Tested from the newest generation down, so a block with several MCS attributes counts as the
// newest. A block with none of them, even an empty one, counts as legacy.
Nl80211RateKind rate_kind_of(const NetlinkAttrs& rate) {
  if (rate.get(NL80211_RATE_INFO_EHT_MCS)) return Nl80211RateKind::eht;
  if (rate.get(NL80211_RATE_INFO_HE_MCS)) return Nl80211RateKind::he;
  if (rate.get(NL80211_RATE_INFO_VHT_MCS)) return Nl80211RateKind::vht;
  if (rate.get(NL80211_RATE_INFO_MCS)) return Nl80211RateKind::ht;
  return Nl80211RateKind::legacy;
}

// kbit/s of a nested rate-info block; 0 when it names no rate.
std::uint32_t rate_kbit(const NetlinkAttrs& rate) {
  // The 32-bit field wins because the 16-bit one ends at 65535 units, about 6.55 Gbit/s. A value
  // of 8667 units becomes 866700 kbit/s.
  if (const auto r32 = rate.value<std::uint32_t>(NL80211_RATE_INFO_BITRATE32)) return *r32 * kKbitPer100Kbit;
  if (const auto r16 = rate.value<std::uint16_t>(NL80211_RATE_INFO_BITRATE)) return *r16 * kKbitPer100Kbit;
  return 0;
}

}  // namespace

// Only the interface index is required; a missing type or frequency becomes 0 and a missing SSID
// stays empty.
std::optional<Nl80211Interface> parse_nl80211_interface(const nlmsghdr& msg) {
  genlmsghdr g{};
  if (!genl_header(msg, g) || g.cmd != NL80211_CMD_NEW_INTERFACE) return std::nullopt;
  const NetlinkAttrs attrs(msg, GENL_HDRLEN);
  const auto index = attrs.value<std::uint32_t>(NL80211_ATTR_IFINDEX);
  if (!index) return std::nullopt;
  Nl80211Interface out;
  out.ifindex = static_cast<int>(*index);
  out.iftype = attrs.value<std::uint32_t>(NL80211_ATTR_IFTYPE).value_or(0);
  out.freq_mhz = attrs.value<std::uint32_t>(NL80211_ATTR_WIPHY_FREQ).value_or(0);
  // An SSID is raw octets that may include NUL, so it is copied by length and not as a C string.
  if (const auto ssid = attrs.bytes(NL80211_ATTR_SSID); ssid && !ssid->empty() && ssid->size() <= kMaxSsidBytes)
    out.ssid.assign(ssid->data(), ssid->size());
  return out;
}

std::optional<Nl80211Station> parse_nl80211_station(const nlmsghdr& msg) {
  genlmsghdr g{};
  if (!genl_header(msg, g) || g.cmd != NL80211_CMD_NEW_STATION) return std::nullopt;
  const NetlinkAttrs attrs(msg, GENL_HDRLEN);
  const auto info_raw = attrs.bytes(NL80211_ATTR_STA_INFO);
  if (!info_raw) return std::nullopt;
  const NetlinkAttrs info(info_raw->data(), info_raw->size());
  Nl80211Station out;
  // The attribute is one byte holding signed dBm: 0xC4 read as int8 is -60, while an unsigned read
  // would give 196. Without it signal_dbm stays empty, which differs from 0 dBm.
  if (const auto s = info.value<std::int8_t>(NL80211_STA_INFO_SIGNAL)) out.signal_dbm = *s;
  Nl80211RateKind rx_kind = Nl80211RateKind::none;
  if (const auto rx = info.bytes(NL80211_STA_INFO_RX_BITRATE)) {
    const NetlinkAttrs rate(rx->data(), rx->size());
    out.rx_kbit = rate_kbit(rate);
    rx_kind = rate_kind_of(rate);
  }
  // A tx block decides the kind even when it only shows legacy; the rx kind counts only when the
  // tx block is absent.
  if (const auto tx = info.bytes(NL80211_STA_INFO_TX_BITRATE)) {
    const NetlinkAttrs rate(tx->data(), tx->size());
    out.tx_kbit = rate_kbit(rate);
    out.rate_kind = rate_kind_of(rate);
  } else {
    out.rate_kind = rx_kind;
  }
  return out;
}

// Takes any command, so the receiver has to filter on cmd.
std::optional<Nl80211Event> parse_nl80211_event(const nlmsghdr& msg) {
  genlmsghdr g{};
  if (!genl_header(msg, g)) return std::nullopt;
  const NetlinkAttrs attrs(msg, GENL_HDRLEN);
  Nl80211Event out;
  out.cmd = g.cmd;
  out.ifindex = static_cast<int>(attrs.value<std::uint32_t>(NL80211_ATTR_IFINDEX).value_or(0));
  return out;
}

int channel_of_frequency(std::uint32_t f) {
  // Channel centre frequencies: 2.4 GHz ch = (f - 2407) / 5 (ch 14 at 2484);
  // 5 GHz ch = (f - 5000) / 5; 6 GHz ch = (f - 5950) / 5 (ch 2 at 5935);
  // 60 GHz ch = (f - 56160) / 2160.
  constexpr std::uint32_t kChannelStepMhz = 5;
  constexpr std::uint32_t kBand24BaseMhz = 2407;
  constexpr std::uint32_t kCh14Mhz = 2484;
  constexpr int kCh14 = 14;
  constexpr std::uint32_t kBand5BaseMhz = 5000;
  constexpr std::uint32_t kBand5LowMhz = 4910;
  constexpr std::uint32_t kBand5HighMhz = 5885;
  constexpr std::uint32_t kBand6BaseMhz = 5950;
  constexpr std::uint32_t kBand6HighMhz = 7125;
  constexpr std::uint32_t kCh2Of6GhzMhz = 5935;
  constexpr int kCh2 = 2;
  constexpr std::uint32_t kBand60BaseMhz = 56160;
  constexpr std::uint32_t kBand60LowMhz = 58320;
  constexpr std::uint32_t kBand60HighMhz = 70200;
  constexpr std::uint32_t kBand60StepMhz = 2160;
  // Channel 14 lies off the 5 MHz grid: the formula would give (2484 - 2407) / 5 = 15, so it is
  // matched on its own.
  if (f == kCh14Mhz) return kCh14;
  // The lower bound keeps the unsigned subtraction above zero. 2437 gives 30 / 5 = channel 6; 2410
  // lies below channel 1 and divides down to 0, the unknown answer.
  if (f > kBand24BaseMhz && f < kCh14Mhz) return static_cast<int>((f - kBand24BaseMhz) / kChannelStepMhz);
  if (f == kCh2Of6GhzMhz) return kCh2;
  if (f > kBand6BaseMhz && f <= kBand6HighMhz) return static_cast<int>((f - kBand6BaseMhz) / kChannelStepMhz);
  if (f >= kBand5LowMhz && f <= kBand5HighMhz) return static_cast<int>((f - kBand5BaseMhz) / kChannelStepMhz);
  if (f >= kBand60LowMhz && f <= kBand60HighMhz) return static_cast<int>((f - kBand60BaseMhz) / kBand60StepMhz);
  return 0;
}

#ifdef TEQO_HAVE_LIBNL
namespace {

struct SockDeleter {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
using SockPtr = std::unique_ptr<nl_sock, SockDeleter>;

// Shared between one receive call and its callbacks through their void pointer. on_msg is borrowed
// and must outlive the receive; error is a positive errno, 0 for success.
struct QueryState {
  const std::function<void(const nlmsghdr&)>* on_msg = nullptr;
  bool done = false;
  int error = 0;
};

int on_valid(nl_msg* m, void* arg) {
  auto* st = static_cast<QueryState*>(arg);
  (*st->on_msg)(*nlmsg_hdr(m));
  return NL_OK;
}
int on_finish(nl_msg*, void* arg) {
  static_cast<QueryState*>(arg)->done = true;
  return NL_SKIP;
}
int on_ack(nl_msg*, void* arg) {
  static_cast<QueryState*>(arg)->done = true;
  return NL_STOP;
}
// The kernel reports a negative errno, turned positive here. Setting done as well lets run_query
// return this error instead of a general EIO.
int on_error(sockaddr_nl*, nlmsgerr* err, void* arg) {
  auto* st = static_cast<QueryState*>(arg);
  st->error = err->error < 0 ? -err->error : err->error;
  st->done = true;
  return NL_STOP;
}

// A connected generic-netlink socket and the nl80211 family id, or an errno.
SockPtr connect_nl80211(int* family, int* error) {
  // The smart pointer owns the socket from here, so the early returns below free it. On success
  // *error is left as it was.
  SockPtr sock(nl_socket_alloc());
  if (!sock) {
    *error = ENOMEM;
    return nullptr;
  }
  if (genl_connect(sock.get()) < 0) {
    *error = ENOTSUP;
    return nullptr;
  }
  *family = genl_ctrl_resolve(sock.get(), NL80211_GENL_NAME);
  if (*family < 0) {
    *error = ENOENT;  // no cfg80211 in this kernel: no Wi-Fi here
    return nullptr;
  }
  return sock;
}

// Runs one request to its end and returns 0 or a positive errno. on_msg may already have seen some
// messages when an error comes back, so callers must discard partial results.
int run_query(std::uint8_t cmd, int ifindex, bool dump, const std::function<void(const nlmsghdr&)>& on_msg) {
  int family = 0;
  int error = 0;
  SockPtr sock = connect_nl80211(&family, &error);
  if (!sock) return error;
  const timeval tv{kQueryReceiveTimeoutS, 0};
  // Bounds each wait for a reply, not the query as a whole.
  setsockopt(nl_socket_get_fd(sock.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  nl_msg* msg = nlmsg_alloc();
  if (msg == nullptr) return ENOMEM;
  genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, dump ? NLM_F_DUMP : 0, cmd, 0);
  // With ifindex 0 the attribute is left out and the dump is not narrowed to one interface.
  if (ifindex > 0) nla_put_u32(msg, NL80211_ATTR_IFINDEX, static_cast<std::uint32_t>(ifindex));
  QueryState st;
  st.on_msg = &on_msg;
  nl_socket_modify_cb(sock.get(), NL_CB_VALID, NL_CB_CUSTOM, on_valid, &st);
  nl_socket_modify_cb(sock.get(), NL_CB_FINISH, NL_CB_CUSTOM, on_finish, &st);
  nl_socket_modify_cb(sock.get(), NL_CB_ACK, NL_CB_CUSTOM, on_ack, &st);
  nl_socket_modify_err_cb(sock.get(), NL_CB_CUSTOM, on_error, &st);
  const int sent = nl_send_auto(sock.get(), msg);
  nlmsg_free(msg);
  if (sent < 0) return EIO;
  while (!st.done) {
    // A negative result with done set means a callback ended the exchange, so the loop exits and
    // its error is returned. Without done, the receive itself failed.
    if (nl_recvmsgs_default(sock.get()) < 0 && !st.done) return st.error != 0 ? st.error : EIO;
  }
  return st.error;
}

class LibnlEventStream final : public Nl80211EventStream {
 public:
  explicit LibnlEventStream(SockPtr sock) : sock_(std::move(sock)) {}
  bool poll_events(int timeout_ms, const std::function<void(const Nl80211Event&)>& on_event) override {
    pollfd p{nl_socket_get_fd(sock_.get()), POLLIN, 0};
    const int n = poll(&p, 1, timeout_ms);
    // A signal that interrupts the wait is no socket failure; it counts as a quiet period, like a
    // timeout.
    if (n < 0) return errno == EINTR;
    if (n == 0) return true;
    if (p.revents & (POLLERR | POLLNVAL)) return false;
    const std::function<void(const nlmsghdr&)> on_msg = [&](const nlmsghdr& m) {
      if (const auto ev = parse_nl80211_event(m)) on_event(*ev);
    };
    // This state dies with the call, so the callback is registered again on each call before
    // anything is received.
    QueryState st;
    st.on_msg = &on_msg;
    nl_socket_modify_cb(sock_.get(), NL_CB_VALID, NL_CB_CUSTOM, on_valid, &st);
    const int r = nl_recvmsgs_default(sock_.get());
    // The socket is nonblocking, so finding nothing to read after the wakeup is normal and keeps
    // the stream alive.
    return r >= 0 || r == -NLE_AGAIN;
  }

 private:
  SockPtr sock_;
};

}  // namespace

RtnlResult<std::vector<Nl80211Interface>> nl80211_interfaces() {
  RtnlResult<std::vector<Nl80211Interface>> out;
  out.error = run_query(NL80211_CMD_GET_INTERFACE, 0, true, [&](const nlmsghdr& m) {
    if (auto i = parse_nl80211_interface(m)) out.value.push_back(std::move(*i));
  });
  // A dump that fails midway leaves some interfaces in the list; they are dropped so that an error
  // never comes with a partial list.
  if (!out.ok()) out.value.clear();
  return out;
}

RtnlResult<std::optional<Nl80211Station>> nl80211_station(int ifindex) {
  RtnlResult<std::optional<Nl80211Station>> out;
  // run_query would leave out a non-positive index and so lose the filter, hence the early ENODEV.
  if (ifindex <= 0) {
    out.error = ENODEV;
    return out;
  }
  out.error = run_query(NL80211_CMD_GET_STATION, ifindex, true, [&](const nlmsghdr& m) {
    // The first station that parses is kept and later ones are ignored.
    if (!out.value) out.value = parse_nl80211_station(m);
  });
  if (!out.ok()) out.value.reset();
  return out;
}

std::unique_ptr<Nl80211EventStream> Nl80211EventStream::open(int* error) {
  int family = 0;
  int err = 0;
  SockPtr sock = connect_nl80211(&family, &err);
  if (!sock) {
    if (error != nullptr) *error = err;
    return nullptr;
  }
  // Multicast events do not answer a request of this socket, so their sequence numbers would fail
  // libnl's check.
  nl_socket_disable_seq_check(sock.get());
  // All three groups are required; one failure drops the socket and any memberships already
  // joined.
  for (const char* group : {NL80211_MULTICAST_GROUP_SCAN, NL80211_MULTICAST_GROUP_MLME, NL80211_MULTICAST_GROUP_CONFIG}) {
    const int id = genl_ctrl_resolve_grp(sock.get(), NL80211_GENL_NAME, group);
    if (id < 0 || nl_socket_add_membership(sock.get(), id) < 0) {
      if (error != nullptr) *error = ENOENT;
      return nullptr;
    }
  }
  // Comes last because resolving the groups above waits for kernel replies on this same socket.
  nl_socket_set_nonblocking(sock.get());
  return std::make_unique<LibnlEventStream>(std::move(sock));
}

#else  // no libnl in this build: no Wi-Fi facts

RtnlResult<std::vector<Nl80211Interface>> nl80211_interfaces() { return {{}, ENOTSUP}; }
RtnlResult<std::optional<Nl80211Station>> nl80211_station(int) { return {{}, ENOTSUP}; }
std::unique_ptr<Nl80211EventStream> Nl80211EventStream::open(int* error) {
  if (error != nullptr) *error = ENOTSUP;
  return nullptr;
}

#endif

}  // namespace lineest::os
