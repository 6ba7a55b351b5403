#include "app/dispatcher.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/install_location.h"
#include "core/escape.h"
#include "core/log.h"
#include "core/task.h"
#include "core/utf8.h"
#include "install/events.h"
#include "net/http_client.h"
#include "net/proxy_credentials.h"
#include "net/proxy_routes.h"
#include "net/url.h"

namespace kestrel {
namespace {

constexpr const char* kTarget = "kestrel";

using Json = nlohmann::json;

std::string json_type_name(const Json& value) {
  return std::string(value.type_name());
}

Error argument_error(std::string_view command, std::string_view key, std::string_view problem) {
  return Error(fmt::format("invalid argument `{}` for command `{}`: {}", key, command, problem));
}

Result<std::string> string_arg(std::string_view command, const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key)) {
    return std::unexpected(argument_error(command, key, "missing required key"));
  }
  const Json& value = args.at(key);
  if (!value.is_string()) {
    return std::unexpected(
        argument_error(command, key, "expected a string, got " + json_type_name(value)));
  }
  return value.get<std::string>();
}

Result<bool> bool_arg(std::string_view command, const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key)) {
    return std::unexpected(argument_error(command, key, "missing required key"));
  }
  const Json& value = args.at(key);
  if (!value.is_boolean()) {
    return std::unexpected(
        argument_error(command, key, "expected a boolean, got " + json_type_name(value)));
  }
  return value.get<bool>();
}

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Valid UTF-8 without NUL; the environment may hold anything.
bool valid_text(std::string_view text) {
  return is_valid_utf8(text) && text.find('\0') == std::string_view::npos;
}

// A statistics detail without address credentials and with the home folder written as "~": the
// page quotes failure texts there, and those may name files under the home folder.
std::string public_detail(std::string_view detail, const std::filesystem::path& home) {
  std::string text = redact_userinfo_in_text(detail);
  const std::string prefix = home.string();
  if (prefix.size() <= 1) {
    return text;
  }
  // Copied piece by piece rather than replaced in place, which GCC 12 misreads as an overlapping
  // copy (-Wrestrict) once inlined.
  std::string shown;
  std::size_t from = 0;
  for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, from)) {
    shown.append(text, from, at - from);
    shown += '~';
    from = at + prefix.size();
  }
  shown.append(text, from);
  return shown;
}

// A page reports a handful of states; more than this waiting means the statistics server is not
// answering, and the newest record is dropped rather than kept without bound.
constexpr std::size_t kMaxStatisticsQueued = 64;
// How long the end of the process may wait for statistics posts.
constexpr std::chrono::seconds kStatisticsWait{2};
// A post on the shipped client ends within a fraction of a second of being cut; a service that
// ignores the cut is not waited for much longer.
constexpr std::chrono::milliseconds kCutGrace{500};

// On the statistics task: its request in flight ends once a drain gives up on it.
void watch_cut_on_this_thread(const std::atomic<bool>& cut) {
  abandon_requests_on_this_thread_when(&cut);
}

}  // namespace

Dispatcher::Dispatcher(AppHandle& app, AppServices services)
    : app_(app),
      services_(std::move(services)),
      statistics_("statistics", kMaxStatisticsQueued, watch_cut_on_this_thread) {
  if (!services_.running_install) {
    services_.running_install = std::make_shared<RunningInstall>();
  }
}

// Closing still posts what is queued (the last reports, "Success" and "Quit", matter most), within
// the same bound as any wait for them.
Dispatcher::~Dispatcher() {
  wait_for_statistics();
}

void Dispatcher::wait_for_statistics() {
  if (const std::size_t dropped = statistics_.drain_for(kStatisticsWait, kCutGrace); dropped > 0) {
    KLOG_WARN(kTarget, "statistics: {} record(s) not posted after {} s are dropped", dropped,
              kStatisticsWait.count());
  }
}

bool Dispatcher::install_running() const {
  return services_.running_install->held();
}

bool Dispatcher::is_async(std::string_view command) {
  return command != "log" && command != "write_extra_app_info" && command != "post_state_to_tracer";
}

