#include "app/cli.h"

#include <fmt/format.h>

#include "app/policy.h"
#include "app/silent_display.h"
#include "kestrel/product_config.h"
#include "net/url.h"

namespace kestrel {

namespace {

// The options that take the next argument as their value, and where each value goes.
std::optional<std::string>* value_slot(CliOptions& o, std::string_view arg) {
  if (arg == "--source") {
    return &o.source;
  }
  if (arg == "--feed-url") {
    return &o.feed_url;
  }
  if (arg == "--install-dir") {
    return &o.install_dir;
  }
  if (arg == "--log") {
    return &o.log_path;
  }
  if (arg == "--result-json") {
    return &o.result_json;
  }
  if (arg == "--policy") {
    return &o.policy_file;
  }
  if (arg == "--channel") {
    return &o.channel;
  }
  return nullptr;
}

bool* switch_slot(CliOptions& o, std::string_view arg) {
  if (arg == "--help" || arg == "-h") {
    return &o.help;
  }
  if (arg == "--debug") {
    return &o.debug;
  }
  if (arg == "--silent") {
    return &o.silent;
  }
  if (arg == "--quiet") {
    return &o.quiet;
  }
  if (arg == "--verbose") {
    return &o.verbose;
  }
  if (arg == "--version") {
    return &o.version;
  }
  if (arg == "--no-launch") {
    return &o.no_launch;
  }
  if (arg == "--reinstall") {
    return &o.reinstall;
  }
  if (arg == "--print-policy") {
    return &o.print_policy;
  }
  return nullptr;
}

std::string shown_argument(const std::string& arg) {
  return arg.find("://") != std::string::npos ? redact_userinfo(arg) : arg;
}

}  // namespace

Result<CliOptions> parse_cli(std::span<const std::string> args) {
  CliOptions options;
  options.args.assign(args.begin(), args.end());
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (bool* flag = switch_slot(options, arg)) {
      *flag = true;
    } else if (std::optional<std::string>* slot = value_slot(options, arg)) {
      // A script that lost a value would otherwise install from somewhere it did not mean.
      if (i + 1 >= args.size()) {
        return fail(fmt::format("{} needs a value after it (see --help)", arg),
                    ErrorKind::internal);
      }
      if (!*slot) {
        *slot = args[i + 1];
      }
      ++i;
    } else if (arg.starts_with("-psn_")) {
      // The system's launcher adds a process serial number ("-psn_0_12345") when the installer
      // is opened from the Finder; it carries nothing for us.
    } else {
      options.unknown.push_back(arg);
    }
  }
  options.silent = options.silent || options.quiet;
  // Scripts need a wrong argument to stop them; a window started by the desktop goes on.
  const bool scripted = options.silent || options.help || options.version || options.print_policy;
  if (!options.unknown.empty() && scripted) {
    return fail(fmt::format("unknown argument \"{}\" (see --help)",
                            shown_argument(options.unknown.front())),
                ErrorKind::internal);
  }
  return options;
}

std::string usage_text(std::string_view program) {
  return fmt::format(
      R"(Usage: {0} [--debug] [--source VALUE] [--feed-url URL] [--channel NAME]
       {0} --silent [--quiet | --verbose] [--install-dir DIR] [--no-launch] [--reinstall]
                [--log PATH] [--result-json PATH] [--policy FILE] [...]
       {0} --print-policy [--policy FILE] [...]
       {0} --help | --version

{4} {2}: installs {1} into $HOME/Applications. Without --silent
it opens the installer window (a display is needed), whose page runs the installation and starts
the application when it is done.

Options:
  --debug           Write DEBUG lines to the log too (the default level is INFO). Only the exact
                    argument "--debug" counts.
  --source VALUE    A start source reported to the page (and recorded after a successful
                    install in app-extra-info.json).
  --feed-url URL    Install from this feed instead of the built-in one: an http(s) address of a
                    latest-mac.yml, or the path of a local latest-mac.yml for an offline
                    installation. A value ending in "/" gets the channel's feed file appended (a
                    folder). Wins over FEED_URL. Without either, an application/latest-mac.yml
                    beside the installer is used when there is one.
  --channel NAME    The release channel: its feed file is NAME-mac.yml ("beta" reads
                    beta-mac.yml) in a feed folder, beside the installer, in the offline cache
                    and in place of the built-in feed's latest-mac.yml. Default: latest.
  --silent          No window: run one installation, show its progress on the terminal (a bar
                    redrawn in place on a terminal; otherwise one line per step and at most one
                    progress line every 10 seconds) and the result. Log lines go only to the log
                    file. Exit 0 on success or with a code from "Exit status" below.
  --quiet           With --silent (implied): print only the result.
  --verbose         With --silent: copy the log lines to standard error as well.
  --install-dir DIR Install "{1}.app" into the folder DIR (absolute; it must be writable,
                    as the setup view's folder choice is checked) instead of $HOME/Applications.
  --no-launch       Do not start the application after a successful installation.
  --reinstall       Install even when this release is already installed and intact.
  --log PATH        Append the log to PATH (created if absent, never truncated or deleted, never
                    written through a link) instead of the per-user log below.
  --result-json PATH
                    At the end of every run that got past its arguments, also a failed or
                    interrupted one, write its result as JSON to PATH (replaced atomically).
  --policy FILE     Read settings from this policy file (JSON; the keys are in the README). The
                    managed policy {5} wins over it and over every option.
  --print-policy    Print every setting with where it came from, and exit.
  --version         Print the installer's name and version, and exit.
  -h, --help        Show this text and exit.

An option that takes a value is an error (exit status 2) when the value is missing; only the
first occurrence of an option counts. An argument beginning with "-psn_" (added by the system
when the installer is opened from the Finder) is ignored. Any other unknown argument is an error
(exit status 2) with --silent, --help, --version or --print-policy; in window mode it is written
to the log as a warning and the installer goes on.

Precedence of every setting: the managed policy, then --policy FILE, then the command line, then
the environment, then the built-in value.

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
                    (removed at start when larger than 40000 bytes; not so a --log file)
  machine id        $HOME/Library/._LOCAL_GUID
  managed policy    {5} (read only)

{6})",
      program, product::kApplicationName, product::kVersion, product::kBundleIdentifier,
      product::kProductName, managed_policy_path(product::kBundleIdentifier).string(),
      exit_code_help());
}

std::string version_text() {
  return fmt::format("{} {}\n", product::kProductName, product::kVersion);
}

}  // namespace kestrel
