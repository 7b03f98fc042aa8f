// The widget's own environment settings and the link launcher that leaves them out.
#include "host/desktop_launch.h"

#include <gio/gio.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string>& WidgetOnlyNames() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

void SetWidgetOnlyEnv(const char* name, const char* value) {
  if (std::getenv(name) != nullptr) return;
  setenv(name, value, 1);
  // Reached only if the name was not set before, so a user's own value is not listed and still
  // reaches launched programs.
  WidgetOnlyNames().emplace_back(name);
}

void OpenUri(const char* uri) {
  GAppLaunchContext* context = g_app_launch_context_new();
  // The context changes only the environment of the program being launched; this process keeps its
  // variables for web processes started later.
  for (const std::string& name : WidgetOnlyNames()) g_app_launch_context_unsetenv(context, name.c_str());
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, context, &error) && error != nullptr) g_error_free(error);
  g_object_unref(context);
}
