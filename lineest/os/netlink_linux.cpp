/*
 * Speaks netlink with the kernel: builds requests, sends them, and checks and decodes the replies.
 * A caller fills a NetlinkRequest, fixed struct before attributes, and passes it to transact,
 * which numbers and sends it and hands each datagram to walk_messages; the callback can then read
 * a message through NetlinkAttrs. Replayed recordings go through walk_messages too. Messages and
 * attributes are pointers into the datagram's memory, so what a callback wants to keep it must
 * copy.
 */
#include "lineest/os/netlink.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

namespace lineest::os {
namespace {
constexpr std::size_t kReceiveBufferBytes = 64 * 1024;  // large dumps come in 16-32 KiB datagrams
constexpr int kReceiveTimeoutMs = 2000;                 // a kernel that never answers is a failure
constexpr std::uint16_t kMaxAttrType = 512;             // above every attribute we read
}  // namespace

NetlinkRequest::NetlinkRequest(std::uint16_t type, std::uint16_t flags) {
  nlmsghdr h{};
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  h.nlmsg_len = NLMSG_HDRLEN;
  buf_.resize(NLMSG_HDRLEN);
  std::memcpy(buf_.data(), &h, sizeof h);
}

// Places a block at the next 4-byte boundary with zero padding behind it. Returns an offset rather
// than a pointer, because a later resize can move buf_.
std::size_t NetlinkRequest::append(const void* data, std::size_t len) {
  const std::size_t off = NLMSG_ALIGN(buf_.size());
  buf_.resize(off + NLMSG_ALIGN(len), 0);
  std::memcpy(buf_.data() + off, data, len);
  header()->nlmsg_len = static_cast<std::uint32_t>(buf_.size());
  return off;
}

void NetlinkRequest::add_attr(std::uint16_t type, const void* data, std::size_t len) {
  rtattr a{};
  a.rta_type = type;
  // rta_len leaves out the padding while the buffer includes it: a 5-byte payload gives rta_len 9
  // but takes up 12 bytes.
  a.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
  const std::size_t off = NLMSG_ALIGN(buf_.size());
  buf_.resize(off + RTA_SPACE(len), 0);
  std::memcpy(buf_.data() + off, &a, sizeof a);
  if (len > 0) std::memcpy(buf_.data() + off + RTA_LENGTH(0), data, len);
  header()->nlmsg_len = static_cast<std::uint32_t>(buf_.size());
}

std::optional<NetlinkSocket> NetlinkSocket::open(int protocol, int* errno_out) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    if (errno_out) *errno_out = errno;
    return std::nullopt;
  }
  // Without a timeout recvmsg could block forever; with it, transact returns EAGAIN after 2
  // seconds of silence.
  timeval tv{};
  tv.tv_sec = kReceiveTimeoutMs / 1000;
  tv.tv_usec = (kReceiveTimeoutMs % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The result of this option is ignored, so kernels that lack strict checking still work.
  const int one = 1;
  ::setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof one);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // errno is saved before close, which may change it.
    if (errno_out) *errno_out = errno;
    ::close(fd);
    return std::nullopt;
  }
  if (errno_out) *errno_out = 0;
  return NetlinkSocket(fd);
}

NetlinkSocket::NetlinkSocket(NetlinkSocket&& other) noexcept
    : fd_(other.fd_), seq_(other.seq_), record_(other.record_), rx_buf_(std::move(other.rx_buf_)) {
  // The source gives up the descriptor, or its destructor would close the one now in use here.
  other.fd_ = -1;
}

NetlinkSocket& NetlinkSocket::operator=(NetlinkSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    seq_ = other.seq_;
    record_ = other.record_;
    rx_buf_ = std::move(other.rx_buf_);
    other.fd_ = -1;
  }
  return *this;
}

NetlinkSocket::~NetlinkSocket() {
  if (fd_ >= 0) ::close(fd_);
}

