#include "shell/shell_base.h"

#include <cstdio>
#include <utility>

#include "core/log.h"

namespace kestrel {

namespace {

constexpr std::string_view kTarget = "kestrel";

// Says whether a navigation step leaves a load to wait for: a cross-document navigation keeps
// location.href until it commits, a same-document one changes it at once, and a script that
// threw navigated nowhere.
std::string navigation_step_script(const std::string& script) {
  return "(() => { const before = location.href; try {\n" + script +
         "\n} catch (e) { return true; } return location.href !== before; })()";
}

}  // namespace

// Work for the main thread. Shared with the backend's pending dispatch, which may outlive the
// shell: a closed queue runs nothing.
struct ShellBase::Queue {
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  bool scheduled = false;
  bool closed = false;

  void drain() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(jobs);
      scheduled = false;
    }
    for (auto& job : batch) {
      // A job that closed the queue (the shell went away) cancels the rest.
      {
        std::lock_guard lock(mutex);
        if (closed) {
          return;
        }
      }
      job();
    }
  }
};

ShellBase::ShellBase() : queue_(std::make_shared<Queue>()) {}

ShellBase::~ShellBase() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    queue_->jobs.clear();
  }
  bridge_.reset();
}

void ShellBase::post(std::function<void()> job) {
  std::lock_guard lock(queue_->mutex);
  if (queue_->closed) {
    return;
  }
  queue_->jobs.push_back(std::move(job));
  if (!queue_->scheduled) {
    queue_->scheduled = true;
    dispatch_to_main_impl([queue = queue_] { queue->drain(); });
  }
}

void ShellBase::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  post([this, script = emit_script(event, payload)] {
    for (const auto& [label, window] : windows_) {
      if (window.bridge) {
        eval_impl(label, script, nullptr);
      }
    }
  });
}

void ShellBase::eval(std::string_view window_label, const std::string& script) {
  post([this, label = std::string(window_label), script] {
    WindowState* w = find(label);
    if (w == nullptr) {
      return;
    }
    if (w->bridge) {
      eval_impl(label, script, nullptr);
      return;
    }
    w->pending.push_back(script);
    run_steps(label);
  });
}

void ShellBase::close_window(std::string_view window_label) {
  post([this, label = std::string(window_label)] {
    if (find(label) != nullptr) {
      KLOG_DEBUG(kTarget, "close window {}", label);
      close_impl(label);
    }
  });
}

void ShellBase::exit(int code) {
  post([this, code] {
    KLOG_INFO(kTarget, "exit with code {}", code);
    log::shutdown();
    std::fflush(stdout);
    std::fflush(stderr);
    terminate_impl(code);
  });
}

Result<void> ShellBase::start(CommandHandler handler) {
  if (started_) {
    return fail("the window system is already started");
  }
  if (auto ok = start_impl(); !ok) {
    return ok;
  }
  started_ = true;
  bridge_ = std::make_unique<Bridge>(*this, std::move(handler));
  return {};
}

Result<void> ShellBase::create_window(const WindowConfig& config) {
  if (!started_) {
    return fail("the window system is not started");
  }
  if (windows_.contains(config.label)) {
    return fail("a window labelled " + config.label + " already exists");
  }
  // Recorded first: the backend may report the first load events while it creates the window.
  WindowState& state = windows_[config.label];
  state.bridge = config.bridge;
  state.visible = config.visible;
  if (auto made = create_window_impl(config); !made) {
    windows_.erase(config.label);
    return made;
  }
  return {};
}

bool ShellBase::has_window(std::string_view label) const {
  return windows_.find(label) != windows_.end();
}

void ShellBase::run() {
  run_impl();
}

void ShellBase::set_inner_size(std::string_view label, int width, int height) {
  if (find(label) != nullptr) {
    set_size_impl(std::string(label), width, height);
  }
}

