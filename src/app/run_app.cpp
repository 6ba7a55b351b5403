#include "app/run_app.h"

#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <variant>

#include "app/silent.h"
#include "core/escape.h"
#include "core/log.h"
#include "install/events.h"
#include "net/url.h"
#include "system/paths.h"

namespace kestrel {
namespace {

// Arguments and causes come from outside: one that holds an address keeps it without its
// password, and none can move the cursor or forge a line on the user's terminal.
std::string on_terminal(std::string_view text) {
  return escape_control(redact_userinfo_in_text(text));
}

// The options when start-up goes on; otherwise the exit code of --help (0) or of an argument
// error (2), with its text already on the terminal.
std::variant<CliOptions, int> read_arguments(const std::vector<std::string>& args,
                                             const std::string& program) {
  auto options = parse_cli(args);
  if (!options) {
    std::cerr << program << ": " << on_terminal(options.error().text()) << "\n";
    return 2;
  }
  if (options->help) {
    std::cout << usage_text(program);
    return 0;
  }
  for (const std::string& warning : options->warnings) {
    std::cerr << program << ": " << on_terminal(warning) << "\n";
  }
  return std::move(*options);
}

// Opens the log in the home folder; false (with the reason on standard error) when it cannot.
bool start_log(const std::vector<std::string>& args, const Settings& settings,
               const std::string& program) {
  const log::Level threshold = log::threshold_from_args(args);
  const std::filesystem::path home = get_home_path();
  if (home.empty()) {
    std::cerr << program << ": cannot set up the log: no home folder is known (set HOME)\n";
    return false;
  }
  if (auto ok = log::init(
          log::log_file_path(home, settings.bundle_identifier, settings.product_name), threshold);
      !ok) {
    std::cerr << program << ": cannot set up the log: " << on_terminal(ok.error().text()) << "\n";
    return false;
  }
  return true;
}

int run_mode(const CliOptions& options, const Settings& settings, const WindowRunner& window,
             const std::string& program) {
  if (options.silent) {
    return run_silent(options, settings);
  }
  if (window) {
    return window(options, settings);
  }
  std::cerr << program
            << ": this build has no installer window; installing without one (--silent)\n";
  return run_silent(options, settings);
}

}  // namespace

int run_app(std::vector<std::string> args, const Settings& settings, const WindowRunner& window) {
  const std::string program = on_terminal(args.empty() ? std::string("kestrel") : args.front());
  auto read = read_arguments(args, program);
  if (const int* code = std::get_if<int>(&read)) {
    return *code;
  }
  const CliOptions& options = std::get<CliOptions>(read);
  if (!start_log(args, settings, program)) {
    return 1;
  }
  for (const std::string& unknown : options.unknown) {
    KLOG_WARN("kestrel", "ignoring unknown argument \"{}\"",
              unknown.find("://") != std::string::npos ? redact_userinfo(unknown) : unknown);
  }
  const int code = run_mode(options, settings, window, program);
  log::shutdown();
  return code;
}

}  // namespace kestrel
