#include "app/silent.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>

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

// Off a terminal a log reader gets a line per step and a progress line at most this often.
constexpr auto kPlainProgressEvery = std::chrono::seconds(10);

// The run's progress on the terminal: a bar drawn in place on a terminal, one plain line per step
// and at most one progress line per kPlainProgressEvery otherwise, nothing with --quiet. It
// follows the run's events and reports each state as the page does.
class ProgressView {
 public:
  ProgressView(const SilentOutput& output, Reporter& reporter)
      : output_(output), reporter_(reporter) {
    if (output.terminal && !output.quiet) {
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

  // The bar at its end: full and "Installed." after a success; after a failure it stays where
  // the failed step left it.
  void end(bool succeeded) {
    if (succeeded) {
      percent_ = 100.0;
      step_ = "Installed.";
      figures_.clear();
    }
    show(true);
  }

  // Leaves the last bar on its own line and gives standard output back.
  void stop() {
    if (bar_) {
      bar_->stop();
    }
  }

  // What this run fetched, and what it took from disk instead (resumed, cached, seeded).
  std::uint64_t fetched() const { return received_ - std::min(received_, reused_); }
  std::uint64_t reused() const { return reused_; }

  void show(bool force) {
    if (output_.quiet) {
      return;
    }
    const std::string line =
        render_progress(percent_, figures_.empty() ? speed_ : speed_ + "  " + figures_, step_);
    const auto now = Clock::now();
    if (bar_) {
      if (force || now - last_draw_ >= std::chrono::milliseconds(100)) {
        bar_->show(line);
        last_draw_ = now;
      }
      return;
    }
    // A new step is always worth its line, and so is the end; the same step's progress only
    // every so often.
    const bool new_step = step_ != last_step_;
    if (new_step || (last_line_ != line && (force || now - last_draw_ >= kPlainProgressEvery))) {
      last_step_ = step_;
      last_line_ = line;
      last_draw_ = now;
      std::fprintf(output_.out, "%s\n", line.c_str());
      std::fflush(output_.out);
    }
  }

 private:
  // Once per stall, above the bar: the run has not hung, a server is silent.
  void waited(const RunWaiting& waiting) {
    if (waiting.host && !output_.quiet) {
      std::fprintf(output_.out, "%s\n", terminal_safe(waiting_line(*waiting.host)).c_str());
      std::fflush(output_.out);
    }
  }

  void downloading(const InstallStatePayload& payload) {
    percent_ = payload.progress;
    step_ = "Downloading...";
    reused_ = std::max(reused_, payload.resumed_bytes.value_or(0));
    if (!payload.total_bytes || !percent_ || !std::isfinite(*percent_)) {
      return;
    }
    const double bytes = static_cast<double>(*payload.total_bytes) * *percent_ / 100.0;
    received_ = static_cast<std::uint64_t>(bytes);
    const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    if (downloading_) {
      speed_ = format_speed(bytes, seconds);
      figures_ = progress_figures(received_, *payload.total_bytes, seconds);
    }
  }

  void state_changed(const InstallStatePayload& payload) {
    if (payload.state == InstallState::Parsing) {
      reporter_.report("Parsing");
    } else if (payload.state == InstallState::Downloading) {
      downloading(payload);
      reporter_.report("Downloading");
    } else if (payload.state == InstallState::Installing) {
      downloading_ = false;  // the speed stops with the first "Installing", as on the page
      figures_.clear();
      percent_ = payload.progress ? payload.progress : percent_;
      const std::string role = payload.role.value_or(std::string());
      step_ = role == "installer" ? "Completing final setup, please be patient..."
                                  : "Installing " + terminal_safe(role) + ", please be patient...";
      // The first "Installing" is the one posted: the downloads are done by then.
      reporter_.report("Installing", payload.connections ? "connections: " + *payload.connections
                                                         : std::string());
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
  std::string figures_;
  std::string step_ = "Reading the feed...";
  bool downloading_ = true;
  std::uint64_t received_ = 0;
  std::uint64_t reused_ = 0;
  std::string last_step_;
  std::string last_line_;
  Clock::time_point last_draw_{};
};

using InstallCall = Task<InstallOutcome>;

// Tells the driver however the call ends, so it never waits for an install_finished that a call
// which threw (or ran nothing) will not send.
class SetOnExit {
 public:
  explicit SetOnExit(SilentHandle& handle) : handle_(handle) {}
  ~SetOnExit() { handle_.call_returned(); }
  SetOnExit(const SetOnExit&) = delete;
  SetOnExit& operator=(const SetOnExit&) = delete;

 private:
  SilentHandle& handle_;
};

InstallCall start_install(Commands& commands, SilentHandle& handle, const PageConfig& page,
                          const SilentRequest& silent) {
  InstallRequest request;
  if (silent.install_dir) {
    request.install_dir = silent.install_dir->string();
  }
  request.name = page.name;
  request.app_id = page.app_id;
  request.feed_url = page.feed_url;
  request.business = page.business;
  request.product = page.product;
  request.brand = page.brand;
  return spawn([&commands, &handle, request = std::move(request)]() mutable {
    const SetOnExit set(handle);
    return commands.installs().install(std::move(request), handle);
  });
}

// The end of a run that started, or nothing when the install call ended without one. Every wait
// ends on the next event; the timeout only redraws the bar while none comes.
std::optional<InstallResult> follow_run(SilentHandle& handle, ProgressView& view) {
  for (;;) {
    auto event = handle.next_event(std::chrono::milliseconds(200));
    if (!event) {
      view.show(false);
      continue;
    }
    if (auto* finished = std::get_if<InstallResult>(&*event)) {
      return std::move(*finished);
    }
    // The install call returns only after the run's end, which comes first in the queue, or
    // without one when it ran nothing.
    if (std::holds_alternative<CallReturned>(*event)) {
      return std::nullopt;
    }
    view.follow(*event);
  }
}

// Joins the install call after the run's end and takes the call's CallReturned (queued before the
// call ended) off the queue, so that a later drive on the same handle does not read it as its own.
Result<InstallOutcome> join_after_end(InstallCall& install, SilentHandle& handle) {
  auto outcome = install.join();
  while (auto event = handle.next_event(std::chrono::milliseconds(0))) {
    if (std::holds_alternative<CallReturned>(*event)) {
      break;
    }
  }
  return outcome;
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
FailureReport failure_of(InstallCall& install, SilentHandle& handle,
                         const InstallResult& finished) {
  auto outcome = join_after_end(install, handle);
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

std::string progress_figures(std::uint64_t received, std::uint64_t total, double seconds) {
  if (total == 0) {
    return {};
  }
  received = std::min(received, total);
  std::string text = format_size(received) + " of " + format_size(total);
  if (received > 0 && seconds > 0 && received < total) {
    const double left =
        static_cast<double>(total - received) / (static_cast<double>(received) / seconds);
    if (left < 60) {
      text += fmt::format(", {:.0f} s left", std::ceil(left));
    } else if (left < 3600) {
      text += fmt::format(", {:.0f} min left", std::ceil(left / 60));
    } else {
      text += fmt::format(", {:.1f} h left", left / 3600);
    }
  }
  return text;
}

namespace {

// A folder given from outside is held to the setup view's check: it must be a folder this user
// may write to. Nothing otherwise; the reason as a failure.
std::optional<FailureReport> refused_folder(Commands& commands,
                                            const std::optional<std::filesystem::path>& dir) {
  if (!dir || commands.check_install_dir(*dir)) {
    return std::nullopt;
  }
  FailureReport failure;
  failure.message = "The folder " + dir->string() + " cannot be installed into";
  failure.kind = ErrorKind::permission;
  failure.detail = dir->string() + ": not a folder this user may write to";
  return failure;
}

void fill_failure(RunResult* result, const FailureReport& failure, std::string_view product) {
  if (result == nullptr) {
    return;
  }
  result->outcome = failure.kind == ErrorKind::cancelled ? "cancelled" : "failed";
  result->kind = std::string(to_string(failure.kind));
  result->message = failure_sentence(failure, product);
  result->cause =
      failure.detail.empty() ? failure.message : failure.message + ": " + failure.detail;
  result->exit_code = exit_code_for(failure.kind);
}

int fail_before_run(const SilentOutput& output, const SilentRequest& request,
                    const FailureReport& failure, const PageConfig& page,
                    const std::string& log_path) {
  fill_failure(request.result, failure, page.name);
  return print_failure(output, failure, page.name, log_path);
}

}  // namespace

int drive_installation(Commands& commands, SilentHandle& handle, const PageConfig& page,
                       const SilentOutput& output, const SilentRequest& request) {
  commands.log("silent install init");
  const InitAnswer init = commands.init(page.name);
  if (auto refused = refused_folder(commands, request.install_dir)) {
    return fail_before_run(output, request, *refused, page, init.log_path);
  }
  Reporter reporter(commands, page, init.device_id, init.trace_url);
  reporter.report("Startup");
  ProgressView view(output, reporter);
  view.show(true);
  InstallCall install = start_install(commands, handle, page, request);

  const auto finished = follow_run(handle, view);
  if (!finished) {
    view.stop();
    return fail_before_run(output, request, unstarted_run(install.join()), page, init.log_path);
  }
  view.end(!finished->error);
  view.stop();
  if (request.result != nullptr) {
    request.result->bytes_downloaded = view.fetched();
    request.result->bytes_reused = view.reused();
  }
  report_outcome(commands, reporter, page, init, *finished);
  if (finished->error) {
    const FailureReport failure = failure_of(install, handle, *finished);
    fill_failure(request.result, failure, page.name);
    return print_failure(output, failure, page.name, init.log_path);
  }
  std::string bundle = init.install_dir;
  if (auto ended = join_after_end(install, handle); !ended) {
    KLOG_WARN("kestrel", "silent mode: the install call ended abnormally: {}",
              ended.error().text());
  } else if (!ended->bundle.empty()) {
    bundle = ended->bundle.string();
  }
  const auto found = handle.found_installed();
  if (found) {
    std::fprintf(output.out, "%s %s is already installed in %s\n", terminal_safe(page.name).c_str(),
                 terminal_safe(*found).c_str(), terminal_safe(bundle).c_str());
  } else {
    std::fprintf(output.out, "%s installed in %s\n", terminal_safe(page.name).c_str(),
                 terminal_safe(bundle).c_str());
  }
  std::fflush(output.out);
  if (request.result != nullptr) {
    request.result->outcome = found ? "already installed" : "installed";
    request.result->exit_code = 0;
    request.result->install_path = bundle;
    request.result->version = found.value_or(std::string());
  }
  return 0;
}

namespace {

// SIGINT and SIGTERM become the run's cancel. The handler only writes a byte to a pipe (all a
// handler may safely do, on whichever thread the signal lands); a watcher thread reads it and
// asks the install service to stop. A signal that comes before the run has claimed the service
// is repeated until the run ends, so it is never lost. The old handlers are put back at the end.
int g_signal_pipe = -1;

extern "C" void on_stop_signal(int signal) {
  const int saved = errno;
  const char byte = static_cast<char>(signal);
  (void)!::write(g_signal_pipe, &byte, 1);
  errno = saved;
}

class SignalWatch {
 public:
  SignalWatch() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
      return;
    }
    g_signal_pipe = fds_[1];
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &old_int_);
    ::sigaction(SIGTERM, &action, &old_term_);
    thread_ = std::thread([this] { watch(); });
  }
  ~SignalWatch() {
    if (!thread_.joinable()) {
      return;
    }
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    done_ = true;
    // The watcher sleeps on the pipe until something arrives: this byte ends its wait now, so the
    // process ends the moment its work is done rather than at the watcher's next look.
    const char wake = kWakeByte;
    (void)!::write(fds_[1], &wake, 1);
    thread_.join();
    g_signal_pipe = -1;
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  bool interrupted() const { return interrupted_; }
  // The service whose run a signal cancels, or nothing (before it exists, after it is gone).
  void attach(InstallService* installs) {
    std::lock_guard lock(mutex_);
    installs_ = installs;
    if (interrupted_ && installs_ != nullptr) {
      installs_->cancel();
    }
  }

 private:
  // Blocks on the pipe until a signal or the end arrives. Only once interrupted does it look
  // again every kRepeatCancel: the run may not have claimed the service yet, and the stop must
  // reach it when it does.
  void watch() {
    while (!done_) {
      pollfd in{fds_[0], POLLIN, 0};
      const int wait_ms = interrupted_ ? static_cast<int>(kRepeatCancel.count()) : -1;
      if (::poll(&in, 1, wait_ms) > 0) {
        char byte = 0;
        while (::read(fds_[0], &byte, 1) == 1) {
          if (byte != kWakeByte && !interrupted_.exchange(true)) {
            KLOG_WARN("kestrel", "{}: stopping the installation",
                      byte == SIGINT ? "SIGINT" : "SIGTERM");
          }
        }
      }
      std::lock_guard lock(mutex_);
      if (interrupted_ && installs_ != nullptr) {
        installs_->cancel();
      }
    }
  }

  // Not a signal number: written by the destructor to end the watcher's wait.
  static constexpr char kWakeByte = 0;
  static constexpr std::chrono::milliseconds kRepeatCancel{100};

  int fds_[2] = {-1, -1};
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::mutex mutex_;
  InstallService* installs_ = nullptr;
  std::atomic<bool> done_{false};
  std::atomic<bool> interrupted_{false};
  std::thread thread_;
};

nlohmann::json read_record(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return nullptr;
  }
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str(), nullptr, false);
}

// What the records beside the application say is installed now.
void add_records(RunResult& result, Places& places, const std::string& name) {
  const auto data = places.product_data_dir(name);
  if (!data) {
    return;
  }
  const nlohmann::json release = read_record(*data / "installed-release.json");
  if (release.is_object() && release.value("release", nlohmann::json()).is_string()) {
    const auto& app = release["application"];
    if (result.version.empty()) {
      result.version = release["release"].get<std::string>();
    }
    if (app.is_object()) {
      result.components.push_back(
          {"installer", app.value("version", std::string()), app.value("path", std::string())});
    }
  }
  const nlohmann::json records = read_record(*data / "componments.json");
  if (records.is_object()) {
    for (const auto& [role, record] : records.items()) {
      if (record.is_object()) {
        const auto path = record.value("path", nlohmann::json());
        result.components.push_back({role, record.value("version", std::string()),
                                     path.is_string() ? path.get<std::string>() : ""});
      }
    }
  }
}

}  // namespace

void write_result_file(const std::filesystem::path& path, const RunResult& result) {
  if (auto written = write_run_result(path, result); !written) {
    std::fprintf(stderr, "cannot write the result file %s: %s\n",
                 terminal_safe(path.string()).c_str(),
                 terminal_safe(written.error().text()).c_str());
    KLOG_WARN("kestrel", "cannot write the result file {}: {}", path.string(),
              written.error().text());
  }
}

int run_silent(const AdminSetup& setup) {
  const auto started = std::chrono::steady_clock::now();
  SignalWatch signals;
  SilentHandle handle;
  ProductServices product(setup.settings, setup.choices);
  StartUp start = resolve_start_up(setup.options, setup.settings);
  // The folder as the policy and the command line resolved it; the result is written below.
  start.install_dir = setup.install_dir;
  start.result_path.reset();
  const PageConfig page = page_config();
  RunResult result;
  result.feed_url = start.feed_url.value_or(page.feed_url);
  int code = 0;
  {
    Commands commands(handle, product.services(), start);
    signals.attach(&commands.installs());
    SilentOutput output;
    output.terminal = ::isatty(STDOUT_FILENO) == 1;
    output.quiet = setup.options.quiet;
    SilentRequest request{setup.install_dir, &result};
    code = drive_installation(commands, handle, page, output, request);
    if (signals.interrupted() && code != 0 && code != kExitCancelled) {
      // The run was stopped on its way out through another failure: the user's stop is the
      // reason, and a script must read it as such.
      result.kind = "cancelled";
      result.outcome = "cancelled";
      code = kExitCancelled;
      result.exit_code = code;
    }
    signals.attach(nullptr);
  }
  result.log_path = product.services().places.log_file().string();
  result.duration_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  add_records(result, product.services().places, page.name);
  if (setup.result_path) {
    write_result_file(*setup.result_path, result);
  }
  return code;
}

}  // namespace kestrel
