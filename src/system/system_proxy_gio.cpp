#include <gio/gio.h>

#include <memory>

#include "system/system_proxy.h"

namespace kestrel::platform {
namespace {

// Long enough for a PAC script fetched over a slow corporate link, short enough that a script
// host that never answers does not look like a hung installer.
constexpr guint kLookupSeconds = 20;

struct Lookup {
  GMainLoop* loop = nullptr;
  gchar** proxies = nullptr;
  GError* error = nullptr;
  bool timed_out = false;
};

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
  // A context of this call's own: the lookup may run on any thread, the GTK one included, and
  // waits here without running anyone else's sources.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Lookup lookup;
  lookup.loop = g_main_loop_new(context, FALSE);
  GCancellable* cancel = g_cancellable_new();
  g_proxy_resolver_lookup_async(
      g_proxy_resolver_get_default(), url.c_str(), cancel,
      [](GObject* resolver, GAsyncResult* result, gpointer data) {
        auto* l = static_cast<Lookup*>(data);
        l->proxies = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(resolver), result, &l->error);
        g_main_loop_quit(l->loop);
      },
      &lookup);
  GSource* timer = g_timeout_source_new_seconds(kLookupSeconds);
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        auto* l = static_cast<Lookup*>(data);
        l->timed_out = true;
        g_main_loop_quit(l->loop);
        return G_SOURCE_REMOVE;
      },
      &lookup, nullptr);
  g_source_attach(timer, context);
  g_main_loop_run(lookup.loop);
  if (lookup.timed_out && lookup.proxies == nullptr && lookup.error == nullptr) {
    // The callback still runs once cancelled; wait for it so nothing writes to `lookup` later.
    g_cancellable_cancel(cancel);
    g_main_loop_run(lookup.loop);
    answer.error = "no answer within " + std::to_string(kLookupSeconds) + " seconds";
  } else if (lookup.error != nullptr) {
    answer.error = lookup.error->message;
  }
  for (gchar** p = lookup.proxies; p != nullptr && *p != nullptr; ++p)
    answer.proxies.emplace_back(*p);
  if (!answer.error.empty())
    answer.proxies.clear();
  g_strfreev(lookup.proxies);
  if (lookup.error != nullptr)
    g_error_free(lookup.error);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancel);
  g_main_loop_unref(lookup.loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  answer.pac_url = pac_url_of_settings(g_proxy_resolver_get_default());
  return answer;
}

}  // namespace kestrel::platform
