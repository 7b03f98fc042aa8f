// The inet_diag dump of this process's own loopback connection: the row carries
// both ends and the socket's inode, which own_socket_inodes finds.
#include "lineest/os/sock_diag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace lineest::os {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

TEST(SockDiag, DumpFindsOwnLoopbackConnection) {
  Fd listener{socket(AF_INET, SOCK_STREAM, 0)};
  ASSERT_GE(listener.fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener.fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Fd client{socket(AF_INET, SOCK_STREAM, 0)};
  ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Fd accepted{accept(listener.fd, nullptr, nullptr)};
  ASSERT_GE(accepted.fd, 0);
  struct stat st{};
  ASSERT_EQ(fstat(client.fd, &st), 0);

  std::string record;
  const auto rows = dump_tcp_sockets(AF_INET, 1u << TCP_ESTABLISHED, &record);
  ASSERT_TRUE(rows.ok()) << rows.error;
  const auto it = std::find_if(rows.value.begin(), rows.value.end(),
                               [&](const TcpSocketRow& r) { return r.inode == st.st_ino; });
  ASSERT_NE(it, rows.value.end());
  EXPECT_EQ(it->remote_port, ntohs(addr.sin_port));
  EXPECT_EQ(it->remote.to_string(), "127.0.0.1");
  EXPECT_EQ(it->state, TCP_ESTABLISHED);
  for (const auto& r : rows.value) EXPECT_EQ(r.state, TCP_ESTABLISHED);

  // The recording replays through the same parser.
  const auto replayed = tcp_sockets_from_recording(record);
  EXPECT_EQ(replayed.value.size(), rows.value.size());

  const auto own = own_socket_inodes();
  EXPECT_TRUE(std::binary_search(own.begin(), own.end(), static_cast<std::uint64_t>(st.st_ino)));
  EXPECT_TRUE(own_socket_inodes("/nonexistent").empty());

  // The owner of the socket by its inode is this process; an inode nobody holds has none.
  const auto owners = socket_owners({static_cast<std::uint64_t>(st.st_ino), 1});
  ASSERT_EQ(owners.count(st.st_ino), 1u);
  EXPECT_EQ(owners.at(st.st_ino), static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(owners.count(1), 0u);
  EXPECT_TRUE(socket_owners({static_cast<std::uint64_t>(st.st_ino)}, "/nonexistent").empty());
  EXPECT_EQ(dump_tcp_sockets(AF_UNIX, 1).error, EAFNOSUPPORT);
}

}  // namespace
}  // namespace lineest::os
