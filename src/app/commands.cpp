#include "app/commands.h"

#include <chrono>

#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/run_result.h"
#include "app/silent_display.h"
#include "core/escape.h"
#include "core/log.h"
#include "core/utf8.h"
#include "net/proxy_credentials.h"
#include "net/url.h"
#include "system/platform.h"

namespace kestrel {
namespace {

constexpr const char* kTarget = "kestrel";
// Longer than any download address; a page that sends more is not naming a file.
constexpr std::size_t kMaxOpenedAddress = 4096;

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Valid UTF-8 without NUL; the environment may hold anything.
bool valid_text(std::string_view text) {
  return is_valid_utf8(text) && text.find('\0') == std::string_view::npos;
}

// TRACE_URL when it is an http(s) address: the page loads it, so anything else (a "javascript:"
// address) is dropped.
std::string trace_url_from_environment() {
  const char* value = std::getenv("TRACE_URL");
  if (value == nullptr || !valid_text(value)) {
    return {};
  }
  auto url = Url::parse(value);
  if (url && (url->scheme() == "http" || url->scheme() == "https")) {
    return value;
  }
  if (*value != '\0') {
    KLOG_WARN(kTarget, "TRACE_URL {} is not an http or https address, ignored",
              redact_userinfo(value));
  }
  return {};
}

nlohmann::ordered_json env_json(const InitAnswer& answer) {
  return nlohmann::ordered_json::object({{"traceURL", answer.trace_url}});
}

}  // namespace

std::string to_json_text(const InitAnswer& answer) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["installDir"] = answer.install_dir;
  json["deviceId"] = answer.device_id;
  json["env"] = env_json(answer);
  json["logPath"] = answer.log_path;
  if (answer.source) {
    json["source"] = *answer.source;
  }
  if (answer.app_url) {
    json["appUrl"] = *answer.app_url;
  }
  return dump(json);
}

Result<std::string> web_address_to_open(std::string_view url) {
  auto refused = [&](std::string_view why) {
    return fail(fmt::format("the address cannot be opened: {}", why), ErrorKind::permission);
  };
  if (url.empty() || url.size() > kMaxOpenedAddress) {
    return refused("it is empty or too long");
  }
  if (!is_valid_utf8(url)) {
    return refused("it is not valid text");
  }
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) {
      return refused("it holds a space or a control character");
    }
  }
  auto parsed = Url::parse(url);
  if (!parsed) {
    return refused("it is not an address");
  }
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return refused("only http and https addresses are opened");
  }
  if (parsed->has_userinfo()) {
    return refused("it carries a user name or password");
  }
  if (parsed->host().empty()) {
    return refused("it names no server");
  }
  return parsed->href();
}

Commands::Commands(AppHandle& app, AppServices services, StartUp start, ProcessRunner& opener)
    : app_(app),
      services_(services),
      start_(std::move(start)),
      opener_(opener),
      page_events_(app),
      install_(services_, start_),
      reports_(app, services_.report, services_.places) {}

void Commands::log(std::string_view message) {
  KLOG_INFO(kTarget, "{}", message);
}

InitAnswer Commands::init(std::string_view name) {
  InitAnswer answer;
  answer.install_dir = start_.install_dir
                           ? (*start_.install_dir / (std::string(name) + ".app")).string()
                           : offered_bundle(services_, name).string();
  answer.device_id = services_.places.machine_id();
  answer.trace_url = trace_url_from_environment();
  answer.log_path = services_.places.log_file().string();
  answer.source = start_.source;
  answer.app_url = install_.application_address();

  // The command line may carry a feed address with a password (--feed-url https://u:pw@h/):
  // every argument that is an address is logged without its userinfo.
  std::vector<std::string> shown_args;
  shown_args.reserve(start_.args.size());
  for (const std::string& arg : start_.args) {
    shown_args.push_back(arg.find("://") != std::string::npos ? redact_userinfo(arg) : arg);
  }
  KLOG_INFO(kTarget, "args: {}", quoted_list(shown_args));
  KLOG_INFO(kTarget, "start init installer app, {}, {}",
            answer.source ? dump(nlohmann::ordered_json(*answer.source)) : std::string("null"),
            dump(env_json(answer)));
  return answer;
}

