// kestrel-feed VERB [ARGS...]: checks and prepares feed documents for release.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "core/escape.h"
#include "core/log.h"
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

// Returns the exit status for an error, so a verb can end with "return fail_with(...)".
int fail_with(std::string_view message) {
  std::cerr << "kestrel-feed: " << shown(message) << "\n";
  return 1;
}

namespace {

void print_help(std::ostream& out) {
  out << "Usage: kestrel-feed <verb> [arguments]\n"
         "       kestrel-feed <verb> --help\n\n"
         "Writes, signs and checks feed documents (latest-mac.yml) the way the installer\n"
         "reads them.\n\n"
         "Verbs:\n";
  // Usage lines differ too much in length for one column: the summary goes beneath.
  for (const auto& v : verbs())
    out << "  " << v.usage << "\n      " << v.summary << "\n";
  out << "\nExit status: 0 on success, 1 on any error (the error is on standard error),\n"
         "2 on a usage error.\n";
}

}  // namespace
}  // namespace kestrel::feed_tool

int main(int argc, char** argv) {
  using namespace kestrel::feed_tool;
  std::vector<std::string> args(argv + 1, argv + argc);
  // The order in which verbs were added is not fixed across source files; sorting by name makes
  // the help text stable.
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
  for (const auto& v : verbs()) {
    if (v.name != args[0])
      continue;
    std::vector<std::string> rest(args.begin() + 1, args.end());
    // A help flag anywhere after the verb wins over the other arguments, and the verb does not
    // run.
    for (const auto& a : rest) {
      if (a == "--help" || a == "-h") {
        std::cout << "Usage: kestrel-feed " << v.usage << "\n\n" << v.help;
        return 0;
      }
    }
    return v.run(rest);
  }
  // Somebody may type an address where the verb belongs, so it is shown without its userinfo.
  std::cerr << "kestrel-feed: unknown verb \"" << shown_address(args[0]) << "\"\n\n";
  print_help(std::cerr);
  return 2;
}
