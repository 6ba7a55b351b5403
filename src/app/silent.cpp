#include "app/silent.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <utility>

#include "app/page_config.h"
#include "app/services.h"
#include "app/waiting.h"
#include "core/log.h"
#include "core/task.h"

namespace kestrel {

PageConfig page_config() {
  return PageConfig{std::string(page::kName),    std::string(page::kAppId),
                    std::string(page::kCompany), std::string(page::kBusiness),
                    std::string(page::kProduct), std::string(page::kBrand),
                    std::string(page::kFeedUrl)};
}

namespace {

using Clock = std::chrono::steady_clock;

// The run's progress on the terminal: a bar drawn in place on a terminal, one plain line per step
// and per tenth of the download otherwise. It follows the run's events and reports each state
// as the page does.
class ProgressView {
 public:
  ProgressView(const SilentOutput& output, Reporter& reporter)
      : output_(output), reporter_(reporter) {
    if (output.terminal) {
      bar_.emplace(output.out);
    }
  }

  void follow(const SilentEvent& event) {
    if (const auto* waiting = std::get_if<RunWaiting>(&event)) {
      waited(*waiting);
    } else if (const auto* state = std::get_if<InstallStatePayload>(&event)) {
      state_changed(*state);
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
  void waited(const RunWaiting& waiting) {
    if (waiting.host) {
      std::fprintf(output_.out, "%s\n", terminal_safe(waiting_line(*waiting.host)).c_str());
      std::fflush(output_.out);
    }
  }

  void state_changed(const InstallStatePayload& payload) {
    if (payload.state == InstallState::Parsing) {
      reporter_.report("Parsing");
    } else if (payload.state == InstallState::Downloading) {
      percent_ = payload.progress;
      if (downloading_ && payload.total_bytes && percent_) {
        const double bytes = static_cast<double>(*payload.total_bytes) * *percent_ / 100.0;
        speed_ =
            format_speed(bytes, std::chrono::duration<double>(Clock::now() - started_).count());
      }
      step_ = "Downloading...";
      reporter_.report("Downloading");
    } else if (payload.state == InstallState::Installing) {
      downloading_ = false;  // the speed stops with the first "Installing", as on the page
      percent_ = payload.progress ? payload.progress : percent_;
      const std::string role = payload.role.value_or(std::string());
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

using InstallCall = Task<InstallOutcome>;

// Sets the flag however the call ends, so the driver never waits for an install_finished that a
// call which threw will not send.
class SetOnExit {
 public:
  explicit SetOnExit(std::atomic<bool>& flag) : flag_(flag) {}
  ~SetOnExit() { flag_ = true; }
  SetOnExit(const SetOnExit&) = delete;
  SetOnExit& operator=(const SetOnExit&) = delete;

 private:
  std::atomic<bool>& flag_;
};

InstallCall start_install(Commands& commands, SilentHandle& handle, const PageConfig& page,
                          std::atomic<bool>& returned) {
  InstallRequest request;
  request.name = page.name;
  request.app_id = page.app_id;
  request.feed_url = page.feed_url;
  request.business = page.business;
  request.product = page.product;
  request.brand = page.brand;
  return spawn([&commands, &handle, &returned, request = std::move(request)]() mutable {
    const SetOnExit set(returned);
    return commands.installs().install(std::move(request), handle);
  });
}

// The end of a run that started, or nothing when the install call ended without one.
std::optional<InstallResult> follow_run(SilentHandle& handle, ProgressView& view,
                                        const std::atomic<bool>& install_returned) {
  for (;;) {
    auto event = handle.next_event(std::chrono::milliseconds(200));
    if (!event) {
      // The install call ends only after the run's end, or at once when it was refused.
      if (install_returned) {
        return std::nullopt;
      }
      view.show(false);
      continue;
    }
    if (auto* finished = std::get_if<InstallResult>(&*event)) {
      return std::move(*finished);
    }
    view.follow(*event);
  }
}

// Why an install call that ended without the run's end did not run.
FailureReport unstarted_run(const Result<InstallOutcome>& outcome) {
  FailureReport failure;
  if (!outcome) {
    failure.message = outcome.error().text();
  } else {
    // An install that ends without a run is one refused while another run holds it.
    failure.message = "the installation did not start";
    failure.kind = ErrorKind::busy;
  }
  return failure;
}

// The end of a finished run as the page reports it: "Success" (then the --source record) or
// "Error" with the failure's text and kind, each waited for before the process ends.
void report_outcome(Commands& commands, Reporter& reporter, const PageConfig& page,
                    const InitAnswer& init, const InstallResult& finished) {
  if (finished.error) {
    reporter.report("Error", error_report_detail(finished.message.value_or(std::string()),
                                                 finished.kind.value_or("internal")));
    reporter.wait_idle();
    return;
  }
  reporter.report("Success");
  reporter.wait_idle();
  if (init.source) {
    nlohmann::ordered_json extra = {{"source", *init.source}};
    commands.write_extra_app_info(page.name, extra.dump());
  }
}

// The install call ends soon after the run's end (it opens the application). What failed is
// read from the call's outcome; a call that ended abnormally is worth a log line and leaves the
// message the run's end gave.
FailureReport failure_of(InstallCall& install, const InstallResult& finished) {
  auto outcome = install.join();
  if (!outcome) {
    KLOG_WARN("kestrel", "silent mode: the install call ended abnormally: {}",
              outcome.error().text());
    FailureReport failure;
    failure.message = finished.message.value_or(std::string());
    return failure;
  }
  return failure_report(outcome->error);
}

int print_failure(const SilentOutput& output, const FailureReport& failure,
                  std::string_view product, std::string_view log_path) {
  std::fputs(failure_text(failure, product, log_path).c_str(), output.err);
  std::fflush(output.err);
  return exit_code_for(failure.kind);
}

}  // namespace

int drive_installation(Commands& commands, SilentHandle& handle, const PageConfig& page,
                       const SilentOutput& output) {
  commands.log("silent install init");
  const InitAnswer init = commands.init(page.name);
  Reporter reporter(commands, page, init.device_id, init.trace_url);
  reporter.report("Startup");
  ProgressView view(output, reporter);
  view.show(true);
  std::atomic<bool> install_returned{false};
  InstallCall install = start_install(commands, handle, page, install_returned);

  const auto finished = follow_run(handle, view, install_returned);
  if (!finished) {
    view.stop();
    return print_failure(output, unstarted_run(install.join()), page.name, init.log_path);
  }
  view.end(!finished->error);
  view.stop();
  report_outcome(commands, reporter, page, init, *finished);
  if (finished->error) {
    return print_failure(output, failure_of(install, *finished), page.name, init.log_path);
  }
  if (auto ended = install.join(); !ended) {
    KLOG_WARN("kestrel", "silent mode: the install call ended abnormally: {}",
              ended.error().text());
  }
  std::fprintf(output.out, "%s installed in %s\n", terminal_safe(page.name).c_str(),
               terminal_safe(init.install_dir).c_str());
  std::fflush(output.out);
  return 0;
}

int run_silent(const CliOptions& options, const Settings& settings) {
  SilentHandle handle;
  ProductServices product(settings);
  Commands commands(handle, product.services(), resolve_start_up(options, settings));
  SilentOutput output;
  output.terminal = ::isatty(STDOUT_FILENO) == 1;
  return drive_installation(commands, handle, page_config(), output);
}

}  // namespace kestrel
