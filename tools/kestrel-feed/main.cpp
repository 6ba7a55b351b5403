// kestrel-feed VERB [ARGS...]: checks and prepares feed documents for release.
#if defined(__linux__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "core/escape.h"
#include "core/log.h"
#include "kestrel/product_config.h"
#include "net/url.h"
#include "verbs.h"

namespace kestrel::feed_tool {

// The list is a static inside the function, so it is built on the first call. Code that runs
// during static initialization can therefore add verbs before main() starts, whatever order the
// source files are initialized in.
std::vector<Verb>& verbs() {
  static std::vector<Verb> all;
  return all;
}

std::string shown(std::string_view text) {
  return kestrel::escape_control(text);
}

std::string shown_address(std::string_view address) {
  // Only an address has a userinfo; a path with an "@" in it stays whole.
  if (address.find("://") == std::string_view::npos) {
    return shown(address);
  }
  // The userinfo is removed before escaping, so the redaction sees the address as it was given.
  return shown(kestrel::redact_userinfo(address));
}

// Builds "kind: cause" on one line, taking the detail when there is one and the message otherwise.
// Issuer and status are added only if the text does not hold them yet: with status 404, a cause
// that already contains "404" gets no second "(status 404)".
std::string failure_cause(const kestrel::Error& error) {
  std::string cause = std::string(kestrel::to_string(error.kind)) + ": " +
                      (error.detail.empty() ? error.message : error.detail);
  if (error.issuer && cause.find("issuer: ") == std::string::npos) {
    cause += " (issuer: " + *error.issuer + ")";
  }
  if (error.status && cause.find(std::to_string(*error.status)) == std::string::npos) {
    cause += " (status " + std::to_string(*error.status) + ")";
  }
  return shown(cause);
}

bool is_channel_name(std::string_view name) {
  if (name.empty() || name.size() > 32 || name.front() == '-' || name.front() == '_')
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string feed_file_name(std::string_view channel) {
  return std::string(channel) + "-mac.yml";
}

// Returns the exit status for an error, so a verb can end with "return fail_with(...)".
int fail_with(std::string_view message) {
  std::cerr << "kestrel-feed: " << shown(message) << "\n";
  return 1;
}

std::optional<std::string> take_operand(const std::string& arg, std::string& operand,
                                        std::string_view too_many) {
  if (arg.starts_with("--"))
    return "unknown option " + arg;
  if (!operand.empty())
    return std::string(too_many);
  operand = arg;
  return std::nullopt;
}

namespace {

// $XDG_STATE_HOME/kestrel-feed/kestrel-feed.log, else under ~/.local/state; empty without a home.
std::filesystem::path tool_log_path() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::filesystem::path base;
  if (state != nullptr && std::filesystem::path(state).is_absolute()) {
    base = state;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::filesystem::path(home) / ".local" / "state";
  } else {
    return {};
  }
  return base / "kestrel-feed" / "kestrel-feed.log";
}

// The installer's log lines (every "command exit status", every fetch) are kept in the tool's
// own log, so a terminal shows only the verb's result and its problems.
void open_log() {
  const auto path = tool_log_path();
  if (path.empty())
    return;
  if (auto ok = kestrel::log::init(path, kestrel::log::Level::Info); !ok && log_lines_on_stderr())
    std::cerr << "kestrel-feed: " << shown(ok.error().text()) << " (log lines are not kept)\n";
}

void print_version() {
  std::cout << "kestrel-feed " << KESTREL_FEED_VERSION << "\n"
            << "built for " << kestrel::product::kProductName << " " << kestrel::product::kVersion
            << " (" << kestrel::product::kBundleIdentifier << "), "
            << kestrel::product::kFeedSigningKeys.size() << " feed signing key"
            << (kestrel::product::kFeedSigningKeys.size() == 1 ? "" : "s") << "\n";
}

// Takes "--verbose" out of the words wherever it stands; true when it was there.
bool take_verbose(std::vector<std::string>& args) {
  const auto before = args.size();
  std::erase(args, std::string("--verbose"));
  return args.size() != before;
}

void print_help(std::ostream& out) {
  out << "Usage: kestrel-feed <verb> [arguments]\n"
         "       kestrel-feed <verb> --help\n\n"
         "Writes, signs and checks feed documents (latest-mac.yml) the way the installer\n"
         "reads them, and checks product files the way the build does.\n\n"
         "Verbs:\n";
  // Usage lines differ too much in length for one column: the summary goes beneath.
  for (const auto& v : verbs())
    out << "  " << v.usage << "\n      " << v.summary << "\n";
  out << "\nOptions:\n"
         "  --verbose    (with any verb) also show the installer's log lines on standard error\n"
         "  --version    (instead of a verb) print this tool's version and the product it is\n"
         "               built for\n"
         "\nThe installer's log lines go to $XDG_STATE_HOME/kestrel-feed/kestrel-feed.log\n"
         "(~/.local/state/kestrel-feed/kestrel-feed.log without it), started afresh past\n"
         "40 000 bytes.\n"
         "\nExit status: 0 on success, 1 on any error (the error is on standard error),\n"
         "2 on a usage error.\n";
}

}  // namespace
}  // namespace kestrel::feed_tool

int main(int argc, char** argv) {
  using namespace kestrel::feed_tool;
#if defined(M_ARENA_MAX)
  // Before any thread starts. A download's parts allocate little but large: two heaps for all
  // the threads rather than one more for each (one alone makes the parts wait for each other's
  // TLS allocations), and buffers of 128 KiB or more mapped on their own, so that a finished
  // file's go back to the system instead of staying in a heap (glibc otherwise raises that limit
  // to the largest buffer freed so far). bench/rss.sh measures what this saves.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  log_lines_on_stderr() = take_verbose(args);
  std::sort(verbs().begin(), verbs().end(),
            [](const Verb& a, const Verb& b) { return a.name < b.name; });
  if (args.empty()) {
    print_help(std::cerr);
    return 2;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    print_help(std::cout);
    return 0;
  }
  if (args[0] == "--version") {
    print_version();
    return 0;
  }
  for (const auto& v : verbs()) {
    if (v.name != args[0])
      continue;
    std::vector<std::string> rest(args.begin() + 1, args.end());
    for (const auto& a : rest) {
      if (a == "--help" || a == "-h") {
        std::cout << "Usage: kestrel-feed " << v.usage << "\n\n" << v.help;
        return 0;
      }
    }
    open_log();
    const int status = v.run(rest);
    kestrel::log::shutdown();
    return status;
  }
  std::cerr << "kestrel-feed: unknown verb \"" << shown_address(args[0]) << "\"\n\n";
  print_help(std::cerr);
  return 2;
}
