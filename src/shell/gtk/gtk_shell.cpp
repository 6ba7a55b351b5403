// GTK 3 + WebKitGTK 4.1 backend of the shell. Page files are served from the executable under
// the scheme "kestrel" with the host "app"; both windows share one ephemeral web context, so
// nothing is written to the user's data or cache folders.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/log.h"
#include "shell/bridge.h"
#include "shell/embedded.h"
#include "shell/shell.h"
#include "shell/shell_base.h"
#include "shell/window_icon.h"

namespace kestrel {

namespace {

constexpr std::string_view kTarget = "kestrel";
constexpr const char* kScheme = "kestrel";
// Has to agree with kScheme and with the host that serve_page_file() accepts.
constexpr std::string_view kOrigin = "kestrel://app/";

bool is_page_uri(const char* uri) {
  return uri != nullptr && std::string_view(uri).starts_with(kOrigin);
}

// The icon at the sizes window managers and task switchers ask for, largest first; nullptr when
// the build has none or it cannot be decoded (the window then has the toolkit's default).
GList* window_icons() {
  const std::string_view png = window_icon_png();
  if (png.empty()) {
    return nullptr;
  }
  // The stream reads the icon bytes in place without copying or freeing them; it is released
  // before this function returns.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GError* error = nullptr;
  GdkPixbuf* source = gdk_pixbuf_new_from_stream(stream, nullptr, &error);
  g_object_unref(stream);
  if (source == nullptr) {
    KLOG_WARN(kTarget, "cannot read the window icon: {}", error ? error->message : "");
    g_clear_error(&error);
    return nullptr;
  }
  GList* icons = nullptr;
  for (int size : {16, 32, 48, 64, 128, 256}) {
    // Prepending reverses the order of the loop, so 256 ends up first and 16 last. The list owns
    // one reference to each image, dropped in the destructor.
    icons = g_list_prepend(icons, gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_BILINEAR));
  }
  g_object_unref(source);
  return icons;
}

// Answers each request under the page scheme: the address is reduced to a path, the path is read
// from the embedded files, and the outcome goes back as a 200 or a 404. An address that cannot be
// parsed, has another host or cannot be unescaped leaves the path empty and ends in the 404
// branch.
void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string path;
  // The path is kept escaped here so that it is unescaped exactly once, below:
  // "/font/Nunito%20Sans-Bold600.ttf" becomes "/font/Nunito Sans-Bold600.ttf", the form in which
  // the table stores it.
  if (GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr)) {
    const char* host = g_uri_get_host(parsed);
    if (host != nullptr && std::string_view(host) == "app") {
      // Escaped slashes and NULs make this fail, so they answer 404 like any unknown path.
      if (char* unescaped = g_uri_unescape_string(g_uri_get_path(parsed), "/")) {
        path = unescaped;
        g_free(unescaped);
        if (path.empty() || path == "/") {
          path = "/index.html";
        }
      }
    }
    g_uri_unref(parsed);
  }

  auto data = path.empty() ? Result<std::string>(fail("bad address")) : embedded::read(path);
  if (!data) {
    KLOG_WARN(kTarget, "page file not found: {}", uri ? uri : "");
    static constexpr char kNotFound[] = "Not Found";
    // The text is static because the stream does not copy it, and the size leaves out the
    // terminating NUL.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(kNotFound, sizeof kNotFound - 1, nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, sizeof kNotFound - 1);
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    return;
  }
  KLOG_TRACE(kTarget, "serve {} ({} bytes)", path, data->size());
  // Taken before the next statement moves the text out of data.
  auto size = static_cast<gint64>(data->size());
  // WebKit may read the stream after this function has returned, so the text moves to the heap and
  // belongs to the GBytes, whose free function deletes it with the last reference.
  auto* owned = new std::string(std::move(*data));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  const std::string type(embedded::mime_type(path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // Without headers the page's fetch() sees no Content-Type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  soup_message_headers_set_content_length(headers, size);
  // The response takes over the headers, which is why they are not released below with the other
  // objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Holds one Window record per label and passes its address to the GTK and WebKit signals as user
// data. The static handlers get back to the shell through that record, so it must stay at one
// address and outlive its signal connections; on_destroy() takes care of the end.
class GtkShell final : public ShellBase {
 public:
  GtkShell() : cancellable_(g_cancellable_new()) {}

  ~GtkShell() override {
    // Script answers still on their way must not reach a shell that is gone.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    g_list_free_full(icons_, g_object_unref);
  }

 protected:
  Result<void> start_impl() override {
    // Unlike gtk_init, this returns false without a display instead of ending the process, so the
    // caller receives an error.
    if (!gtk_init_check(nullptr, nullptr)) {
      return fail("cannot open the display");
    }
    // Context and scheme must be in place before the first window is created, since
    // create_window_impl() builds its view on this context and loads a page address at once.
    context_ = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context_, kScheme, serve_page_file, nullptr, nullptr);
    icons_ = window_icons();
    return {};
  }

  // Builds the view first, then the window around it, then records both and starts the load.
  // Handlers and the confined flag are set before the load, so that the first navigation already
  // passes through them.
  Result<void> create_window_impl(const WindowConfig& config) override {
    auto window = std::make_unique<Window>();
    Window* w = window.get();
    w->shell = this;
    w->label = config.label;
    w->resizable = config.resizable;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (config.bridge) {
      // Connected before the handler is registered, so that no message can arrive without a
      // receiver. The part after "::" has to equal the registered name, which is also the name the
      // page posts to.
      g_signal_connect(content, "script-message-received::kestrel",
                       G_CALLBACK(&GtkShell::on_script_message), w);
      if (!webkit_user_content_manager_register_script_message_handler(content, "kestrel")) {
        g_object_unref(content);
        return fail("cannot register the page bridge of window " + config.label);
      }
    }
    // Context and content manager can only be given while the view is being constructed, hence
    // g_object_new with properties.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                           "user-content-manager", content, nullptr));
    // The view keeps its own reference to the content manager, so this one is no longer needed.
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    // Console messages of the page reach stdout only when the debug level is enabled.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                                log::enabled(log::Level::Debug));
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), w);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), w);
    g_signal_connect(w->view, "load-failed", G_CALLBACK(&GtkShell::on_load_failed), w);
    g_signal_connect(w->view, "web-process-terminated",
                     G_CALLBACK(&GtkShell::on_process_terminated), w);
    w->confined = config.bridge;

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), config.title.c_str());
    if (icons_ != nullptr) {
      gtk_window_set_icon_list(GTK_WINDOW(w->window), icons_);
    }
    gtk_window_set_resizable(GTK_WINDOW(w->window), config.resizable);
    if (config.resizable) {
      gtk_window_set_default_size(GTK_WINDOW(w->window), config.width, config.height);
    } else {
      // A window the user cannot resize takes the size its content asks for; the page changes
      // that request through set_inner_size().
      gtk_widget_set_size_request(GTK_WIDGET(w->view), config.width, config.height);
    }
    if (config.centered) {
      gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    if (!config.accept_file_drops) {
      // The view stops being a drop target altogether, so dragged files never reach the page.
      gtk_drag_dest_unset(GTK_WIDGET(w->view));
    }
    g_signal_connect(w->window, "delete-event", G_CALLBACK(&GtkShell::on_delete), w);
    g_signal_connect(w->window, "destroy", G_CALLBACK(&GtkShell::on_destroy), w);

    // Moving the unique_ptr leaves the Window where it is, so w and the pointers given to the
    // signals remain valid. The label must not be in use, because emplace keeps an existing entry.
    windows_.emplace(config.label, std::move(window));
    std::string uri = std::string(kOrigin) + config.document;
    webkit_web_view_load_uri(w->view, uri.c_str());
    if (config.visible) {
      gtk_widget_show_all(w->window);
      gtk_window_present(GTK_WINDOW(w->window));
    } else {
      // Realized but never mapped: the window exists for the window system, hidden.
      gtk_widget_show(GTK_WIDGET(w->view));
      gtk_widget_realize(w->window);
    }
    KLOG_DEBUG(kTarget, "created window {} on {}", config.label, uri);
    return {};
  }

  // Runs the script in the page's own script world, where window.__kestrel is visible. When an
  // answer is wanted, done receives the result as JSON text, or nullopt for an unknown window, a
  // failing script or a result that has no JSON form.
  void eval_impl(const std::string& label, const std::string& script,
                 std::function<void(std::optional<std::string>)> done) override {
    Window* w = find(label);
    if (w == nullptr) {
      if (done) {
        done(std::nullopt);
      }
      return;
    }
    // Without a receiver there is nothing to deliver, so neither callback nor cancellable is
    // passed; bridge replies need no more than this.
    if (!done) {
      webkit_web_view_evaluate_javascript(w->view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
      return;
    }
    // The answer arrives after this function has returned, so the callback lives on the heap; the
    // lambda takes ownership as its first step and frees it on every path.
    auto* finish = new std::function<void(std::optional<std::string>)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, cancellable_,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(std::optional<std::string>)>> finish(
              static_cast<std::function<void(std::optional<std::string>)>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (error != nullptr) {
            // Cancellation comes from the destructor. The callback is then dropped without being
            // called, because what it refers to may already be gone.
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            g_error_free(error);
            if (!cancelled) {
              (*finish)(std::nullopt);
            }
            return;
          }
          std::optional<std::string> text;
          if (char* json = value ? jsc_value_to_json(value, 0) : nullptr) {
            text = json;
            g_free(json);
          }
          if (value != nullptr) {
            g_object_unref(value);
          }
          (*finish)(text);
        },
        finish);
  }

  void close_impl(const std::string& label) override {
    if (Window* w = find(label)) {
      // Destroys the window without a delete-event, so close_requested() is not asked.
      // on_destroy() erases the record during this call, and w must not be used afterwards.
      gtk_widget_destroy(w->window);
    }
  }

  void reload_impl(const std::string& label) override {
    if (Window* w = find(label)) {
      webkit_web_view_reload(w->view);
    }
  }

  void run_impl() override { gtk_main(); }

  void dispatch_to_main_impl(std::function<void()> job) override {
    // May be called from any thread; the job runs once in the main loop and the last function
    // frees it. Default priority, rather than the lower idle priority, keeps jobs from waiting
    // behind redraws, and jobs of equal priority run in the order they were added.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(job)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void set_size_impl(const std::string& label, int width, int height) override {
    Window* w = find(label);
    if (w == nullptr) {
      return;
    }
    // A fixed window follows the size request of its content, so this line alone resizes it. In a
    // resizable window the request is only a minimum, and the window needs the explicit resize as
    // well.
    gtk_widget_set_size_request(GTK_WIDGET(w->view), width, height);
    if (w->resizable) {
      gtk_window_resize(GTK_WINDOW(w->window), width, height);
    }
  }

  // Ends the process at once, without destructors or exit handlers, so the Bridge's wait for
  // running commands does not hold it up.
  void terminate_impl(int code) override { std::_Exit(code); }

  void pick_folder_impl(const std::string& label, const std::string& default_path,
                        std::function<void(std::optional<std::string>)> done) override {
    Window* w = find(label);
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new("Choose a folder", w ? GTK_WINDOW(w->window) : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
    // A default path that is not an existing directory is passed over, and the chooser opens at a
    // place of its own choice.
    if (!default_path.empty() && g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), default_path.c_str());
    }
    // Belongs to the signal connection: the response handler empties it when it answers, and the
    // release function at the end of the connection deletes it. Between them the page gets one
    // answer, whether the user responds or the dialog is destroyed.
    auto* callback = new std::function<void(std::optional<std::string>)>(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto& finish = *static_cast<std::function<void(std::optional<std::string>)>*>(data);
          std::optional<std::string> folder;
          if (response == GTK_RESPONSE_ACCEPT) {
            // Returns null when the selection has no local path; that is reported like a cancelled
            // dialog.
            if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              folder = name;
              g_free(name);
            }
          }
          // Answer once: destroying the dialog must not run the callback a second time.
          auto run = std::move(finish);
          // A moved-from std::function is in an unspecified state, so it is cleared explicitly;
          // the release function tests exactly this.
          finish = nullptr;
          // The dialog is gone before the answer is delivered, and run is a local that no longer
          // depends on the dialog's data.
          gtk_widget_destroy(GTK_WIDGET(d));
          if (run) {
            run(folder);
          }
        }),
        callback,
        [](gpointer data, GClosure*) {
          auto* finish = static_cast<std::function<void(std::optional<std::string>)>*>(data);
          // A dialog destroyed without an answer (its parent went away) counts as cancelled.
          if (*finish) {
            (*finish)(std::nullopt);
          }
          delete finish;
        },
        GConnectFlags(0));
    gtk_widget_show(dialog);
  }

  void message_box_impl(const std::string& label, const std::string& title,
                        const std::string& message, MessageKind kind,
                        std::function<void()> done) override {
    Window* w = find(label);
    GtkMessageType type = kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                          : kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                         : GTK_MESSAGE_INFO;
    // The "%s" format keeps a percent sign in the message from being read as a directive. The
    // destroy-with-parent flag takes the box down together with its window, which leads to the
    // release function below.
    GtkWidget* dialog =
        gtk_message_dialog_new(w ? GTK_WINDOW(w->window) : nullptr,
                               GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               type, GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    auto* callback = new std::function<void()>(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
          auto& finish = *static_cast<std::function<void()>*>(data);
          auto run = std::move(finish);
          finish = nullptr;
          gtk_widget_destroy(GTK_WIDGET(d));
          if (run) {
            run();
          }
        }),
        callback,
        [](gpointer data, GClosure*) {
          // A box destroyed without an answer (its window went away) still answers the page.
          auto* finish = static_cast<std::function<void()>*>(data);
          if (*finish) {
            (*finish)();
          }
          delete finish;
        },
        GConnectFlags(0));
    gtk_widget_show(dialog);
  }

 private:
  // State of one window, owned by windows_ and reached from the static signal handlers through
  // their data pointer.
  struct Window {
    GtkShell* shell = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool resizable = true;
    // Only the page's own documents may load in a window with the bridge.
    bool confined = false;
  };

  // The transparent comparison of the map allows a lookup by string_view without building a
  // string. The pointer is borrowed and ends with the window's destruction.
  Window* find(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer data) {
    auto* w = static_cast<Window*>(data);
    // A document from anywhere else must never reach the commands.
    const char* uri = webkit_web_view_get_uri(w->view);
    if (!is_page_uri(uri)) {
      KLOG_WARN(kTarget, "ignored a bridge message from {} in window {}", uri ? uri : "", w->label);
      return;
    }
    // Borrowed from the result and not released here, unlike the text below, which is a copy that
    // has to be freed.
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
      KLOG_WARN(kTarget, "ignored a bridge message that is not a text in window {}", w->label);
      return;
    }
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    w->shell->page_message(w->label, message);
  }

  // Returning TRUE means the decision has been made here; FALSE leaves it to WebKit's default
  // handling.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Applies to windows with and without the bridge: a link or script that asks for a new window
    // gets none.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Windows without the bridge may navigate anywhere; their documents have no handler through
    // which to reach the commands.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && w->confined) {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!is_page_uri(uri)) {
        // Also what stops a file dropped onto the page from being opened.
        KLOG_WARN(kTarget, "window {} refused to leave the page for {}", w->label, uri ? uri : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      w->shell->load_event(w->label, LoadEvent::Started);
    } else if (event == WEBKIT_LOAD_COMMITTED) {
      const char* uri = webkit_web_view_get_uri(view);
      KLOG_DEBUG(kTarget, "window {} committed {}", w->label, uri ? uri : "");
      w->shell->load_event(w->label, LoadEvent::Committed);
    } else if (event == WEBKIT_LOAD_FINISHED) {
      // Only logged, because WebKit reports a load as finished after a failure too; it is no sign
      // of success.
      const char* uri = webkit_web_view_get_uri(view);
      KLOG_DEBUG(kTarget, "window {} loaded {}", w->label, uri ? uri : "");
    }
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                 gpointer data) {
    auto* w = static_cast<Window*>(data);
    KLOG_WARN(kTarget, "window {} failed to load {}: {}", w->label, uri ? uri : "",
              error ? error->message : "");
    w->shell->load_event(w->label, LoadEvent::Failed);
    // Lets WebKit go on with its default handling, which shows an error page.
    return FALSE;
  }

  static void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                    gpointer data) {
    auto* w = static_cast<Window*>(data);
    KLOG_DEBUG(kTarget, "termination reason {}", static_cast<int>(reason));
    w->shell->page_process_ended(w->label);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // TRUE stops the event and the window stays open; FALSE lets GTK destroy it, which leads to
    // on_destroy().
    return w->shell->close_requested(w->label) ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Each object that was given w as signal data is disconnected before the record is erased, so
    // that no late signal arrives with a dangling pointer.
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w);
    g_signal_handlers_disconnect_by_data(w->window, w);
    GtkShell* shell = w->shell;
    // Shell and label are copied out first because erase() deletes w. window_destroyed() comes
    // last, so it finds a map that no longer contains this window.
    const std::string label = w->label;
    shell->windows_.erase(label);
    shell->window_destroyed(label);
  }

  // Shared by every script evaluation that expects an answer; one cancel in the destructor reaches
  // them all.
  GCancellable* cancellable_;
  WebKitWebContext* context_ = nullptr;
  GList* icons_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
};

}  // namespace

std::unique_ptr<Shell> make_shell() {
  // Construction does not touch the display; failing to open it is reported later, by
  // start_impl().
  return std::make_unique<GtkShell>();
}

}  // namespace kestrel
