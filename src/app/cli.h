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

}  // namespace kestrel
