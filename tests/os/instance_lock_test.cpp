// The single-instance lock and its command socket.
#include <gtest/gtest.h>

#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "lineest/os/instance_lock.h"
#include "tests/support/temp_dir.h"

namespace lineest::os {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// Both claims come from this one process, so the lock has to conflict between two claims and not
// just between two processes.
TEST(InstanceLock, SecondClaimSeesTheFirstAndTalksToIt) {
  TempDir dir;
  InstanceLock first;
  ASSERT_EQ(claim_single_instance(dir.path(), "t", first), InstanceClaim::first);
  InstanceLock second;
  EXPECT_EQ(claim_single_instance(dir.path(), "t", second), InstanceClaim::already_running);
  // The losing claim holds no lock descriptor, which is why this test releases only the other two.
  EXPECT_EQ(second.lock_fd, -1);

  // Receiving has to return empty at once when nothing is queued. A blocking read would hang the
  // test here.
  EXPECT_FALSE(receive_instance_command(first.socket_fd).has_value()) << "nothing pending";
  ASSERT_TRUE(send_instance_command(dir.path(), "t", "activate", 0));
  ASSERT_TRUE(send_instance_command(dir.path(), "t", "close", 0));
  // Both commands were queued before the first read, so each call must hand back one whole
  // message, oldest first, and not the two run together.
  EXPECT_EQ(receive_instance_command(first.socket_fd), std::optional<std::string>("activate"));
  EXPECT_EQ(receive_instance_command(first.socket_fd), std::optional<std::string>("close"));

  release_single_instance(first);
  EXPECT_FALSE(send_instance_command(dir.path(), "t", "activate", 0)) << "socket removed";
  InstanceLock again;
  EXPECT_EQ(claim_single_instance(dir.path(), "t", again), InstanceClaim::first) << "lock released";
  release_single_instance(again);
}

TEST(InstanceLock, StaleSocketFileIsReplaced) {
  TempDir dir;
  {
    // A socket file left behind by a crashed run.
    const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir.file("t.sock");
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Closing a bound Unix socket leaves its file in place, and a later bind to that path fails
    // with EADDRINUSE. The claim below succeeds only if it clears the old file first.
    close(s);
  }
  InstanceLock lock;
  ASSERT_EQ(claim_single_instance(dir.path(), "t", lock), InstanceClaim::first);
  EXPECT_TRUE(send_instance_command(dir.path(), "t", "activate", 0));
  EXPECT_EQ(receive_instance_command(lock.socket_fd), std::optional<std::string>("activate"));
  release_single_instance(lock);
}

TEST(InstanceLock, RuntimeDirMustBePrivate) {
  TempDir dir;
  // The mode is set explicitly so that the outcome doesn't depend on the umask or on how the
  // folder was made.
  chmod(dir.path().c_str(), 0700);
  {
    ScopedEnv env("XDG_RUNTIME_DIR", dir.path().c_str());
    EXPECT_EQ(instance_runtime_dir(), dir.path());
  }
  chmod(dir.path().c_str(), 0755);
  {
    ScopedEnv env("XDG_RUNTIME_DIR", dir.path().c_str());
    const std::string fallback = instance_runtime_dir();
    EXPECT_NE(fallback, dir.path()) << "a folder others can read is not used";
    // The user id in the name gives each user a separate fallback folder under the shared /tmp.
    EXPECT_EQ(fallback, "/tmp/teqo_ledrix-" + std::to_string(getuid()));
  }
  {
    // A relative value would point to a different place for each working directory, so it is
    // passed over.
    ScopedEnv env("XDG_RUNTIME_DIR", "relative/path");
    EXPECT_NE(instance_runtime_dir(), "relative/path");
  }
  EXPECT_EQ(claim_single_instance("", "t", *std::make_unique<InstanceLock>()), InstanceClaim::failed);
}

}  // namespace
}  // namespace lineest::os
