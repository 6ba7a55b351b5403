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
#include "core/log.h"
#include "core/task.h"
#include "system/paths.h"

namespace kestrel {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Log lines go to standard output too. On a terminal they are routed through a pipe and written
// above the bar, so the bar stays on the last line instead of being torn apart by them.
class TerminalBar {
 public:
  explicit TerminalBar(std::FILE* out) : out_(out) {
    std::fflush(out_);
    const int fd = fileno(out_);
    int fds[2];
    if (fd < 0 || ::pipe(fds) != 0) {
      return;
    }
    term_fd_ = ::dup(fd);
    if (term_fd_ < 0 || ::dup2(fds[1], fd) < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      term_fd_ = -1;
      return;
    }
    ::close(fds[1]);
    out_fd_ = fd;
    reader_ = std::thread([this, in = fds[0]] { pump(in); });
  }

  ~TerminalBar() { stop(); }

  void show(const std::string& line) {
    std::lock_guard lock(mutex_);
    bar_ = line;
    write_all("\r\033[K" + bar_);
  }

  // Leaves the last bar on its own line and gives standard output back.
  void stop() {
    if (out_fd_ < 0) {
      return;
    }
    std::fflush(out_);
    ::dup2(term_fd_, out_fd_);  // closes the pipe's last writer: the reader sees its end
    reader_.join();
    {
      std::lock_guard lock(mutex_);
      if (!bar_.empty()) {
        write_all("\r\033[K" + bar_ + "\n");
      }
    }
    ::close(term_fd_);
    out_fd_ = -1;
  }

 private:
  void pump(int in) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) {
          continue;
        }
        break;
      }
      pending.append(buffer, static_cast<std::size_t>(n));
      const std::size_t end = pending.rfind('\n');
      if (end == std::string::npos) {
        continue;
      }
      std::lock_guard lock(mutex_);
      write_all("\r\033[K" + pending.substr(0, end + 1) + bar_);
      pending.erase(0, end + 1);
    }
    std::lock_guard lock(mutex_);
    if (!pending.empty()) {
      write_all("\r\033[K" + pending + "\n" + bar_);
    }
    ::close(in);
  }

  void write_all(const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t n = ::write(term_fd_, p, left);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  std::FILE* out_;
  int out_fd_ = -1;
  int term_fd_ = -1;
  std::mutex mutex_;
  std::string bar_;
  std::thread reader_;
};

// Sends the state reports one after another, in the order the states were reached, as the page
// does; the "Success" and "Error" reports are waited for.
class Reporter {
 public:
  Reporter(Dispatcher& dispatcher, const PageConfig& page, std::string device_id,
           std::string trace_url)
      : dispatcher_(dispatcher),
        page_(page),
        device_id_(std::move(device_id)),
        trace_url_(std::move(trace_url)),
        worker_(spawn([this] { run(); })) {}

  ~Reporter() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
  }

  // Reports a state unless it is the one reported last.
  void report(const std::string& state, const std::string& detail = {}) {
    std::lock_guard lock(mutex_);
    if (state == last_) {
      return;
    }
    last_ = state;
    queue_.emplace_back(state, detail);
    changed_.notify_all();
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }

 private:
  void run() {
    for (;;) {
      std::pair<std::string, std::string> item;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) {
          return;
        }
        item = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
      }
      std::string url;
      if (!trace_url_.empty()) {
        url = trace_url_ + "?state=" + item.first + "&nocache=" + std::to_string(now_ms());
      }
      auto answer = dispatcher_.call("post_state_to_tracer", {{"state", item.first},
                                                              {"appId", page_.app_id},
                                                              {"business", page_.business},
                                                              {"deviceId", device_id_},
                                                              {"detail", item.second},
                                                              {"url", url}});
      if (!answer) {
        KLOG_WARN("kestrel", "can not postStateToTracker: {}", answer.error().text());
      }
      {
        std::lock_guard lock(mutex_);
        busy_ = false;
      }
      changed_.notify_all();
    }
  }

  Dispatcher& dispatcher_;
  const PageConfig& page_;
  std::string device_id_;
  std::string trace_url_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::string, std::string>> queue_;
  std::string last_;
  bool busy_ = false;
  bool closing_ = false;
  Task<void> worker_;  // last: joined before the members it uses go away
};

std::string optional_text(const nlohmann::ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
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

std::string format_speed(double bytes, double seconds) {
  if (!(seconds > 0) || !std::isfinite(bytes)) {
    return "0.00 KB/s";
  }
  double speed = bytes / 1024.0 / seconds;
  const char* unit = "KB/s";
  if (speed > 1000) {
    speed /= 1024.0;
    unit = "MB/s";
  }
  return fmt::format("{:.2f} {}", speed, unit);
}

std::string render_progress(std::optional<double> percent, const std::string& speed,
                            const std::string& step, int bar_width) {
  const double shown = percent && std::isfinite(*percent) ? std::clamp(*percent, 0.0, 100.0) : 0.0;
  const int filled = static_cast<int>(shown / 100.0 * bar_width);
  std::string line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                     std::string(static_cast<std::size_t>(bar_width - filled), '-') + "] ";
  line += percent && std::isfinite(*percent) ? fmt::format("{:5.1f}%", shown) : "   --%";
  if (!speed.empty()) {
    line += "  " + speed;
  }
  return line + "  " + step;
}

int drive_installation(Dispatcher& dispatcher, SilentHandle& handle, const PageConfig& page,
                       const SilentOutput& output) {
  (void)dispatcher.call("log", {{"message", "silent install init"}});
  auto init = dispatcher.call(
      "init", {{"name", page.name}, {"appId", page.app_id}, {"company", page.company}});
  if (!init || !init->is_string()) {
    std::fprintf(output.err, "installation failed: %s\n",
                 init ? "init gave no answer" : init.error().text().c_str());
    return 1;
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
                                 : "Installing " + role + ", please be patient...";
      reporter.report("Installing");
      show(true);
      continue;
    }
    show(false);
  }

  auto install_answer = finished ? Result<Result<nlohmann::json>>() : install.join();
  std::string failure;
  if (!finished) {
    if (!install_answer) {
      failure = install_answer.error().text();
    } else if (!*install_answer) {
      failure = install_answer->error().text();
    } else {
      failure = "the installation did not start";
    }
  } else if (finished->value("error", false)) {
    failure = optional_text(finished->value("message", nlohmann::ordered_json()));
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
    reporter.report("Error", failure);
    reporter.wait_idle();
  }
  if (finished) {
    (void)install.join();
  }

  if (!ok) {
    std::fprintf(output.err, "installation failed: %s\n", failure.c_str());
    std::fflush(output.err);
    return 1;
  }
  std::fprintf(output.out, "%s installed in %s\n", page.name.c_str(),
               (get_home_path() / "Applications" / (page.name + ".app")).string().c_str());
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