WalkResult walk_messages(const void* data, std::size_t len, const NetlinkMessageFn& on_msg,
                         int* error_out) {
  // Callers read the messages through nlmsghdr references and their attributes
  // through rtattr pointers: a datagram that does not start on a message boundary
  // (a recording's records follow 4-byte length prefixes of any alignment) is
  // walked from an aligned copy.
  if (reinterpret_cast<std::uintptr_t>(data) % alignof(nlmsghdr) != 0) {
    // Rounds up to whole headers: 20 bytes need two 16-byte elements. The copy dies on return, so
    // on_msg must not keep pointers into it.
    std::vector<nlmsghdr> aligned((len + sizeof(nlmsghdr) - 1) / sizeof(nlmsghdr));
    if (len > 0) std::memcpy(aligned.data(), data, len);
    return walk_messages(aligned.data(), len, on_msg, error_out);
  }
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t left = len;
  while (left >= NLMSG_HDRLEN) {
    nlmsghdr h{};
    std::memcpy(&h, p, sizeof h);
    // A length of 0 would stall the walk, and one above left would read past the datagram.
    // Messages before the broken one have already reached on_msg.
    if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > left) return WalkResult::malformed;
    const auto* msg = reinterpret_cast<const nlmsghdr*>(p);
    if (h.nlmsg_type == NLMSG_DONE) return WalkResult::done;
    if (h.nlmsg_type == NLMSG_ERROR) {
      if (h.nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return WalkResult::malformed;
      nlmsgerr err{};
      std::memcpy(&err, NLMSG_DATA(msg), sizeof err);
      // 0 is a plain acknowledgement; the kernel sends -errno. Anything else (a
      // positive code, INT_MIN, which has no positive counterpart) is a broken reply.
      if (error_out) *error_out = (err.error <= 0 && err.error != INT_MIN) ? -err.error : EPROTO;
      return WalkResult::done;
    }
    if (h.nlmsg_type != NLMSG_NOOP && !on_msg(*msg)) return WalkResult::stopped;
    const std::size_t step = NLMSG_ALIGN(h.nlmsg_len);
    // The last message may lack padding: with 18 bytes left and a length of 18, step is 20 and
    // left would wrap.
    if (step >= left) break;
    p += step;
    left -= step;
  }
  return WalkResult::more;
}

