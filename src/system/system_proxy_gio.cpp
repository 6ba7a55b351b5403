// GIO's types and signatures only: the library is opened when the settings are to be asked, so
// that a process on a desktop that asks for no proxy never maps GLib, GObject and GIO at all.
#include <dlfcn.h>
#include <gio/gio.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "system/system_proxy.h"

namespace kestrel::platform {
namespace {

// The GIO functions this file calls, found in the library once it is open.
struct Gio {
  decltype(&g_free) free;
  decltype(&g_strfreev) strfreev;
  decltype(&g_error_free) error_free;
  decltype(&g_object_unref) object_unref;
  decltype(&g_settings_schema_source_get_default) schema_source_get_default;
  decltype(&g_settings_schema_source_lookup) schema_source_lookup;
  decltype(&g_settings_schema_unref) schema_unref;
  decltype(&g_settings_new) settings_new;
  decltype(&g_settings_get_string) settings_get_string;
  decltype(&g_main_context_new) context_new;
  decltype(&g_main_context_push_thread_default) context_push;
  decltype(&g_main_context_pop_thread_default) context_pop;
  decltype(&g_main_context_iteration) context_iteration;
  decltype(&g_main_context_unref) context_unref;
  decltype(&g_timeout_source_new) timeout_source_new;
  decltype(&g_source_set_callback) source_set_callback;
  decltype(&g_source_attach) source_attach;
  decltype(&g_source_destroy) source_destroy;
  decltype(&g_source_unref) source_unref;
  decltype(&g_cancellable_new) cancellable_new;
  decltype(&g_cancellable_cancel) cancellable_cancel;
  decltype(&g_proxy_resolver_get_default) resolver_get_default;
  decltype(&g_proxy_resolver_lookup_async) lookup_async;
  decltype(&g_proxy_resolver_lookup_finish) lookup_finish;
};

template <typename F>
bool find(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(library, name));
  return function != nullptr;
}

// Null when GIO cannot be opened; `why` then says what the loader said. Kept open for the life of
// the process (GIO's types cannot be unregistered).
const Gio* open_gio(std::string& why) {
  void* library = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* error = dlerror();
    why = error != nullptr ? error : "libgio-2.0.so.0 could not be opened";
    return nullptr;
  }
  static Gio gio;
  const bool all =
      find(library, "g_free", gio.free) && find(library, "g_strfreev", gio.strfreev) &&
      find(library, "g_error_free", gio.error_free) &&
      find(library, "g_object_unref", gio.object_unref) &&
      find(library, "g_settings_schema_source_get_default", gio.schema_source_get_default) &&
      find(library, "g_settings_schema_source_lookup", gio.schema_source_lookup) &&
      find(library, "g_settings_schema_unref", gio.schema_unref) &&
      find(library, "g_settings_new", gio.settings_new) &&
      find(library, "g_settings_get_string", gio.settings_get_string) &&
      find(library, "g_main_context_new", gio.context_new) &&
      find(library, "g_main_context_push_thread_default", gio.context_push) &&
      find(library, "g_main_context_pop_thread_default", gio.context_pop) &&
      find(library, "g_main_context_iteration", gio.context_iteration) &&
      find(library, "g_main_context_unref", gio.context_unref) &&
      find(library, "g_timeout_source_new", gio.timeout_source_new) &&
      find(library, "g_source_set_callback", gio.source_set_callback) &&
      find(library, "g_source_attach", gio.source_attach) &&
      find(library, "g_source_destroy", gio.source_destroy) &&
      find(library, "g_source_unref", gio.source_unref) &&
      find(library, "g_cancellable_new", gio.cancellable_new) &&
      find(library, "g_cancellable_cancel", gio.cancellable_cancel) &&
      find(library, "g_proxy_resolver_get_default", gio.resolver_get_default) &&
      find(library, "g_proxy_resolver_lookup_async", gio.lookup_async) &&
      find(library, "g_proxy_resolver_lookup_finish", gio.lookup_finish);
  if (!all) {
    why = "libgio-2.0.so.0 lacks a function the proxy look-up needs";
    return nullptr;
  }
  return &gio;
}

struct Loaded {
  const Gio* gio = nullptr;
  std::string why;
};

const Loaded& loaded() {
  static const Loaded once = [] {
    Loaded l;
    l.gio = open_gio(l.why);
    return l;
  }();
  return once;
}

// How often a waiting look-up asks its caller whether to give up.
constexpr guint kPollMs = 100;

// GIO picks its GNOME resolver exactly when the desktop lists itself as GNOME; elsewhere it takes
// libproxy's, which as built here reads only the proxy variables (no desktop's own settings), and
// those the HTTP client has applied before it asks the system.
bool gnome_session() {
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  return desktops != nullptr && std::strstr(desktops, "GNOME") != nullptr;
}

// A resolver the user picked by name is asked whatever the desktop says.
bool resolver_chosen() {
  return std::getenv("GIO_USE_PROXY_RESOLVER") != nullptr;
}

