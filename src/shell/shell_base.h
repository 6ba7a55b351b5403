// What every backend of the shell shares: the queue that carries work from any thread to the main
// thread, events to the windows with the bridge, the ordered navigation of windows without it,
// the close veto, what happens when a page's process dies, the exit that flushes the log, and the
// bridge itself. A backend (gtk/ here, a Cocoa one on macOS) fills in the *_impl hooks and reports
// what its windows do through the protected notifications; both run on the main thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/bridge.h"
#include "shell/shell.h"

namespace kestrel {

class ShellBase : public Shell {
 public:
  ShellBase();
  // Drops work not yet run, then waits for commands still running (see Bridge).
  ~ShellBase() override;
  ShellBase(const ShellBase&) = delete;
  ShellBase& operator=(const ShellBase&) = delete;

  // AppHandle, from any thread. emit() reaches only windows with the bridge: a window without it
  // may show an outside page, which must never see the installer's events. In a window without
  // the bridge every eval() is a navigation step: it runs only once the load started by the step
  // before (or the window's first document) has committed or failed, so that steps posted in a
  // row each reach their address, in order. A script there that neither starts a load nor throws
  // holds the steps behind it.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) final;
  void eval(std::string_view window_label, const std::string& script) final;
  void close_window(std::string_view window_label) final;
  void exit(int code) final;

  // Shell, main thread.
  Result<void> start(CommandHandler handler) final;
  Result<void> create_window(const WindowConfig& config) final;
  bool has_window(std::string_view label) const final;
  void run() final;
  void set_inner_size(std::string_view label, int width, int height) final;
  void set_close_veto(std::string_view label, bool veto) final;
  void pick_folder(std::string_view label, const std::string& default_path,
                   std::function<void(std::optional<std::string>)> done) final;
  void message_box(std::string_view label, const std::string& title, const std::string& message,
                   MessageKind kind, std::function<void()> done) final;

 protected:
  enum class LoadEvent { Started, Committed, Failed };

  // --- Hooks of the backend.
  // Opens the window system; fails with the reason.
  virtual Result<void> start_impl() = 0;
  // Makes the native window and starts loading config.document; the base has checked the label.
  virtual Result<void> create_window_impl(const WindowConfig& config) = 0;
  // Runs a script in the window's page. With `done`, the backend calls it once with the script's
  // value as JSON text, or with nothing when the script threw or could not run.
  virtual void eval_impl(const std::string& label, const std::string& script,
                         std::function<void(std::optional<std::string>)> done) = 0;
  // Destroys the window; the backend then reports window_destroyed().
  virtual void close_impl(const std::string& label) = 0;
  virtual void reload_impl(const std::string& label) = 0;
  virtual void run_impl() = 0;
  // Runs `job` once on the main thread, soon; callable from any thread.
  virtual void dispatch_to_main_impl(std::function<void()> job) = 0;
  virtual void set_size_impl(const std::string& label, int width, int height) = 0;
  virtual void pick_folder_impl(const std::string& label, const std::string& default_path,
                                std::function<void(std::optional<std::string>)> done) = 0;
  virtual void message_box_impl(const std::string& label, const std::string& title,
                                const std::string& message, MessageKind kind,
                                std::function<void()> done) = 0;
  // Ends the process with this code; the log has been flushed and detached already.
  virtual void terminate_impl(int code) = 0;

  // --- What the backend reports, main thread.
  void page_message(const std::string& label, std::string_view text);
  // The user asked to close the window. True when it must stay (the page vetoes; it has been
  // told with "close_requested"). Otherwise the backend closes it; with only hidden windows left
  // nobody could end the process, so the process ends too.
  bool close_requested(const std::string& label);
  void load_event(const std::string& label, LoadEvent event);
  // The process behind the window's page ended. A page with the bridge is reloaded once; when it
  // dies again, its close is no longer vetoed and a message tells where the log is, after which
  // the process ends with 1.
  void page_process_ended(const std::string& label);
  void window_destroyed(const std::string& label);

 private:
  struct WindowState {
    bool bridge = true;
    bool visible = true;
    bool veto_close = false;
    int process_deaths = 0;
    // Navigation of a window without the bridge; its first document counts as a step. A step
    // ends when its script reports no load to wait for, or when a load that started after the
    // script was sent commits or fails: a failure reported before that belongs to the load the
    // step replaced.
    bool step_active = true;
    bool step_load_started = false;
    std::uint64_t step_number = 0;
    std::deque<std::string> pending;
  };
  struct Queue;

  void post(std::function<void()> job);
  void run_steps(const std::string& label);
  void step_done(const std::string& label, std::uint64_t number);
  WindowState* find(std::string_view label);

  std::shared_ptr<Queue> queue_;
  bool started_ = false;
  int close_exit_code_ = 0;
  std::unique_ptr<Bridge> bridge_;
  std::map<std::string, WindowState, std::less<>> windows_;
};

}  // namespace kestrel
