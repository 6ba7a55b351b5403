#include <gio/gio.h>

#include <memory>

#include "system/system_proxy.h"

namespace kestrel::platform {
namespace {

// The GNOME settings say whether a script decides; other desktops are asked through libproxy,
// which does not tell, and their rule is then reported as the system settings.
std::string pac_url_of_settings(GProxyResolver* resolver) {
  if (g_strcmp0(G_OBJECT_TYPE_NAME(resolver), "GProxyResolverGnome") != 0)
    return "";
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr)
    return "";
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
  if (schema == nullptr)
    return "";
  g_settings_schema_unref(schema);
  std::unique_ptr<GSettings, decltype(&g_object_unref)> settings(
      g_settings_new("org.gnome.system.proxy"), g_object_unref);
  std::unique_ptr<gchar, decltype(&g_free)> mode(g_settings_get_string(settings.get(), "mode"),
                                                 g_free);
  if (g_strcmp0(mode.get(), "auto") != 0)
    return "";
  std::unique_ptr<gchar, decltype(&g_free)> url(
      g_settings_get_string(settings.get(), "autoconfig-url"), g_free);
  return url && *url ? url.get() : "wpad";
}

}  // namespace

SystemProxyAnswer system_proxy_for(const std::string& url) {
  SystemProxyAnswer answer;
  // The blocking form runs on the calling (worker) thread: libproxy is asked right here, and the
  // GNOME resolver waits for glib-pacrunner over D-Bus, whose calls end after 25 seconds. The
  // asynchronous form would only move libproxy to a thread of GIO's, which it cannot stop either.
  GProxyResolver* resolver = g_proxy_resolver_get_default();
  GError* error = nullptr;
  gchar** proxies = g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error);
  if (error != nullptr) {
    answer.error = error->message;
    g_error_free(error);
  }
  for (gchar** p = proxies; p != nullptr && *p != nullptr && answer.error.empty(); ++p)
    answer.proxies.emplace_back(*p);
  g_strfreev(proxies);
  answer.pac_url = pac_url_of_settings(resolver);
  return answer;
}

}  // namespace kestrel::platform