Result<Json> Dispatcher::call(std::string_view command, const Json& args) {
  if (command == "log") {
    auto message = string_arg(command, args, "message");
    if (!message) {
      return std::unexpected(message.error());
    }
    KLOG_INFO(kTarget, "{}", *message);
    return Json(nullptr);
  }
  if (command == "write_extra_app_info") {
    auto name = string_arg(command, args, "name");
    if (!name) {
      return std::unexpected(name.error());
    }
    auto info = string_arg(command, args, "info");
    if (!info) {
      return std::unexpected(info.error());
    }
    if (services_.write_extra_app_info) {
      services_.write_extra_app_info(*name, *info);
    }
    return Json(nullptr);
  }
  if (command == "init") {
    return init(args);
  }
  if (command == "check_install_dir") {
    auto dir = string_arg(command, args, "installDir");
    if (!dir) {
      return std::unexpected(dir.error());
    }
    return Json(services_.is_dir_writable && services_.is_dir_writable(*dir));
  }
  if (command == "install") {
    return install(args);
  }
  if (command == "post_state_to_tracer") {
    return post_state_to_tracer(args);
  }
  if (command == "quit_app") {
    return quit_app();
  }
  if (command == "set_proxy_credentials") {
    return set_proxy_credentials(args);
  }
  return fail(fmt::format("command {} not found", command));
}

// The page's answer to a proxy's 407: kept in memory for the next requests to that proxy
// (the page retries the installation), never logged with the user name or password.
Result<Json> Dispatcher::set_proxy_credentials(const Json& args) {
  constexpr std::string_view kCommand = "set_proxy_credentials";
  auto proxy = string_arg(kCommand, args, "proxy");
  if (!proxy) {
    return std::unexpected(proxy.error());
  }
  auto user = string_arg(kCommand, args, "user");
  if (!user) {
    return std::unexpected(user.error());
  }
  auto password = string_arg(kCommand, args, "password");
  if (!password) {
    return std::unexpected(password.error());
  }
  remember_proxy_credentials(*proxy, {std::move(*user), std::move(*password)});
  KLOG_INFO(kTarget, "sign-in for the proxy {} kept for this run", *proxy);
  return Json(nullptr);
}

Result<Json> Dispatcher::init(const Json& args) {
  constexpr std::string_view kCommand = "init";
  for (const char* key : {"name", "appId", "company"}) {
    if (auto value = string_arg(kCommand, args, key); !value) {
      return std::unexpected(value.error());
    }
  }
  const std::string name = args.at("name").get<std::string>();

  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["installDir"] = default_bundle(name).string();
  answer["deviceId"] = services_.machine_id ? services_.machine_id() : std::string();
  std::string trace_url;
  if (const char* value = std::getenv("TRACE_URL"); value != nullptr && valid_text(value)) {
    // The page loads this address: anything but a web address (a "javascript:" one) is dropped.
    auto url = Url::parse(value);
    if (url && (url->scheme() == "http" || url->scheme() == "https")) {
      trace_url = value;
    } else if (*value != '\0') {
      KLOG_WARN(kTarget, "TRACE_URL {} is not an http or https address, ignored",
                redact_userinfo(value));
    }
  }
  answer["env"] = nlohmann::ordered_json::object({{"traceURL", trace_url}});
  answer["logPath"] = services_.log_path ? services_.log_path().string() : std::string();

  // The command line may carry a feed address with a password (--feed-url https://u:pw@h/):
  // every argument that is an address is logged without its userinfo.
  std::vector<std::string> shown_args;
  shown_args.reserve(services_.args.size());
  for (const std::string& arg : services_.args) {
    shown_args.push_back(arg.find("://") != std::string::npos ? redact_userinfo(arg) : arg);
  }
  KLOG_INFO(kTarget, "args: {}", quoted_list(shown_args));
  const std::optional<std::string>& source = services_.source;
  if (source) {
    answer["source"] = *source;
  }
  KLOG_INFO(kTarget, "start init installer app, {}, {}",
            source ? dump(nlohmann::ordered_json(*source)) : std::string("null"),
            dump(answer["env"]));
  return Json(dump(answer));
}

namespace {

// The product description of one run, from the `install` arguments.
Result<InstallRequest> install_request(const Json& args) {
  constexpr std::string_view kCommand = "install";
  InstallRequest request;
  const std::pair<const char*, std::string*> text_keys[] = {{"name", &request.name},
                                                            {"appId", &request.app_id},
                                                            {"feedUrl", &request.feed_url},
                                                            {"business", &request.business},
                                                            {"product", &request.product},
                                                            {"brand", &request.brand},
                                                            {"installDir", &request.install_dir}};
  for (const auto& [key, field] : text_keys) {
    auto value = string_arg(kCommand, args, key);
    if (!value) {
      return std::unexpected(value.error());
    }
    *field = std::move(*value);
  }
  auto shortcut = bool_arg(kCommand, args, "createShortcut");
  if (!shortcut) {
    return std::unexpected(shortcut.error());
  }
  request.create_shortcut = *shortcut;
  return request;
}

// The claim of one install call on RUNNING_INSTALL: released once the page has heard the outcome,
// and on any way out of the call, so no failure can leave every later install refused.
class InstallClaim {
 public:
  explicit InstallClaim(RunningInstall& running) : running_(running) {}
  ~InstallClaim() { release(); }
  InstallClaim(const InstallClaim&) = delete;
  InstallClaim& operator=(const InstallClaim&) = delete;