void ShellBase::set_close_veto(std::string_view label, bool veto) {
  if (WindowState* w = find(label)) {
    w->veto_close = veto;
  }
}

void ShellBase::pick_folder(std::string_view label, const std::string& default_path,
                            std::function<void(std::optional<std::string>)> done) {
  pick_folder_impl(std::string(label), default_path, std::move(done));
}

void ShellBase::message_box(std::string_view label, const std::string& title,
                            const std::string& message, MessageKind kind,
                            std::function<void()> done) {
  message_box_impl(std::string(label), title, message, kind, std::move(done));
}

void ShellBase::page_message(const std::string& label, std::string_view text) {
  if (bridge_ && find(label) != nullptr) {
    bridge_->receive(label, text);
  }
}

bool ShellBase::close_requested(const std::string& label) {
  WindowState* w = find(label);
  if (w == nullptr) {
    return false;
  }
  if (w->veto_close) {
    eval_impl(label, emit_script("close_requested", nullptr), nullptr);
    return true;
  }
  bool others_visible = false;
  for (const auto& [other_label, other] : windows_) {
    others_visible = others_visible || (other_label != label && other.visible);
  }
  if (!others_visible) {
    KLOG_INFO(kTarget, "window {} closed by the user", label);
    exit(close_exit_code_);
  }
  return false;
}

void ShellBase::load_event(const std::string& label, LoadEvent event) {
  WindowState* w = find(label);
  if (w == nullptr || w->bridge || !w->step_active) {
    return;
  }
  if (event == LoadEvent::Started) {
    w->step_load_started = true;
  } else if (w->step_load_started) {
    step_done(label, w->step_number);
  }
}

void ShellBase::page_process_ended(const std::string& label) {
  WindowState* w = find(label);
  if (w == nullptr) {
    return;
  }
  ++w->process_deaths;
  if (!w->bridge) {
    // The next address starts a new process; nothing of the installer lives in this page.
    KLOG_WARN(kTarget, "the page process of window {} ended", label);
    if (w->step_active) {
      step_done(label, w->step_number);
    }
    return;
  }
  if (w->process_deaths == 1) {
    KLOG_ERROR(kTarget, "the page process of window {} ended; reloading the page", label);
    reload_impl(label);
    return;
  }
  // A dead page can neither lift its veto nor offer to quit: without this the window could not
  // be closed and the process would run on unseen.
  const std::string log_file = log::current_file().string();
  KLOG_ERROR(kTarget, "the page process of window {} ended again; giving up, the log is at {}",
             label, log_file);
  w->veto_close = false;
  close_exit_code_ = 1;
  std::string message = "The installer stopped working and has to close.";
  if (!log_file.empty()) {
    message += "\n\nIts log is in " + log_file;
  }
  message_box_impl(label, std::string(product::kProductName), message, MessageKind::Error,
                   [this] { exit(1); });
}

void ShellBase::window_destroyed(const std::string& label) {
  KLOG_DEBUG(kTarget, "window {} is gone", label);
  windows_.erase(label);
}

ShellBase::WindowState* ShellBase::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

void ShellBase::run_steps(const std::string& label) {
  WindowState* w = find(label);
  if (w == nullptr || w->step_active || w->pending.empty()) {
    return;
  }
  std::string script = std::move(w->pending.front());
  w->pending.pop_front();
  w->step_active = true;
  w->step_load_started = false;
  const std::uint64_t number = ++w->step_number;
  eval_impl(label, navigation_step_script(script),
            [this, label, number](std::optional<std::string> value) {
              // "false": the script left a cross-document load to wait for.
              if (value && *value == "false") {
                return;
              }
              step_done(label, number);
            });
}

void ShellBase::step_done(const std::string& label, std::uint64_t number) {
  WindowState* w = find(label);
  if (w == nullptr || !w->step_active || w->step_number != number) {
    return;
  }
  w->step_active = false;
  run_steps(label);
}

}  // namespace kestrel
