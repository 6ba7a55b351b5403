#include "app/run_app.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <variant>

#include "app/admin_setup.h"
#include "app/policy.h"
#include "app/run_result.h"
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
  if (options->version) {
    std::cout << version_text();
    return 0;
  }
  for (const std::string& warning : options->warnings) {
    std::cerr << program << ": " << on_terminal(warning) << "\n";
  }
  return std::move(*options);
}

// Opens the log: the administrator's file when one is set, else the per-user one in the home
// folder; false (with the reason on standard error) when it cannot. Silent mode keeps log lines
// off the terminal (--verbose: on standard error); the window writes them to standard output.
bool start_log(const std::vector<std::string>& args, const AdminSetup& setup,
               const std::string& program) {
  const log::Level threshold = log::threshold_from_args(args);
  log::Outputs outputs;
  if (setup.options.silent) {
    outputs.console =
        setup.options.verbose ? log::Outputs::Console::standard_error : log::Outputs::Console::none;
  }
  std::filesystem::path file = setup.log_path;
  if (file.empty()) {
    const std::filesystem::path home = get_home_path();
    if (home.empty()) {
      std::cerr << program << ": cannot set up the log: no home folder is known (set HOME)\n";
      return false;
    }
    file = log::log_file_path(home, setup.settings.bundle_identifier, setup.settings.product_name);
  } else {
    outputs.keep_whole = true;
  }
  if (auto ok = log::init(file, threshold, outputs); !ok) {
    std::cerr << program << ": cannot set up the log: " << on_terminal(ok.error().text()) << "\n";
    return false;
  }
  return true;
}

int run_mode(const AdminSetup& setup, const WindowRunner& window, const std::string& program) {
  if (setup.options.silent) {
    return run_silent(setup);
  }
  if (window) {
    // The window's runs end in the page; each writes the result file the policy or the command
    // line names, as a silent run does.
    CliOptions options = setup.options;
    if (setup.result_path) {
      options.result_json = setup.result_path->string();
    }
    if (setup.install_dir) {
      options.install_dir = setup.install_dir->string();
    }
    return window(options, setup.settings);
  }
  std::cerr << program
            << ": this build has no installer window; installing without one (--silent)\n";
  return run_silent(setup);
}

// The result file of a run that ended before it started (the log could not be opened).
void result_of_failed_start(const AdminSetup& setup) {
  if (!setup.options.silent || !setup.result_path) {
    return;
  }
  RunResult result;
  result.exit_code = 1;
  result.outcome = "failed";
  result.kind = "internal";
  result.message = "The log could not be set up; see standard error.";
  result.log_path = setup.log_path.string();
  write_result_file(*setup.result_path, result);
}

}  // namespace

int run_app(std::vector<std::string> args, const Settings& settings, const WindowRunner& window) {
  const std::string program = on_terminal(args.empty() ? std::string("kestrel") : args.front());
  auto read = read_arguments(args, program);
  if (const int* code = std::get_if<int>(&read)) {
    return *code;
  }
  const CliOptions& options = std::get<CliOptions>(read);
  // A policy that cannot be used stops everything before a file is touched: the administrator
  // must hear of the mistake rather than get an installation they did not set.
  auto policy = load_policy(options, settings);
  if (!policy) {
    std::cerr << program << ": " << on_terminal(policy.error().text()) << "\n";
    return 2;
  }
  if (options.print_policy) {
    std::cout << describe_policy(*policy);
    return 0;
  }
  AdminSetup setup = apply_policy(options, settings, *policy);
  setup.options.no_launch = !setup.choices.launch;
  if (!start_log(args, setup, program)) {
    result_of_failed_start(setup);
    return 1;
  }
  for (const std::string& note : setup.notes) {
    KLOG_INFO("kestrel", "{}", note);
  }
  for (const std::string& unknown : options.unknown) {
    KLOG_WARN("kestrel", "ignoring unknown argument \"{}\"",
              unknown.find("://") != std::string::npos ? redact_userinfo(unknown) : unknown);
  }
  const int code = run_mode(setup, window, program);
  log::shutdown();
  return code;
}

bool display_available() {
#if defined(__linux__)
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      return true;
    }
  }
  return false;
#else
  return true;
#endif
}

}  // namespace kestrel
