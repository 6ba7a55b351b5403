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

void SilentHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  ready_.notify_all();
}

void SilentHandle::eval(std::string_view window_label, const std::string& script) {
  KLOG_DEBUG("kestrel", "no window {} in silent mode; not run: {}", window_label, script);
}

void SilentHandle::close_window(std::string_view) {}

void SilentHandle::exit(int code) {
  KLOG_DEBUG("kestrel", "exit({}) ignored in silent mode", code);
}

std::optional<std::pair<std::string, nlohmann::ordered_json>> SilentHandle::next_event(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, timeout, [&] { return !events_.empty(); })) {
    return std::nullopt;
  }
  auto event = std::move(events_.front());
  events_.pop_front();
  return event;
}

int drive_installation(Dispatcher& dispatcher, SilentHandle& handle, const PageConfig& page,
                       const SilentOutput& output) {
  (void)dispatcher.call("log", {{"message", "silent install init"}});
  auto init = dispatcher.call(
      "init", {{"name", page.name}, {"appId", page.app_id}, {"company", page.company}});
  if (!init || !init->is_string()) {
    FailureReport failure;
    failure.message = init ? "init gave no answer" : init.error().text();
    std::fputs(failure_text(failure, page.name, {}).c_str(), output.err);
    return exit_code_for(failure.kind);
  }
  nlohmann::ordered_json answer =
      nlohmann::ordered_json::parse(init->get<std::string>(), nullptr, false);
  std::string device_id = optional_text(answer.value("deviceId", nlohmann::ordered_json()));
  std::string trace_url;
  if (answer.contains("env") && answer["env"].is_object()) {
    trace_url = optional_text(answer["env"].value("traceURL", nlohmann::ordered_json()));
  }
  std::optional<std::string> source;
  if (answer.contains("source") && answer["source"].is_string()) {
    source = answer["source"].get<std::string>();
  }
  const std::string log_path = optional_text(answer.value("logPath", nlohmann::ordered_json()));
  const std::string install_dir =
      optional_text(answer.value("installDir", nlohmann::ordered_json()));

  Reporter reporter(dispatcher, page, device_id, trace_url);
  reporter.report("Startup");

  std::optional<TerminalBar> bar;
  if (output.terminal) {
    bar.emplace(output.out);
  }
  const auto started = Clock::now();
  std::atomic<bool> install_returned{false};
  auto install = spawn([&dispatcher, &page, &install_returned] {
    auto answer = dispatcher.call("install", {{"name", page.name},
                                              {"appId", page.app_id},
                                              {"feedUrl", page.feed_url},
                                              {"business", page.business},
                                              {"product", page.product},
                                              {"brand", page.brand},
                                              {"installDir", ""},
                                              {"createShortcut", false}});
    install_returned = true;
    return answer;
  });

  std::optional<double> percent;
  std::string speed;
  std::string step = "Reading the feed...";
  bool downloading = true;  // the speed stops with the first "Installing", as on the page
  std::string last_plain;
  auto last_draw = Clock::time_point{};
  auto show = [&](bool force) {
    const std::string line = render_progress(percent, speed, step);
    if (bar) {
      const auto now = Clock::now();
      if (force || now - last_draw >= std::chrono::milliseconds(100)) {
        bar->show(line);
        last_draw = now;
      }
      return;
    }
    // Plain output: one line per step and per tenth of the download.
    const std::string key =
        step + (percent && std::isfinite(*percent) ? std::to_string(static_cast<int>(*percent) / 10)
                                                   : std::string());
    if (key != last_plain) {
      last_plain = key;
      std::fprintf(output.out, "%s\n", line.c_str());
      std::fflush(output.out);
    }
  };
  show(true);

  std::optional<nlohmann::ordered_json> finished;
  while (!finished) {
    auto event = handle.next_event(std::chrono::milliseconds(200));
    if (!event) {
      if (install_returned) {
        break;
      }
      // The install call ends only after install_finished, or at once when it was refused.
      show(false);
      continue;
    }
    auto& [name, payload] = *event;
    if (name == "install_finished") {
      finished = payload;
      break;
    }
    if (name == kWaitingEvent && payload.is_object()) {
      // Once per stall, above the bar: the run has not hung, a server is silent.
      const auto host = payload.value("host", nlohmann::ordered_json());
      if (host.is_string()) {
        std::fprintf(output.out, "%s\n",
                     terminal_safe(waiting_line(host.get<std::string>())).c_str());
        std::fflush(output.out);
      }
      continue;
    }
    if (name != "install_state_changed" || !payload.is_object()) {
      continue;
    }
    const std::string state = optional_text(payload.value("state", nlohmann::ordered_json()));
    const auto& progress = payload.value("progress", nlohmann::ordered_json());
    if (state == "Parsing") {
      reporter.report("Parsing");
    } else if (state == "Downloading") {
      percent = progress.is_number() ? std::optional<double>(progress.get<double>()) : std::nullopt;
      const auto total = payload.value("total_bytes", nlohmann::ordered_json());
      if (downloading && total.is_number() && percent) {
        const double bytes = total.get<double>() * *percent / 100.0;
        speed = format_speed(bytes, std::chrono::duration<double>(Clock::now() - started).count());
      }
      step = "Downloading...";
      reporter.report("Downloading");
    } else if (state == "Installing") {
      downloading = false;
      percent = progress.is_number() ? std::optional<double>(progress.get<double>()) : percent;
      const std::string role = optional_text(payload.value("role", nlohmann::ordered_json()));
      step = role == "installer" ? "Completing final setup, please be patient..."
                                 : "Installing " + terminal_safe(role) + ", please be patient...";
      reporter.report("Installing");
      show(true);
      continue;
    }
    show(false);
  }

  auto install_answer = finished ? Result<Result<nlohmann::json>>() : install.join();
  FailureReport failure;
  if (!finished) {
    if (!install_answer) {
      failure.message = install_answer.error().text();
    } else if (!*install_answer) {
      failure.message = install_answer->error().text();
    } else {
      // install answers at once, without install_finished, only while another run holds it.
      failure.message = "the installation did not start";
      failure.kind = ErrorKind::busy;
    }
  } else if (finished->value("error", false)) {
    failure = failure_from(*finished);
    percent = 100.0;
    show(true);
  } else {
    percent = 100.0;
    step = "Installed.";
    show(true);
  }
  if (bar) {
    bar->stop();
  }

  const bool ok = finished && !finished->value("error", false);
  if (ok) {
    reporter.report("Success");
    reporter.wait_idle();
    if (source) {
      nlohmann::ordered_json extra = {{"source", *source}};
      (void)dispatcher.call("write_extra_app_info", {{"name", page.name}, {"info", extra.dump()}});
    }
  } else if (finished) {
    reporter.report("Error", error_report_detail(failure.message, to_string(failure.kind)));
    reporter.wait_idle();
  }
  if (finished) {
    (void)install.join();
  }

  if (!ok) {
    std::fputs(failure_text(failure, page.name, log_path).c_str(), output.err);
    std::fflush(output.err);
    return exit_code_for(failure.kind);
  }
  std::fprintf(output.out, "%s installed in %s\n", terminal_safe(page.name).c_str(),
               terminal_safe(install_dir).c_str());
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
