// The process's own credential-passing socket pairs: what WebKit holds for a
// helper process that has not yet sent its process id.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lineest/os/proc_self.h"

namespace {

TEST(ProcSelf, CountsOwnSocketPairsThatAskForCredentialsUntilClosed) {
  const std::size_t before = lineest::os::count_own_credential_socket_pairs();
  int asking[2] = {-1, -1};
  int plain[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, asking), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, plain), 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(asking[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  // Only the end that asks counts; a pair that does not ask is no such socket.
  EXPECT_EQ(lineest::os::count_own_credential_socket_pairs(), before + 1);
  ::close(asking[0]);
  EXPECT_EQ(lineest::os::count_own_credential_socket_pairs(), before);
  for (int fd : {asking[1], plain[0], plain[1]}) ::close(fd);
  // A folder that cannot be read: none.
  EXPECT_EQ(lineest::os::count_own_credential_socket_pairs("/nonexistent-proc-self"), 0u);
}

}  // namespace