// on_msg must not call transact on the same socket, since the inner call would overwrite rx_buf_
// while it is being walked.
int NetlinkSocket::transact(NetlinkRequest& req, const NetlinkMessageFn& on_msg) {
  if (fd_ < 0) return EBADF;
  nlmsghdr* h = req.header();
  h->nlmsg_seq = ++seq_;
  h->nlmsg_flags |= NLM_F_REQUEST;
  // NLM_F_DUMP consists of two bits, so the whole mask is compared; one bit alone is not a dump.
  const bool dump = (h->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t n = ::sendto(fd_, h, req.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                               sizeof kernel);
    if (n >= 0) break;
    if (errno != EINTR) return errno;
  }
  if (rx_buf_.size() < kReceiveBufferBytes) rx_buf_.resize(kReceiveBufferBytes);
  std::vector<unsigned char>& buf = rx_buf_;
  for (;;) {
    iovec iov{buf.data(), buf.size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd_, &mh, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (mh.msg_flags & MSG_TRUNC) return EMSGSIZE;
    if (record_) {
      const std::uint32_t rec_len = static_cast<std::uint32_t>(n);
      record_->append(reinterpret_cast<const char*>(&rec_len), sizeof rec_len);
      record_->append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
    }
    // Messages of an older request (a timed-out earlier call) are skipped by sequence.
    bool stale = false;
    int kernel_error = 0;
    // Passes on only messages with the current number. An older one marks the datagram stale, so a
    // single-answer request keeps waiting instead of returning with nothing.
    const NetlinkMessageFn filtered = [&](const nlmsghdr& m) {
      if (m.nlmsg_seq != seq_) {
        stale = true;
        return true;
      }
      return on_msg(m);
    };
    const WalkResult r = walk_messages(buf.data(), static_cast<std::size_t>(n), filtered,
                                       &kernel_error);
    if (r == WalkResult::malformed) return EBADMSG;
    if (r == WalkResult::stopped) return 0;
    if (r == WalkResult::done) return kernel_error;
    if (!dump && !stale) return 0;  // a single answer without an acknowledgement
  }
}

// Each record is a 4-byte length and one datagram. No sequence filter applies here, and the first
// record that ends a dump ends the replay.
int replay_messages(std::string_view recording, const NetlinkMessageFn& on_msg) {
  std::size_t pos = 0;
  while (pos + sizeof(std::uint32_t) <= recording.size()) {
    std::uint32_t len = 0;
    std::memcpy(&len, recording.data() + pos, sizeof len);
    pos += sizeof len;
    if (len > recording.size() - pos) return EBADMSG;
    int kernel_error = 0;
    const WalkResult r = walk_messages(recording.data() + pos, len, on_msg, &kernel_error);
    pos += len;
    if (r == WalkResult::malformed) return EBADMSG;
    if (r == WalkResult::stopped) return 0;
    if (r == WalkResult::done) return kernel_error;
  }
  return 0;
}

NetlinkAttrs::NetlinkAttrs(const nlmsghdr& msg, std::size_t header_len) {
  const std::size_t off = NLMSG_HDRLEN + NLMSG_ALIGN(header_len);
  if (msg.nlmsg_len < off) return;
  parse(reinterpret_cast<const unsigned char*>(&msg) + off, msg.nlmsg_len - off);
}

NetlinkAttrs::NetlinkAttrs(const void* data, std::size_t len) {
  parse(static_cast<const unsigned char*>(data), len);
}

// Stores pointers into the caller's memory, which must outlive this object. A malformed attribute
// ends the walk but keeps those before it; for a repeated type the last one wins.
void NetlinkAttrs::parse(const unsigned char* p, std::size_t len) {
  while (len >= sizeof(rtattr)) {
    rtattr a{};
    std::memcpy(&a, p, sizeof a);
    if (a.rta_len < sizeof(rtattr) || a.rta_len > len) return;
    // Removes the flag bits: 0x8012 becomes 0x12, so a nested attribute is found under its plain
    // type.
    const std::uint16_t type = a.rta_type & NLA_TYPE_MASK;
    if (type < kMaxAttrType) {
      if (by_type_.size() <= type) by_type_.resize(type + 1, nullptr);
      by_type_[type] = reinterpret_cast<const rtattr*>(p);
    }
    const std::size_t step = RTA_ALIGN(a.rta_len);
    if (step >= len) return;
    p += step;
    len -= step;
  }
}

const rtattr* NetlinkAttrs::get(std::uint16_t type) const {
  return type < by_type_.size() ? by_type_[type] : nullptr;
}

void NetlinkAttrs::copy_payload(const rtattr* a, void* out, std::size_t size) {
  // Cannot wrap, as parse admits only lengths of at least 4. A longer attribute is cut to size.
  const std::size_t have = a->rta_len - RTA_LENGTH(0);
  std::memcpy(out, RTA_DATA(a), have < size ? have : size);
}

std::optional<std::string_view> NetlinkAttrs::bytes(std::uint16_t type) const {
  const rtattr* a = get(type);
  if (a == nullptr) return std::nullopt;
  return std::string_view(static_cast<const char*>(RTA_DATA(a)), a->rta_len - RTA_LENGTH(0));
}

// Cuts at the first zero byte: "eth0" sent with its terminator is 5 bytes and gives 4 characters.
// Text without a terminator is taken whole.
std::optional<std::string> NetlinkAttrs::string(std::uint16_t type) const {
  auto b = bytes(type);
  if (!b) return std::nullopt;
  std::string s(*b);
  const auto nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  return s;
}

}  // namespace lineest::os
