#include "app/silent.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "app/dispatcher.h"
#include "app/page_config.h"
#include "app/services.h"
#include "app/waiting.h"
#include "core/log.h"
#include "core/task.h"

namespace kestrel {
namespace {

using Clock = std::chrono::steady_clock;

std::string optional_text(const nlohmann::ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

FailureReport failure_from(const nlohmann::ordered_json& finished) {
  FailureReport failure;
  failure.message = optional_text(finished.value("message", nlohmann::ordered_json()));
  failure.kind =
      error_kind_from_name(optional_text(finished.value("kind", nlohmann::ordered_json())));
  failure.detail = optional_text(finished.value("detail", nlohmann::ordered_json()));
  const auto context = finished.value("context", nlohmann::ordered_json());
  if (context.is_object()) {
    if (context.contains("host") && context["host"].is_string()) {
      failure.host = context["host"].get<std::string>();
    }
    if (context.contains("issuer") && context["issuer"].is_string()) {
      failure.issuer = context["issuer"].get<std::string>();
    }
    if (context.contains("required_bytes") && context["required_bytes"].is_number_unsigned()) {
      failure.required_bytes = context["required_bytes"].get<std::uint64_t>();
    }
    if (context.contains("status") && context["status"].is_number_integer()) {
      failure.status = context["status"].get<int>();
    }
  }
  return failure;
}

}  // namespace

PageConfig page_config() {
  return PageConfig{std::string(page::kName),    std::string(page::kAppId),
                    std::string(page::kCompany), std::string(page::kBusiness),
                    std::string(page::kProduct), std::string(page::kBrand),
                    std::string(page::kFeedUrl)};
}

// Far more than a run emits between two reads by the driver: emit never waits in practice.
constexpr std::size_t kQueuedEvents = 4096;

SilentHandle::SilentHandle() : SilentHandle(make_channel<Event>(kQueuedEvents)) {}

SilentHandle::SilentHandle(std::pair<Sender<Event>, Receiver<Event>> channel)
    : events_in_(std::move(channel.first)), events_out_(std::move(channel.second)) {}

void SilentHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  // The receiver lives as long as the handle: a send cannot fail.
  events_in_.send(Event(std::string(event), payload));
}

void SilentHandle::eval(std::string_view window_label, const std::string& script) {
  KLOG_DEBUG("kestrel", "no window {} in silent mode; not run: {}", window_label, script);
}

void SilentHandle::close_window(std::string_view) {}

void SilentHandle::exit(int code) {
  KLOG_DEBUG("kestrel", "exit({}) ignored in silent mode", code);
}

std::optional<SilentHandle::Event> SilentHandle::next_event(std::chrono::milliseconds timeout) {
  std::optional<Event> event;
  if (events_out_.receive_until(Clock::now() + timeout, event) != Receiver<Event>::Wait::message) {
    return std::nullopt;
  }
  return event;
}

namespace {

// A command whose failure changes nothing for the run, but is worth a line in the log.
void call_logged(Dispatcher& dispatcher, std::string_view command, const nlohmann::json& args) {
  if (auto answer = dispatcher.call(command, args); !answer) {
    KLOG_WARN("kestrel", "silent mode: {} failed: {}", command, answer.error().text());
  }
}

// What init answered that the rest of the run needs.
struct InitAnswer {
  std::string device_id;
  std::string trace_url;
  std::optional<std::string> source;
  std::string log_path;
  std::string install_dir;
};

Result<InitAnswer> init_installer(Dispatcher& dispatcher, const PageConfig& page) {
  auto init = dispatcher.call(
      "init", {{"name", page.name}, {"appId", page.app_id}, {"company", page.company}});
  if (!init) {
    return std::unexpected(init.error());
  }
  if (!init->is_string()) {
    return fail("init gave no answer");
  }
  const auto answer = nlohmann::ordered_json::parse(init->get<std::string>(), nullptr, false);
  const auto text = [&answer](const char* key) {
    return optional_text(answer.value(key, nlohmann::ordered_json()));
  };
  InitAnswer init_answer{text("deviceId"), {}, std::nullopt, text("logPath"), text("installDir")};
  if (answer.contains("env") && answer["env"].is_object()) {
    init_answer.trace_url =
        optional_text(answer["env"].value("traceURL", nlohmann::ordered_json()));
  }
  if (answer.contains("source") && answer["source"].is_string()) {
    init_answer.source = answer["source"].get<std::string>();
  }
  return init_answer;
}

// The run's progress on the terminal: a bar drawn in place on a terminal, one plain line per step
// and per tenth of the download otherwise. It follows the install events and reports each state
// as the page does.
class ProgressView {
 public:
  ProgressView(const SilentOutput& output, Reporter& reporter)
      : output_(output), reporter_(reporter) {
    if (output.terminal) {
      bar_.emplace(output.out);
    }
  }

