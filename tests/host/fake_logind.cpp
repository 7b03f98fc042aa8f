// A stand-in for logind on a private bus, for the window tests: it owns the login
// manager's name, answers GetSessionByPID with one session path, and emits the
// session and sleep signals named on its standard input, one per line:
//   lock | unlock | sleep | wake | locked-hint 0|1
// It prints "ready" once the name is owned.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Clients find the login manager by this well-known name. The manager path below has an object
// registered on it. The session path is only text handed out in replies and used as the sender
// path of signals, which D-Bus allows without a registered object.
constexpr const char* kName = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/test";
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='GetSessionByPID'><arg type='u' direction='in'/><arg type='o' direction='out'/></method>"
    "<signal name='PrepareForSleep'><arg type='b'/></signal>"
    "</interface></node>";

// Set in OnBusAcquired, which GDBus calls before it requests the name. A command written after
// "ready" has been read therefore finds the connection in place.
GDBusConnection* g_bus = nullptr;

void OnMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
              GDBusMethodInvocation* invocation, gpointer) {
  // The PID argument is ignored, so each caller gets the same session path and the Lock and Unlock
  // signals sent from that path reach whichever process asked.
  if (std::strcmp(method, "GetSessionByPID") == 0) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSessionPath));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

void Emit(const char* path, const char* iface, const char* signal, GVariant* params) {
  // The null destination makes this a broadcast to every subscriber. A floating params value is
  // consumed by the call, so callers do not unref what they pass; null means a signal without
  // arguments.
  g_dbus_connection_emit_signal(g_bus, nullptr, path, iface, signal, params, nullptr);
  // The flush blocks until the signal has left the process, so the "done" line that OnInput prints
  // afterwards tells the test that the signal is already on its way.
  g_dbus_connection_flush_sync(g_bus, nullptr, nullptr);
}

gboolean OnInput(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_free(line);
    std::exit(0);
  }
  // g_strstrip edits the buffer in place and returns the same pointer, so the text must be copied
  // into cmd before the buffer is freed. It also removes the line end, which the exact comparisons
  // below depend on.
  const std::string cmd = g_strstrip(line);
  g_free(line);
  if (cmd == "lock") Emit(kSessionPath, "org.freedesktop.login1.Session", "Lock", nullptr);
  else if (cmd == "unlock") Emit(kSessionPath, "org.freedesktop.login1.Session", "Unlock", nullptr);
  else if (cmd == "sleep") Emit(kManagerPath, "org.freedesktop.login1.Manager", "PrepareForSleep", g_variant_new("(b)", TRUE));
  else if (cmd == "wake") Emit(kManagerPath, "org.freedesktop.login1.Manager", "PrepareForSleep", g_variant_new("(b)", FALSE));
  else if (cmd.rfind("locked-hint ", 0) == 0) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    // Only the last character decides: "locked-hint 1" sends true, and "locked-hint 0" sends
    // false.
    g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(cmd.back() == '1'));
    Emit(kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
         g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr));
  }
  // Printed for an unknown command too, which emits nothing. The echo lets the test match each
  // answer to its line.
  std::printf("done %s\n", cmd.c_str());
  std::fflush(stdout);
  return G_SOURCE_CONTINUE;
}

void OnNameAcquired(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void OnBusAcquired(GDBusConnection* bus, const gchar*, gpointer) {
  g_bus = bus;
  static const GDBusInterfaceVTable vtable = {OnMethod, nullptr, nullptr, {}};
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_dbus_connection_register_object(bus, kManagerPath, info->interfaces[0], &vtable, nullptr, nullptr, nullptr);
  // The registration holds its own reference to the interface description, so the parsed node can
  // be released here.
  g_dbus_node_info_unref(info);
}

}  // namespace

int main() {
  // The bus to serve: DBUS_SYSTEM_BUS_ADDRESS of the test.
  g_bus_own_name(G_BUS_TYPE_SYSTEM, kName, G_BUS_NAME_OWNER_FLAGS_NONE, OnBusAcquired, OnNameAcquired,
                 [](GDBusConnection*, const gchar*, gpointer) { std::exit(2); }, nullptr, nullptr);
  // Descriptor 0 is standard input. Watching it from the main loop lets commands and D-Bus calls
  // be served on one thread. Nothing quits the loop: the process ends through exit, with 0 at end
  // of input or 2 when the name cannot be had or is lost.
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), OnInput, nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
