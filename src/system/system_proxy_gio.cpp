#include <gio/gio.h>

#include <cstring>
#include <memory>

#include "system/system_proxy.h"

namespace kestrel::platform {
namespace {

template <typename T>
using GPtr = std::unique_ptr<T, decltype(&g_object_unref)>;
using GText = std::unique_ptr<gchar, decltype(&g_free)>;

// How often a waiting look-up asks its caller whether to give up.
constexpr guint kPollMs = 100;

// GIO picks its GNOME resolver exactly when the desktop lists itself as GNOME; elsewhere it takes
// libproxy's, which as built here reads only the proxy variables (no desktop's own settings), and
// those the HTTP client has applied before it asks the system.
bool gnome_session() {
  const char* desktops = g_getenv("XDG_CURRENT_DESKTOP");
  return desktops != nullptr && std::strstr(desktops, "GNOME") != nullptr;
}

// The GNOME proxy settings when this machine has their schema; null otherwise.
GSettings* gnome_proxy_settings() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr)
    return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
  if (schema == nullptr)
    return nullptr;
  g_settings_schema_unref(schema);
  return g_settings_new("org.gnome.system.proxy");
}

// What the settings ask for, read without loading any resolver.
struct Wanted {
  bool resolver = false;  // false: the settings name no proxy, the answer is direct
  std::string pac_url;    // a script decides ("wpad" when it is to be found on the network)
};

Wanted wanted_by_settings() {
  // A resolver the user picked by name is asked whatever the desktop says.
  if (g_getenv("GIO_USE_PROXY_RESOLVER") != nullptr)
    return {true, ""};
  if (!gnome_session())
    return {false, ""};
  GPtr<GSettings> settings(gnome_proxy_settings(), g_object_unref);
  if (!settings)
    return {true, ""};
  GText mode(g_settings_get_string(settings.get(), "mode"), g_free);
  if (g_strcmp0(mode.get(), "none") == 0)
    return {false, ""};
  if (g_strcmp0(mode.get(), "auto") != 0)
    return {true, ""};
  GText url(g_settings_get_string(settings.get(), "autoconfig-url"), g_free);
  return {true, url && *url ? url.get() : "wpad"};
}

// One asynchronous look-up; shared with GIO's callback, which frees it when the caller has left.
struct Pending {
  bool done = false;
  bool abandoned = false;
  gchar** proxies = nullptr;
  GError* error = nullptr;
};

void on_lookup_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  pending->proxies =
      g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(source), result, &pending->error);
  pending->done = true;
  if (pending->abandoned) {
    g_strfreev(pending->proxies);
    g_clear_error(&pending->error);
    delete pending;
  }
}

gboolean wake_up(gpointer) {
  return G_SOURCE_REMOVE;
}

// Runs GIO's look-up on a context of this thread's own, waking every kPollMs to ask `stop`. The
// GNOME resolver's script runs in glib-pacrunner, over D-Bus; its call is cancelled when `stop`
// says so, and an answer that still comes is dropped with the context it was meant for.
SystemProxyAnswer resolve(const std::string& url, const StopLookup& stop) {
  SystemProxyAnswer answer;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancel = g_cancellable_new();
  auto* pending = new Pending;
  g_proxy_resolver_lookup_async(g_proxy_resolver_get_default(), url.c_str(), cancel, on_lookup_done,
                                pending);
  while (!pending->done) {
    if (stop && stop()) {
      answer.stopped = true;
      break;
    }
    GSource* tick = g_timeout_source_new(kPollMs);
    g_source_set_callback(tick, wake_up, nullptr, nullptr);
    g_source_attach(tick, context);
    g_main_context_iteration(context, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  if (answer.stopped) {
    pending->abandoned = true;
    g_cancellable_cancel(cancel);
    answer.error = "the look-up was given up";
  } else {
    if (pending->error != nullptr)
      answer.error = pending->error->message;
    for (gchar** p = pending->proxies; p != nullptr && *p != nullptr && answer.error.empty(); ++p)
      answer.proxies.emplace_back(*p);
    g_strfreev(pending->proxies);
    g_clear_error(&pending->error);
    delete pending;
  }
  g_object_unref(cancel);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return answer;
}

}  // namespace

SystemProxyAnswer system_proxy_for(const std::string& url, const StopLookup& stop) {
  const Wanted wanted = wanted_by_settings();
  if (!wanted.resolver)
    return {{"direct://"}, "", "", false};
  SystemProxyAnswer answer = resolve(url, stop);
  answer.pac_url = wanted.pac_url;
  return answer;
}

}  // namespace kestrel::platform