bool same(const gchar* a, const char* b) {
  return a != nullptr && std::strcmp(a, b) == 0;
}

// The GNOME proxy settings when this machine has their schema; null otherwise.
GSettings* gnome_proxy_settings(const Gio& gio) {
  GSettingsSchemaSource* source = gio.schema_source_get_default();
  if (source == nullptr)
    return nullptr;
  GSettingsSchema* schema = gio.schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
  if (schema == nullptr)
    return nullptr;
  gio.schema_unref(schema);
  return gio.settings_new("org.gnome.system.proxy");
}

// What the settings ask for, read without loading any resolver.
struct Wanted {
  bool resolver = false;  // false: the settings name no proxy, the answer is direct
  std::string pac_url;    // a script decides ("wpad" when it is to be found on the network)
};

// Called only for a GNOME session or a chosen resolver, so GIO is open.
Wanted wanted_by_settings(const Gio& gio) {
  if (resolver_chosen())
    return {true, ""};
  GSettings* settings = gnome_proxy_settings(gio);
  if (settings == nullptr)
    return {true, ""};
  gchar* mode = gio.settings_get_string(settings, "mode");
  Wanted wanted{!same(mode, "none"), ""};
  if (same(mode, "auto")) {
    gchar* url = gio.settings_get_string(settings, "autoconfig-url");
    wanted.pac_url = url != nullptr && *url != 0 ? url : "wpad";
    gio.free(url);
  }
  gio.free(mode);
  gio.object_unref(settings);
  return wanted;
}

// One asynchronous look-up, shared with GIO's callback. When the caller gives up, the context that
// callback would run on is never run again: the few bytes of the look-up are left behind (once
// per given-up look-up, and a run gives up on the settings once), never written after the caller
// has gone.
struct Pending {
  bool done = false;
  bool abandoned = false;
  gchar** proxies = nullptr;
  GError* error = nullptr;
};

void forget(const Gio& gio, Pending* pending) {
  gio.strfreev(pending->proxies);
  if (pending->error != nullptr)
    gio.error_free(pending->error);
  delete pending;
}

void on_lookup_done(GObject* source, GAsyncResult* result, gpointer data) {
  const Gio& gio = *loaded().gio;
  auto* pending = static_cast<Pending*>(data);
  pending->proxies =
      gio.lookup_finish(reinterpret_cast<GProxyResolver*>(source), result, &pending->error);
  pending->done = true;
  if (pending->abandoned)
    forget(gio, pending);
}

gboolean wake_up(gpointer) {
  return G_SOURCE_REMOVE;
}

// Waits on `context` for at most kPollMs.
void iterate(const Gio& gio, GMainContext* context) {
  GSource* tick = gio.timeout_source_new(kPollMs);
  gio.source_set_callback(tick, wake_up, nullptr, nullptr);
  gio.source_attach(tick, context);
  gio.context_iteration(context, TRUE);
  gio.source_destroy(tick);
  gio.source_unref(tick);
}

// Runs GIO's look-up on a context of this thread's own, waking every kPollMs to ask `stop`. The
// GNOME resolver's script runs in glib-pacrunner, over D-Bus; its call is cancelled when `stop`
// says so, and an answer that still comes is never read.
SystemProxyAnswer resolve(const Gio& gio, const std::string& url, const StopLookup& stop) {
  SystemProxyAnswer answer;
  GMainContext* context = gio.context_new();
  gio.context_push(context);
  GCancellable* cancel = gio.cancellable_new();
  auto* pending = new Pending;
  gio.lookup_async(gio.resolver_get_default(), url.c_str(), cancel, on_lookup_done, pending);
  while (!pending->done) {
    if (stop && stop()) {
      answer.stopped = true;
      break;
    }
    iterate(gio, context);
  }
  if (answer.stopped) {
    pending->abandoned = true;
    gio.cancellable_cancel(cancel);
    answer.error = "the look-up was given up";
  } else {
    if (pending->error != nullptr)
      answer.error = pending->error->message;
    for (gchar** p = pending->proxies; p != nullptr && *p != nullptr && answer.error.empty(); ++p)
      answer.proxies.emplace_back(*p);
    forget(gio, pending);
  }
  gio.object_unref(cancel);
  gio.context_pop(context);
  gio.context_unref(context);
  return answer;
}

}  // namespace

SystemProxyAnswer system_proxy_for(const std::string& url, const StopLookup& stop) {
  if (!gnome_session() && !resolver_chosen())
    return {{"direct://"}, "", "", false};
  const Loaded& gio = loaded();
  if (gio.gio == nullptr)
    return {{}, "", "the desktop's proxy settings could not be read: " + gio.why, false};
  const Wanted wanted = wanted_by_settings(*gio.gio);
  if (!wanted.resolver)
    return {{"direct://"}, "", "", false};
  SystemProxyAnswer answer = resolve(*gio.gio, url, stop);
  answer.pac_url = wanted.pac_url;
  return answer;
}

}  // namespace kestrel::platform
