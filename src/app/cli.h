// The `kestrel` executable's arguments and start-up: parse the arguments, set up logging, then
// either run one installation without a window (--silent) or hand over to the window shell.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/settings.h"

namespace kestrel {

struct CliOptions {
  std::vector<std::string> args;  // the whole command line, program name first, for the log
  bool help = false;
  bool debug = false;  // some argument is exactly "--debug"
  bool silent = false;
  std::optional<std::string> source;    // the value after the first "--source"
  std::optional<std::string> feed_url;  // the value after the first "--feed-url"
  std::vector<std::string> warnings;    // for standard error, e.g. a switch without its value
  std::vector<std::string> unknown;     // arguments not understood (window mode logs and goes on)
};

// `args` starts with the program name. "-psn_*" is ignored. An unknown argument is an error naming
// it with --silent or --help; otherwise it is kept in `unknown`. A "--source" or
// "--feed-url" without a following value is ignored with a warning, as the installer's own lookups
// ignore it.
Result<CliOptions> parse_cli(std::span<const std::string> args);

// The --help text; every argument and environment variable the installer reads.
std::string usage_text(std::string_view program);

// Starts the window shell and runs its event loop; returns the exit code.
using WindowRunner = std::function<int(const CliOptions& options, const Settings& settings)>;

// The whole start-up: --help, argument errors (exit code 2), log set-up (unknown arguments of
// window mode logged as warnings) (a log folder that cannot
// be created ends with a message on standard error and exit code 1), then silent mode or the
// window. Without a window runner (a build without the shell) the window path falls back to
// silent mode with a message.
int run_app(std::vector<std::string> args, const Settings& settings, const WindowRunner& window);

}  // namespace kestrel
