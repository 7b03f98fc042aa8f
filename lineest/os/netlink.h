// One small netlink library under every kernel table read (links, routes,
// neighbours, addresses, socket diagnostics). Callers build a request, give a
// per-message callback and never see sequence numbers, EINTR or truncation.
// Replies are parsed by walk_messages, which tests feed with recorded dumps.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lineest::os {

// Called for each reply message; return false to stop reading early.
using NetlinkMessageFn = std::function<bool(const nlmsghdr& msg)>;

// A request under construction: header, fixed family struct, then attributes.
class NetlinkRequest {
 public:
  NetlinkRequest(std::uint16_t type, std::uint16_t flags);
  // Appends the fixed family header (ifinfomsg, rtmsg, ...) right after nlmsghdr.
  template <typename T>
  T& add_struct(const T& value) {
    const std::size_t off = append(&value, sizeof value);
    return *reinterpret_cast<T*>(buf_.data() + off);
  }
  void add_attr(std::uint16_t type, const void* data, std::size_t len);
  template <typename T>
  void add_attr_value(std::uint16_t type, const T& value) {
    add_attr(type, &value, sizeof value);
  }
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  std::size_t size() const { return buf_.size(); }

 private:
  std::size_t append(const void* data, std::size_t len);
  std::vector<unsigned char> buf_;
};

class NetlinkSocket {
 public:
  // Opens a netlink socket of the protocol (NETLINK_ROUTE, NETLINK_SOCK_DIAG);
  // empty optional with errno_out set when the kernel refuses.
  static std::optional<NetlinkSocket> open(int protocol, int* errno_out = nullptr);
  NetlinkSocket(NetlinkSocket&& other) noexcept;
  NetlinkSocket& operator=(NetlinkSocket&& other) noexcept;
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  ~NetlinkSocket();

  // Sends the request and feeds every reply to on_msg until the dump ends
  // (NLMSG_DONE), the kernel acknowledges, or on_msg returns false. Returns 0, or
  // the errno of a failure (a kernel NLMSG_ERROR is returned as its positive errno).
  int transact(NetlinkRequest& req, const NetlinkMessageFn& on_msg);

  // When set, every reply datagram of later transactions is appended here as a
  // length-prefixed record (a recording that replay_messages can feed back).
  void record_to(std::string* sink) { record_ = sink; }

 private:
  explicit NetlinkSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint32_t seq_ = 0;
  std::string* record_ = nullptr;
  std::vector<unsigned char> rx_buf_;  // kept across transactions: hot readers poll at 1 kHz
};

// Walks the messages of one reply datagram with full length checks. Returns
// false when on_msg asked to stop or when the stream ends (DONE / error seen);
// error_out receives a kernel error code (positive) when an NLMSG_ERROR carries one.
enum class WalkResult { more, done, stopped, malformed };
WalkResult walk_messages(const void* data, std::size_t len, const NetlinkMessageFn& on_msg,
                         int* error_out);

// Feeds a recording made with record_to through walk_messages.
int replay_messages(std::string_view recording, const NetlinkMessageFn& on_msg);

// Attributes of a message, indexed by type, each checked to lie inside the message.
class NetlinkAttrs {
 public:
  // Parses the attributes that follow a fixed header of header_len bytes.
  NetlinkAttrs(const nlmsghdr& msg, std::size_t header_len);
  // Parses a nested attribute block.
  NetlinkAttrs(const void* data, std::size_t len);
  const rtattr* get(std::uint16_t type) const;
  // A fixed-size value; a shorter attribute is zero-filled (older kernels).
  template <typename T>
  std::optional<T> value(std::uint16_t type) const {
    const rtattr* a = get(type);
    if (a == nullptr) return std::nullopt;
    T out{};
    copy_payload(a, &out, sizeof out);
    return out;
  }
  std::optional<std::string> string(std::uint16_t type) const;
  std::optional<std::string_view> bytes(std::uint16_t type) const;

 private:
  void parse(const unsigned char* p, std::size_t len);
  static void copy_payload(const rtattr* a, void* out, std::size_t size);
  std::vector<const rtattr*> by_type_;
};

}  // namespace lineest::os