  void follow(const std::string& name, const nlohmann::ordered_json& payload) {
    if (name == kWaitingEvent && payload.is_object()) {
      waiting(payload);
    } else if (name == "install_state_changed" && payload.is_object()) {
      state_changed(payload);
    }
  }

  // The bar at its end: full, and "Installed." after a success.
  void end(bool succeeded) {
    percent_ = 100.0;
    if (succeeded) {
      step_ = "Installed.";
    }
    show(true);
  }

  // Leaves the last bar on its own line and gives standard output back.
  void stop() {
    if (bar_) {
      bar_->stop();
    }
  }

  void show(bool force) {
    const std::string line = render_progress(percent_, speed_, step_);
    if (bar_) {
      const auto now = Clock::now();
      if (force || now - last_draw_ >= std::chrono::milliseconds(100)) {
        bar_->show(line);
        last_draw_ = now;
      }
      return;
    }
    const std::string key = step_ + (percent_ && std::isfinite(*percent_)
                                         ? std::to_string(static_cast<int>(*percent_) / 10)
                                         : std::string());
    if (key != last_plain_) {
      last_plain_ = key;
      std::fprintf(output_.out, "%s\n", line.c_str());
      std::fflush(output_.out);
    }
  }

 private:
  // Once per stall, above the bar: the run has not hung, a server is silent.
  void waiting(const nlohmann::ordered_json& payload) {
    const auto host = payload.value("host", nlohmann::ordered_json());
    if (host.is_string()) {
      std::fprintf(output_.out, "%s\n",
                   terminal_safe(waiting_line(host.get<std::string>())).c_str());
      std::fflush(output_.out);
    }
  }

  void state_changed(const nlohmann::ordered_json& payload) {
    const std::string state = optional_text(payload.value("state", nlohmann::ordered_json()));
    const auto progress = payload.value("progress", nlohmann::ordered_json());
    if (state == "Parsing") {
      reporter_.report("Parsing");
    } else if (state == "Downloading") {
      percent_ = progress.is_number() ? std::optional(progress.get<double>()) : std::nullopt;
      const auto total = payload.value("total_bytes", nlohmann::ordered_json());
      if (downloading_ && total.is_number() && percent_) {
        const double bytes = total.get<double>() * *percent_ / 100.0;
        speed_ =
            format_speed(bytes, std::chrono::duration<double>(Clock::now() - started_).count());
      }
      step_ = "Downloading...";
      reporter_.report("Downloading");
    } else if (state == "Installing") {
      downloading_ = false;  // the speed stops with the first "Installing", as on the page
      percent_ = progress.is_number() ? std::optional(progress.get<double>()) : percent_;
      const std::string role = optional_text(payload.value("role", nlohmann::ordered_json()));
      step_ = role == "installer" ? "Completing final setup, please be patient..."
                                  : "Installing " + terminal_safe(role) + ", please be patient...";
      reporter_.report("Installing");
      show(true);
      return;
    }
    show(false);
  }