bool Commands::check_install_dir(const std::filesystem::path& dir) {
  return services_.places.is_dir_writable(dir);
}

namespace {

// What a window's run leaves for a script that started the installer with a result file.
RunResult result_of(const InstallOutcome& outcome, const std::string& feed_url,
                    const std::filesystem::path& log_path, double seconds) {
  RunResult result;
  result.feed_url = feed_url;
  result.log_path = log_path.string();
  result.duration_seconds = seconds;
  if (outcome.ended == InstallOutcome::Ended::installed) {
    result.outcome = "installed";
    result.install_path = outcome.bundle.string();
    return result;
  }
  result.exit_code = exit_code_for(outcome.error.kind);
  result.outcome = outcome.error.kind == ErrorKind::cancelled ? "cancelled" : "failed";
  result.kind = std::string(to_string(outcome.error.kind));
  result.message = outcome.error.text();
  result.cause = outcome.error.detail;
  return result;
}

}  // namespace

InstallOutcome Commands::install(InstallRequest request) {
  const auto started = std::chrono::steady_clock::now();
  const std::string feed_url = start_.feed_url.value_or(request.feed_url);
  InstallOutcome outcome = install_.install(std::move(request), page_events_);
  if (start_.result_path && outcome.ended != InstallOutcome::Ended::refused) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const RunResult result = result_of(outcome, feed_url, services_.places.log_file(), seconds);
    if (auto written = write_run_result(*start_.result_path, result); !written) {
      KLOG_WARN(kTarget, "the result file {} could not be written: {}",
                start_.result_path->string(), written.error().detail);
    }
  }
  return outcome;
}

void Commands::write_extra_app_info(std::string_view name, std::string_view info) {
  services_.records.write_extra_app_info(name, info);
}

void Commands::set_proxy_credentials(const std::string& proxy, std::string user,
                                     std::string password) {
  remember_proxy_credentials(proxy, {std::move(user), std::move(password)});
  KLOG_INFO(kTarget, "sign-in for the proxy {} kept for this run", proxy);
}

void Commands::cancel_install() {
  if (!install_.running()) {
    KLOG_INFO(kTarget, "cancel install: no installation is running");
    return;
  }
  KLOG_INFO(kTarget, "cancel install");
  install_.cancel();
}

ReportPreview Commands::error_report_preview() {
  const auto failed = install_.last_failure();
  if (!failed) {
    return {};
  }
  const bool sent = failed->sent.has_value();
  auto report =
      sent ? failed->sent
           : services_.report.prepare_error_report(failed->app_id, failed->name, start_.version);
  if (!report) {
    return {};
  }
  return {.off = false,
          .sent = sent,
          .text = std::move(report->log_text),
          .sha256 = std::move(report->sha256),
          .bytes = report->body.size()};
}

Result<void> Commands::open_url(std::string_view url) {
  auto address = web_address_to_open(url);
  if (!address) {
    // The refused text may hold anything; only its length is worth a line.
    KLOG_WARN(kTarget, "open url refused ({} bytes): {}", url.size(), address.error().text());
    return std::unexpected(address.error());
  }
  KLOG_INFO(kTarget, "open url {}", *address);
  const std::vector<std::string> argv = platform::open_address_argv(*address);
  auto ran = opener_.run(argv, ProcessOptions{});
  if (!ran) {
    return fail(fmt::format("{} could not be started: {}", argv.front(), ran.error().text()),
                ErrorKind::internal);
  }
  if (!ran->success()) {
    return fail(
        fmt::format("{} could not open the address (exit status {})", argv.front(), ran->exit_code),
        ErrorKind::internal, utf8_lossy(ran->err));
  }
  return {};
}

void Commands::quit() {
  KLOG_INFO(kTarget, "quit app");
  app_.close_window(kMainWindow);
  std::this_thread::sleep_for(start_.quit_delay);
  // The exit skips destructors: the records still queued ("Quit") go out first.
  reports_.wait_for_statistics();
  app_.exit(0);
}

}  // namespace kestrel
