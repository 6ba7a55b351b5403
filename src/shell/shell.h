// The webview shell: the installer window "main", the hidden trace window "TRACER_WINDOW", the
// page bridge (docs/bridge.md) and the event loop on the main thread. ShellBase (shell_base.h)
// does what every backend shares; the backend is picked by the build (gtk/ on Linux, see
// docs/porting-macos.md for macOS) and nothing of it leaks into this header.
//
// Threads: the AppHandle methods (emit, eval, close_window, exit) may be called from any thread
// and hand their work to the main thread, in call order. Every other method runs on the main
// thread only: the event loop and the page's host services call them there.
//
// exit(code) ends the process as soon as the main thread gets to it, after flushing the log; it
// does not wait for commands still running (an installation in progress is abandoned). quit_app
// is therefore: close_window("main"), wait 1.5 s on the command's own thread, exit(0).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_handle.h"
#include "core/error.h"
#include "kestrel/product_config.h"

namespace kestrel {

struct WindowConfig {
  std::string label;
  // Path of an embedded page file, relative to the page root ("index.html").
  std::string document;
  std::string title;
  // Inner size in logical pixels at creation.
  int width = 800;
  int height = 600;
  bool resizable = true;  // by the user; the page may always set the size
  bool visible = true;
  bool centered = false;
  bool accept_file_drops = true;
  // Whether the page may post bridge messages. The trace window loads outside addresses, so it
  // gets no bridge at all.
  bool bridge = true;
};

// The two windows as the installer creates them.
struct StartOptions {
  WindowConfig main{.label = std::string(kMainWindow),
                    .document = "index.html",
                    .title = std::string(product::kProductName),
                    .width = 586,
                    .height = 380,
                    .resizable = false,
                    .visible = true,
                    .centered = true,
                    .accept_file_drops = false,
                    .bridge = true};
  WindowConfig tracer{.label = std::string(kTracerWindow),
                      .document = "trace.html",
                      .title = std::string(kTracerWindow),
                      .width = 800,
                      .height = 600,
                      .resizable = true,
                      .visible = false,
                      .centered = false,
                      .accept_file_drops = false,
                      .bridge = false};
};

// Where page calls go: a command name and its JSON arguments in, one JSON answer or an error text
// out. Calls for which is_async() is true run on their own thread and may overlap; the others run
// on the main thread.
struct CommandHandler {
  std::function<bool(std::string_view command)> is_async;
  std::function<Result<nlohmann::json>(std::string_view command, const nlohmann::json& args)> call;
};

enum class MessageKind { Info, Warning, Error };

class Shell : public AppHandle {
 public:
  // Starts the window system. Fails (with the reason) when there is no display.
  virtual Result<void> start(CommandHandler handler) = 0;

  // Creates a window with these attributes and starts loading its document; the window exists
  // under its label when this returns. Fails for a label already in use.
  virtual Result<void> create_window(const WindowConfig& config) = 0;
  virtual bool has_window(std::string_view label) const = 0;

  // Runs the event loop on the main thread. In the installer it never returns: exit() ends the
  // process. close_window() never ends it; a user closing the last visible window while its
  // close is not vetoed does, as exit(0), since only hidden windows would remain.
  virtual void run() = 0;

  // Host services of the page.
  virtual void set_inner_size(std::string_view label, int width, int height) = 0;
  // While vetoed, a click on the window's close button does not close it; the page gets the
  // event "close_requested" (payload null) instead.
  virtual void set_close_veto(std::string_view label, bool veto) = 0;
  // Asynchronous: `done` runs on the main thread with the chosen folder, or nothing when the
  // user cancelled.
  virtual void pick_folder(std::string_view label, const std::string& default_path,
                           std::function<void(std::optional<std::string>)> done) = 0;
  // Asynchronous and modal to the window: `done` runs on the main thread once it is dismissed.
  virtual void message_box(std::string_view label, const std::string& title,
                           const std::string& message, MessageKind kind,
                           std::function<void()> done) = 0;
};

// The shell of this platform.
std::unique_ptr<Shell> make_shell();

// Text of the failure when the window cannot be started; main() prints it and ends with code 1.
inline constexpr std::string_view kRunFailedMessage = "error while running the installer";

// Start-up from the shell's side: starts the shell, creates "main" on "index.html", then creates
// the hidden "TRACER_WINDOW" on "trace.html", and runs the event loop until exit(). Returns 1
// after writing "<kRunFailedMessage>: <reason>" to the log and to standard error when the shell
// cannot start or a window cannot be created (no window stays open then).
int run_window(Shell& shell, CommandHandler handler, const StartOptions& options = {});

}  // namespace kestrel