  void release() {
    if (held_) {
      held_ = false;
      running_.release();
    }
  }

 private:
  RunningInstall& running_;
  bool held_ = true;
};

// The bug-report address of one run, fetched on a task of its own while the run goes on. The
// failure path only tries the slot's lock: a report is skipped rather than delayed while the fetch
// holds it. Told to give up and joined when the call ends: a bug-report server that does not
// answer must not hold the end of a finished run.
class BugReportFetch {
 public:
  BugReportFetch(const AppServices& services, const std::string& app_id) {
    if (!services.fetch_bug_report_address) {
      return;
    }
    task_ = spawn([fetch = services.fetch_bug_report_address, app_id, version = services.version,
                   slot = slot_, give_up = give_up_] {
      abandon_requests_on_this_thread_when(give_up.get());
      fetch(app_id, version, slot);
      abandon_requests_on_this_thread_when(nullptr);
    });
  }
  ~BugReportFetch() { *give_up_ = true; }  // then task_ is joined
  BugReportFetch(const BugReportFetch&) = delete;
  BugReportFetch& operator=(const BugReportFetch&) = delete;

  ReportAddress& slot() { return *slot_; }

 private:
  std::shared_ptr<ReportAddress> slot_ = std::make_shared<ReportAddress>();
  std::shared_ptr<std::atomic<bool>> give_up_ = std::make_shared<std::atomic<bool>>(false);
  Task<void> task_;
};

}  // namespace

// The page's install: one run at a time; a call while another runs answers null at once, and the
// outcome reaches the page as install_finished, never as the call's answer.
Result<Json> Dispatcher::install(const Json& args) {
  auto request = install_request(args);
  if (!request) {
    return std::unexpected(request.error());
  }
  if (!services_.running_install->try_claim()) {
    return Json(nullptr);
  }
  InstallClaim claim(*services_.running_install);
  // The proxy settings are read once per host for a run; a retry reads them again.
  system_proxy_router()->forget();
  BugReportFetch bug_report(services_, request->app_id);

  if (services_.feed_url_override) {
    if (auto feed = services_.feed_url_override()) {
      request->feed_url = *feed;
    }
  }
  KLOG_INFO(kTarget, "install {}/{}/{}, name: {}, {}, feed {}", request->business, request->product,
            request->brand, request->name, request->app_id, redact_userinfo(request->feed_url));

  auto bundle = run_in_place(*request);
  if (!bundle) {
    fail_run(bundle.error(), *request, bug_report.slot());
    claim.release();
    return Json(nullptr);
  }
  finish_placement(*request, *bundle);
  emit_finished(app_, InstallResult{false, std::nullopt});
  claim.release();
  if (services_.open_app) {
    services_.open_app(*bundle);
  }
  return Json(nullptr);
}

Result<std::filesystem::path> Dispatcher::run_in_place(InstallRequest& request) {
  std::filesystem::path bundle = home_path().string() + "/Applications/" + request.name + ".app";
  auto chosen = request.install_dir.empty()
                    ? Result<std::filesystem::path>(default_bundle(request.name))
                    : bundle_path_for(request.install_dir, request.name);
  if (!chosen) {
    return std::unexpected(chosen.error());
  }
  // Only a folder other than "{home}/Applications" is the run's target; that one is its default.
  if (*chosen != bundle) {
    request.target_dir = chosen->parent_path();
    bundle = *chosen;
  }
  if (!services_.run_install) {
    return fail("the installation engine is not available");
  }
  if (auto ran = services_.run_install(request, app_); !ran) {
    return std::unexpected(ran.error());
  }
  return bundle;
}

void Dispatcher::fail_run(const Error& error, const InstallRequest& request, ReportAddress& slot) {
  KLOG_ERROR(kTarget, "failed to install app: {}", redact_userinfo_in_text(error.text()));
  KLOG_INFO(kTarget, "failure kind {}: {}", to_string(error.kind),
            redact_userinfo_in_text(error.detail));
  if (services_.report_failure) {
    services_.report_failure(slot, request.app_id, request.name, services_.version);
  }
  emit_finished(app_, failure_result(error));
}

