// The metered flag read over D-Bus: a private bus (dbus-daemon on a unix
// socket in a temporary folder, given as the system bus through
// DBUS_SYSTEM_BUS_ADDRESS) with a stand-in NetworkManager object that exposes
// "Metered"; without a bus the answer is empty (unknown).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "lineest/os/nm_metered.h"
#include "tests/support/temp_dir.h"

#if defined(TEQO_HAVE_GIO)
#include <gio/gio.h>
#endif

namespace lineest {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// Nothing in this test creates the socket path it puts in the environment, so connecting fails and
// the reader has to answer with an empty optional.
TEST(NmMetered, NoBusIsUnknown) {
  TempDir dir;
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.file("no_bus")).c_str());
  EXPECT_FALSE(os::nm_primary_metered(200).has_value());
}

#if defined(TEQO_HAVE_GIO)
// GDBus checks property reads against this description, so the type 'u' here and the variant built
// in get_property must change together.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.NetworkManager'>"
    "<property name='Metered' type='u' access='read'/></interface></node>";

// A stand-in NetworkManager on its own bus connection, served by its own thread.
class FakeNetworkManager {
 public:
  // Everything on the bus is set up in the caller's thread, and only then does the serving thread
  // start, so ready() is settled once the constructor returns.
  FakeNetworkManager(const std::string& address, std::uint32_t metered) : metered_(metered) {
    context_ = g_main_context_new();
    // GDBus delivers calls on a registered object to the context that is thread-default at
    // registration. Pushing context_ first is what routes property reads to serve_ rather than to
    // the test thread, which is blocked in the reader.
    g_main_context_push_thread_default(context_);
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_ != nullptr) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      // The method slot stays null because the interface declares no methods; GDBus itself answers
      // the standard Properties calls and asks the second slot for the value.
      static const GDBusInterfaceVTable vtable = {nullptr, &FakeNetworkManager::get_property, nullptr, {}};
      g_dbus_connection_register_object(bus_, "/org/freedesktop/NetworkManager", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.NetworkManager", 4u),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      owned_ = r != nullptr;
      if (r != nullptr) g_variant_unref(r);
    }
    // The push also made this thread the owner of the context, so it has to be released here
    // before serve_ can take it over.
    g_main_context_pop_thread_default(context_);
    serve_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      while (!stop_) g_main_context_iteration(context_, TRUE);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~FakeNetworkManager() {
    // The flag is set before the wakeup because the loop blocks inside its iteration: once woken,
    // it tests stop_ again and leaves. Joining before the connection and context are released
    // keeps get_property from running on a dying object.
    stop_ = true;
    g_main_context_wakeup(context_);
    serve_.join();
    if (bus_ != nullptr) {
      // Closing the connection makes the bus drop the name, which lets the next instance claim it
      // and leaves no owner for the last check of the test.
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_context_unref(context_);
  }
  bool ready() const { return owned_; }

 private:
  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                GError**, gpointer self) {
    if (std::string(name) != "Metered") return nullptr;
    // The new variant is floating, and GDBus takes that reference over, so nothing is released
    // here.
    return g_variant_new_uint32(static_cast<FakeNetworkManager*>(self)->metered_);
  }
  std::uint32_t metered_;
  GMainContext* context_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  bool owned_ = false;
  std::atomic<bool> stop_{false};
  std::thread serve_;
};

TEST(NmMetered, ReadsThePrimaryConnectionsMeteredValue) {
  if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
  TempDir dir;
  const std::string address = "unix:path=" + dir.file("bus");
  const pid_t daemon = fork();
  if (daemon == 0) {
    // With --nofork the forked pid stays the daemon's own, so the kill and waitpid at the end
    // reach it.
    execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
          ("--address=" + address).c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit skips the exit handlers and buffered output inherited
    // from the test process.
    _exit(127);
  }
  ASSERT_GT(daemon, 0);
  // Waits up to 100 x 20 ms = 2 s for the daemon to create its socket, since connecting earlier
  // would fail.
  for (int i = 0; i < 100 && access(dir.file("bus").c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", address.c_str());
    // Two different values in turn show that each call reads the current object and not an earlier
    // answer.
    for (const std::uint32_t value : {1u, 4u}) {
      FakeNetworkManager nm(address, value);
      ASSERT_TRUE(nm.ready());
      const auto got = os::nm_primary_metered(2000);
      ASSERT_TRUE(got.has_value()) << value;
      EXPECT_EQ(*got, value);
    }
    // The bus without a NetworkManager on it: unknown.
    EXPECT_FALSE(os::nm_primary_metered(2000).has_value());
  }
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
}
#endif

}  // namespace
}  // namespace lineest
