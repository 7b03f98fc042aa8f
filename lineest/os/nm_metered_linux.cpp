/*
 * Asks NetworkManager over the system bus for one property and returns its number, or nothing when
 * a step fails. With GIO built in, it runs straight through address, connection, call and cleanup
 * in one blocking function that keeps no state between calls; without GIO it is a stub that
 * returns empty.
 */
#include "lineest/os/nm_metered.h"

#if defined(TEQO_HAVE_GIO)
#include <gio/gio.h>
#endif

namespace lineest::os {

std::optional<std::uint32_t> nm_primary_metered(int timeout_ms) {
#if defined(TEQO_HAVE_GIO)
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  // A private connection: closed again below, nothing left behind but GDBus's worker.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (bus == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::optional<std::uint32_t> out;
  // NO_AUTO_START keeps the question from launching NetworkManager through bus activation. The
  // call consumes the floating parameter tuple, so that needs no unref.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager", "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.freedesktop.NetworkManager", "Metered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &error);
  if (reply != nullptr) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The property arrives boxed in a variant; its type is checked because g_variant_get_uint32
    // accepts no other.
    if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(value);
    if (value != nullptr) g_variant_unref(value);
    g_variant_unref(reply);
  }
  // Does nothing when the call succeeded and left error null.
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return out;
#else
  (void)timeout_ms;
  return std::nullopt;
#endif
}

}  // namespace lineest::os
