#include "app/cli.h"

#include <fmt/format.h>

#include "app/silent_display.h"
#include "kestrel/product_config.h"
#include "net/url.h"

namespace kestrel {

Result<CliOptions> parse_cli(std::span<const std::string> args) {
  CliOptions options;
  options.args.assign(args.begin(), args.end());
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--debug") {
      options.debug = true;
    } else if (arg == "--silent") {
      options.silent = true;
    } else if (arg == "--source" || arg == "--feed-url") {
      if (i + 1 >= args.size()) {
        options.warnings.push_back(arg + " needs a value after it; ignored");
        continue;
      }
      std::optional<std::string>& slot = arg == "--source" ? options.source : options.feed_url;
      // Only the first occurrence counts, as in the installer's own lookups.
      if (!slot) {
        slot = args[i + 1];
      }
      ++i;
    } else if (arg.starts_with("-psn_")) {
      // The system's launcher adds a process serial number ("-psn_0_12345") when the installer
      // is opened from the Finder; it carries nothing for us.
    } else {
      options.unknown.push_back(arg);
    }
  }
  // Scripts need a wrong argument to stop them; a window started by the desktop goes on.
  if (!options.unknown.empty() && (options.silent || options.help)) {
    const std::string& arg = options.unknown.front();
    return fail(fmt::format("unknown argument \"{}\" (see --help)",
                            arg.find("://") != std::string::npos ? redact_userinfo(arg) : arg),
                ErrorKind::internal);
  }
  return options;
}

std::string usage_text(std::string_view program) {
  return fmt::format(
      R"(Usage: {0} [--debug] [--source VALUE] [--feed-url URL] [--silent]
       {0} --help

{4} {2}: installs {1} into $HOME/Applications. Without --silent
it opens the installer window (a display is needed), whose page runs the installation and starts
the application when it is done.

Options:
  --debug           Write DEBUG lines to the log too (the default level is INFO). Only the exact
                    argument "--debug" counts.
  --source VALUE    A start source reported to the page (and recorded after a successful
                    install in app-extra-info.json). Only the first --source counts.
  --feed-url URL    Install from this feed instead of the built-in one: an http(s) address of a
                    latest-mac.yml, or the path of a local latest-mac.yml for an offline
                    installation. A value ending in "/" gets "latest-mac.yml" appended (a
                    folder). Wins over FEED_URL. Only the first --feed-url counts. Without
                    either, an application/latest-mac.yml beside the installer is used when
                    there is one.
  --silent          No window: run one installation, show its progress on the terminal (plain
                    lines when standard output is not a terminal), exit 0 on success or with a
                    code from "Exit status" below and the reason on standard error.
  -h, --help        Show this text and exit.

An argument beginning with "-psn_" (added by the system when the installer is opened from the
Finder) is ignored. Any other unknown argument is an error (exit status 2) with --silent or
--help; in window mode it is written to the log as a warning and the installer goes on.

Environment:
  FEED_URL          Feed address, as --feed-url (which wins over it).
  TRACE_URL         Tracking address handed to the page.
  HTTP_PROXY, http_proxy, HTTPS_PROXY, https_proxy
                    Proxy for the installer's downloads, with any sign-in as
                    http://user:password@host:port. Without them the system's proxy
                    settings (or their PAC script) decide per server.
  no_proxy, NO_PROXY
                    Servers reached without the proxy variables' proxy: names (a name
                    also covers the names below it), IP addresses or CIDR ranges,
                    separated by commas; "*" for all.
  HOME              Home folder: the application goes to $HOME/Applications.

Files:
  log               $HOME/Library/Logs/{3}/{4}.log
                    (removed at start when larger than 40000 bytes)
  machine id        $HOME/Library/._LOCAL_GUID

{5})",
      program, product::kApplicationName, product::kVersion, product::kBundleIdentifier,
      product::kProductName, exit_code_help());
}

}  // namespace kestrel
