// Tray icon and menu: the title (which also shows or hides the widget, the tray's
// stand-in for a left click, and is the middle-click target), the maker's site, the
// three live line values ("—" while unknown), Open Setup, Show dashboard, Hide
// (greyed while hidden) and Quit.
#include "host/host_tray.h"

#include <gtk/gtk.h>
#ifdef TEQO_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

#include <string>
#include <utility>

#include "host/core/host_files.h"
#include "host/core/window_json.h"
#include "host/desktop_launch.h"

namespace {

constexpr const char* kIndicatorId = "teqo-ledrix";
constexpr const char* kIconName = "network-transmit-receive";
constexpr const char* kMakerHost = "www.teqoledrix.example";
constexpr const char* kMakerUrl = "https://www.teqoledrix.example/";
const std::string kTitle = std::string("Teqo Ledrix v") + kVersionText + " (build " + std::to_string(kBuildNumber) + ")";

struct Tray {
  bool added = false;
  bool host_seen = true;  // a StatusNotifier host was on the session bus at start
  GtkWidget* menu = nullptr;
  GtkWidget* rx = nullptr;
  GtkWidget* tx = nullptr;
  GtkWidget* rtt = nullptr;
  GtkWidget* hide = nullptr;
  double max_rx_kbps = 0;
  double max_tx_kbps = 0;
  double min_rtt_ms = 0;
  TrayActions actions;
#ifdef TEQO_HAVE_APPINDICATOR
  AppIndicator* indicator = nullptr;
#endif
};

Tray& T() {
  static Tray tray;
  return tray;
}

GtkWidget* Item(const std::string& label, GCallback on_activate) {
  GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
  if (on_activate) g_signal_connect(item, "activate", on_activate, nullptr);
  else gtk_widget_set_sensitive(item, FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(T().menu), item);
  return item;
}

void Separator() { gtk_menu_shell_append(GTK_MENU_SHELL(T().menu), gtk_separator_menu_item_new()); }

// The menu is refreshed with every sample, shown or hidden; a label set again
// costs the exported menu a property update (and the tray a round trip) even
// when its text stays the same, which it does nearly every second.
void SetLabel(GtkWidget* item, const std::string& text) {
  const gchar* now = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  if (now == nullptr || text != now) gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
}

bool WindowShown() { return T().actions.window_shown && T().actions.window_shown(); }

void Run(const std::function<void()>& action) {
  if (action) action();
}

void OnToggle(GtkMenuItem*, gpointer) { Run(T().actions.toggle); }
void OnMakerSite(GtkMenuItem*, gpointer) { OpenUri(kMakerUrl); }
void OnOpenSetup(GtkMenuItem*, gpointer) { Run(T().actions.open_setup); }
void OnShowDashboard(GtkMenuItem*, gpointer) { Run(T().actions.show_dashboard); }
void OnHide(GtkMenuItem*, gpointer) { Run(T().actions.hide); }
void OnQuit(GtkMenuItem*, gpointer) { Run(T().actions.quit); }

// Why no tray icon can show: no session bus, or nobody on it who hosts
// StatusNotifier items (a bare X session, a window manager without a tray).
// Empty when a host is registered.
std::string MissingTrayReason() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string why = std::string("no session bus (") + (error ? error->message : "unknown") + ")";
    if (error) g_error_free(error);
    return why;
  }
  std::string why;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
  if (reply == nullptr) {
    why = "no StatusNotifier watcher on the session bus";
    if (error) g_error_free(error);
  } else {
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    const bool registered = inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
    if (inner) g_variant_unref(inner);
    g_variant_unref(reply);
    if (!registered) why = "no StatusNotifier host registered";
  }
  g_object_unref(bus);
  return why;
}

}  // namespace

bool TrayAvailable() { return T().host_seen; }

const char* TrayIconName() { return kIconName; }

std::string AddTrayIcon(TrayActions actions) {
  if (T().added) return "";
  const std::string missing = MissingTrayReason();
  // The indicator is still made below: it shows itself when a tray host starts later.
  if (!missing.empty()) T().host_seen = false;
  T().added = true;
  T().actions = std::move(actions);
  T().menu = gtk_menu_new();
  g_object_ref_sink(T().menu);
  GtkWidget* title = Item(kTitle, G_CALLBACK(OnToggle));
  Item(kMakerHost, G_CALLBACK(OnMakerSite));
  Separator();
  T().rx = Item(TrayMbitText("Download line: ", 0), nullptr);
  T().tx = Item(TrayMbitText("Upload line: ", 0), nullptr);
  T().rtt = Item(TrayRttText(0), nullptr);
  Separator();
  Item("Open Setup", G_CALLBACK(OnOpenSetup));
  Item("Show dashboard", G_CALLBACK(OnShowDashboard));
  T().hide = Item("Hide", G_CALLBACK(OnHide));
  Item("Quit", G_CALLBACK(OnQuit));
  gtk_widget_show_all(T().menu);
  RefreshTrayMenu();
#ifdef TEQO_HAVE_APPINDICATOR
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  T().indicator = app_indicator_new(kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  G_GNUC_END_IGNORE_DEPRECATIONS
  app_indicator_set_title(T().indicator, "Teqo Ledrix");
  app_indicator_set_menu(T().indicator, GTK_MENU(T().menu));
  app_indicator_set_secondary_activate_target(T().indicator, title);
  app_indicator_set_status(T().indicator, APP_INDICATOR_STATUS_ACTIVE);
#else
  (void)title;
#endif
  return missing;
}

void RemoveTrayIcon() {
  if (!T().added) return;
#ifdef TEQO_HAVE_APPINDICATOR
  if (T().indicator) {
    app_indicator_set_status(T().indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(T().indicator);
    T().indicator = nullptr;
  }
#endif
  if (T().menu) {
    gtk_widget_destroy(T().menu);
    g_object_unref(T().menu);
  }
  T() = Tray{};
}

void RefreshTrayMenu() {
  if (!T().added) return;
  SetLabel(T().rx, TrayMbitText("Download line: ", T().max_rx_kbps));
  SetLabel(T().tx, TrayMbitText("Upload line: ", T().max_tx_kbps));
  SetLabel(T().rtt, TrayRttText(T().min_rtt_ms));
  const bool shown = WindowShown();
  if (gtk_widget_get_sensitive(T().hide) != shown) gtk_widget_set_sensitive(T().hide, shown);
}

void SetTrayLineValues(double max_rx_kbps, double max_tx_kbps, double min_rtt_ms) {
  T().max_rx_kbps = max_rx_kbps;
  T().max_tx_kbps = max_tx_kbps;
  T().min_rtt_ms = min_rtt_ms;
  RefreshTrayMenu();
}
