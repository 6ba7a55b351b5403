#include "app/dispatcher.h"

#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace kestrel {
namespace {

using Json = nlohmann::json;

// The arguments of one call, read by key; a missing or mistyped one fails with a text that names
// the key and the command.
class Args {
 public:
  Args(std::string_view command, const Json& args) : command_(command), args_(args) {}

  Result<std::string> text(const char* key) const { return get<std::string>(key, "a string"); }
  Result<bool> flag(const char* key) const { return get<bool>(key, "a boolean"); }
  // A flag a page may leave out (a newer page's, read by an installer that knows it): false then.
  Result<bool> optional_flag(const char* key) const {
    return args_.is_object() && args_.contains(key) ? flag(key) : Result<bool>(false);
  }
  // Several texts, read in this order; the first missing or mistyped one fails.
  Result<void> texts(std::initializer_list<std::pair<const char*, std::string*>> keys) const {
    for (const auto& [key, field] : keys) {
      *field = KESTREL_TRY(text(key));
    }
    return {};
  }

 private:
  template <class T>
  Result<T> get(const char* key, std::string_view expected) const {
    if (!args_.is_object() || !args_.contains(key)) {
      return std::unexpected(error(key, "missing required key"));
    }
    const Json& value = args_.at(key);
    const bool fits = std::is_same_v<T, bool> ? value.is_boolean() : value.is_string();
    if (!fits) {
      return std::unexpected(
          error(key, fmt::format("expected {}, got {}", expected, value.type_name())));
    }
    return value.get<T>();
  }

  Error error(std::string_view key, std::string_view problem) const {
    return Error(fmt::format("invalid argument `{}` for command `{}`: {}", key, command_, problem));
  }

  std::string_view command_;
  const Json& args_;
};

Result<Json> log_message(Commands& commands, const Args& args) {
  commands.log(KESTREL_TRY(args.text("message")));
  return Json(nullptr);
}

Result<Json> write_extra_app_info(Commands& commands, const Args& args) {
  const std::string name = KESTREL_TRY(args.text("name"));
  const std::string info = KESTREL_TRY(args.text("info"));
  commands.write_extra_app_info(name, info);
  return Json(nullptr);
}

// `company` and `appId` are required and not used.
Result<Json> init(Commands& commands, const Args& args) {
  const std::string name = KESTREL_TRY(args.text("name"));
  KESTREL_TRY(args.text("appId"));
  KESTREL_TRY(args.text("company"));
  return Json(to_json_text(commands.init(name)));
}

Result<Json> check_install_dir(Commands& commands, const Args& args) {
  return Json(commands.check_install_dir(KESTREL_TRY(args.text("installDir"))));
}

// The outcome reaches the page as install_finished, never as the call's answer; a call while
// another runs answers null at once.
Result<Json> install(Commands& commands, const Args& args) {
  InstallRequest request;
  KESTREL_TRY(args.texts({{"name", &request.name},
                          {"appId", &request.app_id},
                          {"feedUrl", &request.feed_url},
                          {"business", &request.business},
                          {"product", &request.product},
                          {"brand", &request.brand},
                          {"installDir", &request.install_dir}}));
  request.create_shortcut = KESTREL_TRY(args.flag("createShortcut"));
  request.reinstall = KESTREL_TRY(args.optional_flag("reinstall"));
  commands.install(std::move(request));
  return Json(nullptr);
}

Result<Json> post_state_to_tracer(Commands& commands, const Args& args) {
  StateReport report;
  KESTREL_TRY(args.texts({{"state", &report.state},
                          {"appId", &report.app_id},
                          {"deviceId", &report.device_id},
                          {"url", &report.url},
                          {"business", &report.business},
                          {"detail", &report.detail}}));
  commands.post_state(report);
  return Json(nullptr);
}

Result<Json> quit_app(Commands& commands, const Args&) {
  commands.quit();
  return Json(nullptr);
}

Result<Json> set_proxy_credentials(Commands& commands, const Args& args) {
  std::string proxy = KESTREL_TRY(args.text("proxy"));
  std::string user = KESTREL_TRY(args.text("user"));
  std::string password = KESTREL_TRY(args.text("password"));
  commands.set_proxy_credentials(proxy, std::move(user), std::move(password));
  return Json(nullptr);
}

// Answers at once: the run hears the stop through its token and ends with install_finished.
Result<Json> cancel_install(Commands& commands, const Args&) {
  commands.cancel_install();
  return Json(nullptr);
}

Result<Json> open_url(Commands& commands, const Args& args) {
  KESTREL_TRY(commands.open_url(KESTREL_TRY(args.text("url"))));
  return Json(nullptr);
}

// {"sent":false,"off":true} while there is no report to show; the text is the report's own,
// redacted as it goes, and the hash is of the exact request body.
Result<Json> error_report_preview(Commands& commands, const Args&) {
  const ReportPreview preview = commands.error_report_preview();
  if (preview.off) {
    return Json{{"sent", false}, {"off", true}};
  }
  return Json{{"text", preview.text},
              {"sha256", preview.sha256},
              {"sent", preview.sent},
              {"bytes", preview.bytes}};
}

struct Command {
  std::string_view name;
  bool async;  // run off the delivering thread
  Result<Json> (*handler)(Commands& commands, const Args& args);
};

constexpr Command kCommands[] = {
    {"log", false, log_message},
    {"write_extra_app_info", false, write_extra_app_info},
    {"init", true, init},
    {"check_install_dir", true, check_install_dir},
    {"install", true, install},
    {"post_state_to_tracer", false, post_state_to_tracer},
    {"quit_app", true, quit_app},
    {"set_proxy_credentials", true, set_proxy_credentials},
    {"cancel_install", false, cancel_install},
    {"open_url", true, open_url},
    {"error_report_preview", true, error_report_preview},
};

const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) {
      return &command;
    }
  }
  return nullptr;
}

}  // namespace

bool Dispatcher::is_async(std::string_view command) {
  const Command* found = find_command(command);
  return found == nullptr || found->async;
}

Result<Json> Dispatcher::call(std::string_view command, const Json& args) {
  const Command* found = find_command(command);
  if (found == nullptr) {
    return fail(fmt::format("command {} not found", command));
  }
  return found->handler(commands_, Args(command, args));
}

}  // namespace kestrel