  const SilentOutput& output_;
  Reporter& reporter_;
  std::optional<TerminalBar> bar_;
  const Clock::time_point started_ = Clock::now();
  std::optional<double> percent_;
  std::string speed_;
  std::string step_ = "Reading the feed...";
  bool downloading_ = true;
  std::string last_plain_;
  Clock::time_point last_draw_{};
};

using InstallCall = Task<Result<nlohmann::json>>;

InstallCall start_install(Dispatcher& dispatcher, const PageConfig& page,
                          std::atomic<bool>& returned) {
  return spawn([&dispatcher, &page, &returned] {
    auto answer = dispatcher.call("install", {{"name", page.name},
                                              {"appId", page.app_id},
                                              {"feedUrl", page.feed_url},
                                              {"business", page.business},
                                              {"product", page.product},
                                              {"brand", page.brand},
                                              {"installDir", ""},
                                              {"createShortcut", false}});
    returned = true;
    return answer;
  });
}

// The install_finished payload, or nothing when the install call ended without one.
std::optional<nlohmann::ordered_json> follow_run(SilentHandle& handle, ProgressView& view,
                                                 const std::atomic<bool>& install_returned) {
  for (;;) {
    auto event = handle.next_event(std::chrono::milliseconds(200));
    if (!event) {
      // The install call ends only after install_finished, or at once when it was refused.
      if (install_returned) {
        return std::nullopt;
      }
      view.show(false);
      continue;
    }
    if (event->first == "install_finished") {
      return std::move(event->second);
    }
    view.follow(event->first, event->second);
  }
}

// Why an install call that ended without install_finished did not run.
FailureReport unstarted_run(const Result<Result<nlohmann::json>>& answer) {
  FailureReport failure;
  if (!answer) {
    failure.message = answer.error().text();
  } else if (!*answer) {
    failure.message = answer->error().text();
  } else {
    // install answers at once, without install_finished, only while another run holds it.
    failure.message = "the installation did not start";
    failure.kind = ErrorKind::busy;
  }
  return failure;
}

// The end of a finished run as the page reports it: "Success" (then the --source record) or
// "Error" with the failure's text and kind, each waited for before the process ends.
void report_outcome(Dispatcher& dispatcher, Reporter& reporter, const PageConfig& page,
                    const InitAnswer& init, const std::optional<FailureReport>& failure) {
  if (failure) {
    reporter.report("Error", error_report_detail(failure->message, to_string(failure->kind)));
    reporter.wait_idle();
    return;
  }
  reporter.report("Success");
  reporter.wait_idle();
  if (init.source) {
    nlohmann::ordered_json extra = {{"source", *init.source}};
    call_logged(dispatcher, "write_extra_app_info", {{"name", page.name}, {"info", extra.dump()}});
  }
}

// The install call ends soon after install_finished (it opens the application); install_finished
// already decided the outcome, but a call that failed or ended abnormally is worth a log line.
void end_install_call(InstallCall& install) {
  auto answer = install.join();
  if (!answer) {
    KLOG_WARN("kestrel", "silent mode: the install call ended abnormally: {}",
              answer.error().text());
  } else if (!*answer) {
    KLOG_WARN("kestrel", "silent mode: install failed: {}", answer->error().text());
  }
}

int print_failure(const SilentOutput& output, const FailureReport& failure,
                  std::string_view product, std::string_view log_path) {
  std::fputs(failure_text(failure, product, log_path).c_str(), output.err);
  std::fflush(output.err);
  return exit_code_for(failure.kind);
}

}  // namespace

int drive_installation(Dispatcher& dispatcher, SilentHandle& handle, const PageConfig& page,
                       const SilentOutput& output) {
  call_logged(dispatcher, "log", {{"message", "silent install init"}});
  auto init = init_installer(dispatcher, page);
  if (!init) {
    FailureReport failure;
    failure.message = init.error().text();
    return print_failure(output, failure, page.name, {});
  }
  Reporter reporter(dispatcher, page, init->device_id, init->trace_url);
  reporter.report("Startup");
  ProgressView view(output, reporter);
  view.show(true);
  std::atomic<bool> install_returned{false};
  InstallCall install = start_install(dispatcher, page, install_returned);

  const auto finished = follow_run(handle, view, install_returned);
  if (!finished) {
    view.stop();
    return print_failure(output, unstarted_run(install.join()), page.name, init->log_path);
  }
  std::optional<FailureReport> failure;
  if (finished->value("error", false)) {
    failure = failure_from(*finished);
  }
  view.end(!failure);
  view.stop();
  report_outcome(dispatcher, reporter, page, *init, failure);
  end_install_call(install);
  if (failure) {
    return print_failure(output, *failure, page.name, init->log_path);
  }
  std::fprintf(output.out, "%s installed in %s\n", terminal_safe(page.name).c_str(),
               terminal_safe(init->install_dir).c_str());
  std::fflush(output.out);
  return 0;
}

int run_silent(const CliOptions& options, const Settings& settings) {
  SilentHandle handle;
  Dispatcher dispatcher(handle, default_services(options, settings));
  SilentOutput output;
  output.terminal = ::isatty(STDOUT_FILENO) == 1;
  return drive_installation(dispatcher, handle, page_config(), output);
}

}  // namespace kestrel