std::filesystem::path Dispatcher::home_path() const {
  return services_.home_path ? services_.home_path() : std::filesystem::path();
}

std::filesystem::path Dispatcher::default_bundle(std::string_view name) const {
  const auto data_dir = services_.product_data_dir ? services_.product_data_dir(name)
                                                   : std::optional<std::filesystem::path>();
  return default_bundle_path(home_path(), data_dir, name);
}

// Best effort once the bundle is in place: the installation has succeeded whatever happens here.
void Dispatcher::finish_placement(const InstallRequest& request,
                                  const std::filesystem::path& bundle) {
  if (auto data_dir = services_.product_data_dir ? services_.product_data_dir(request.name)
                                                 : std::optional<std::filesystem::path>()) {
    if (auto recorded = record_bundle_path(*data_dir, bundle); !recorded) {
      KLOG_WARN(kTarget, "{}: {}", recorded.error().text(), recorded.error().detail);
    }
  }
  if (request.create_shortcut) {
    auto link = create_desktop_shortcut(home_path(), bundle);
    if (link) {
      KLOG_INFO(kTarget, "shortcut {} -> {}", link->string(), bundle.string());
    } else {
      KLOG_WARN(kTarget, "{}: {}", link.error().text(), link.error().detail);
    }
  }
}

Result<Json> Dispatcher::post_state_to_tracer(const Json& args) {
  constexpr std::string_view kCommand = "post_state_to_tracer";
  std::string values[6];
  const char* keys[6] = {"state", "appId", "deviceId", "url", "business", "detail"};
  for (int i = 0; i < 6; ++i) {
    auto value = string_arg(kCommand, args, keys[i]);
    if (!value) {
      return std::unexpected(value.error());
    }
    values[i] = std::move(*value);
  }
  const auto& [state, app_id, device_id, url, business, detail] = values;

  KLOG_INFO(kTarget, "postStateToTracker {},  {}", state, url);
  // This runs on the delivering thread, in the page's order: the navigation happens here, the
  // post (which may wait for a slow server) on the statistics task.
  if (!url.empty()) {
    app_.eval(kTracerWindow, navigate_script(url));
  }
  if (auto type = statistics_type(state)) {
    if (services_.post_statistics) {
      post_statistics(std::string(*type), app_id, device_id, business, detail);
    }
  } else {
    KLOG_WARN(kTarget, "Unknown state: {}", state);
  }
  return Json(nullptr);
}

void Dispatcher::post_statistics(std::string type, const std::string& app_id,
                                 const std::string& device_id, const std::string& business,
                                 const std::string& detail) {
  const bool queued =
      statistics_.try_post([post = services_.post_statistics, type = std::move(type), app_id,
                            device_id, business, detail = public_detail(detail, home_path())] {
        try {
          post(type, app_id, device_id, business, detail);
        } catch (const std::exception& e) {
          KLOG_WARN(kTarget, "statistics post failed: {}", e.what());
        } catch (...) {
          KLOG_WARN(kTarget, "statistics post failed");
        }
      });
  if (!queued) {
    KLOG_WARN(kTarget, "{} statistics records are waiting, one more is dropped",
              kMaxStatisticsQueued);
  }
}

Result<Json> Dispatcher::quit_app() {
  KLOG_INFO(kTarget, "quit app");
  app_.close_window(kMainWindow);
  std::this_thread::sleep_for(services_.quit_delay);
  // The exit skips destructors: the records still queued ("Quit") go out first.
  wait_for_statistics();
  app_.exit(0);
  return Json(nullptr);
}

std::string navigate_script(std::string_view url) {
  std::string literal = Json(std::string(url)).dump(-1, ' ', false, Json::error_handler_t::replace);
  // JSON allows these two raw, older script grammars end a string literal at them.
  std::string safe;
  safe.reserve(literal.size());
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (i + 2 < literal.size() && static_cast<unsigned char>(literal[i]) == 0xE2 &&
        static_cast<unsigned char>(literal[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(literal[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(literal[i + 2]) == 0xA9)) {
      safe += static_cast<unsigned char>(literal[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    safe += literal[i];
  }
  return "window.location.replace(" + safe + ")";
}

std::optional<std::string_view> statistics_type(std::string_view state) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"Startup", "startup"},    {"Parsing", "parse"},   {"Downloading", "download"},
      {"Installing", "install"}, {"Success", "success"}, {"Error", "error"},
      {"Quit", "quit"}};
  for (const auto& [name, type] : kTypes) {
    if (name == state) {
      return type;
    }
  }
  return std::nullopt;
}

}  // namespace kestrel
