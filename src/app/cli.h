// The `kestrel` executable's arguments: what they mean and the --help text that lists them.
// Start-up itself is run_app (app/run_app.h).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kestrel {

struct CliOptions {
  std::vector<std::string> args;  // the whole command line, program name first, for the log
  bool help = false;
  bool debug = false;  // some argument is exactly "--debug"
  bool silent = false;
  bool quiet = false;    // silent mode prints only the result
  bool verbose = false;  // log lines are copied to standard error
  bool version = false;
  bool no_launch = false;
  bool reinstall = false;
  bool print_policy = false;
  std::optional<std::string> source;    // the value after the first "--source"
  std::optional<std::string> feed_url;  // the value after the first "--feed-url"
  std::optional<std::string> install_dir;
  std::optional<std::string> log_path;
  std::optional<std::string> result_json;
  std::optional<std::string> policy_file;
  std::optional<std::string> channel;
  std::vector<std::string> warnings;  // for standard error
  std::vector<std::string> unknown;   // arguments not understood (window mode logs and goes on)
};

// `args` starts with the program name. "-psn_*" is ignored. An unknown argument is an error naming
// it with --silent or --help; otherwise it is kept in `unknown`. An option that takes a value
// ("--feed-url", "--log", ...) without one after it is an error in every mode. Only the first
// occurrence of an option with a value counts. --quiet implies --silent.
Result<CliOptions> parse_cli(std::span<const std::string> args);

// The --help text; every argument and environment variable the installer reads.
std::string usage_text(std::string_view program);

// "{product name} {version}" and a line feed, for --version.
std::string version_text();

}  // namespace kestrel
