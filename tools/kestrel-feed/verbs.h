// kestrel-feed: the release engineers' tool for feed documents. Each verb lives in its own
// verb_<name>.cpp and registers itself with KESTREL_FEED_VERB; main.cpp only dispatches.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kestrel::feed_tool {

struct Verb {
  std::string_view name;
  std::string_view usage;    // "show <feed address or local file>"
  std::string_view summary;  // one line for the verb list
  std::string_view help;     // the verb's own --help text, after its usage line
  // `args` are the words after the verb. Returns the process exit code.
  int (*run)(std::span<const std::string> args);
};

std::vector<Verb>& verbs();

struct Registrar {
  explicit Registrar(Verb verb) { verbs().push_back(verb); }
};

// Standard output carries only a verb's result: while `fn` runs, the installer's log lines go to
// the tool's log file only, or also to standard error with --verbose (the name is older).
template <class F>
auto with_logs_on_stderr(F&& fn) -> decltype(fn());

// Text from outside (addresses, causes, feed roles) as it may go on a terminal: no control
// character can move the cursor or forge a line.
std::string shown(std::string_view text);

// An address as it may be printed: without its userinfo, escaped.
std::string shown_address(std::string_view address);

// "tls: {detail}": the kind and first cause of a failure, the same for every verb that fetches;
// the issuer and the status are added when the detail does not already name them.
std::string failure_cause(const Error& error);

// A release channel's name: 1 to 32 lowercase letters, digits, "-" and "_", starting with a letter
// or digit, so that "{channel}-mac.yml" is a plain file name and a plain url segment.
bool is_channel_name(std::string_view name);

// "{channel}-mac.yml": the feed document of a channel ("latest" gives "latest-mac.yml").
std::string feed_file_name(std::string_view channel);

// Writes "kestrel-feed: {message}" (escaped) to standard error and returns 1.
int fail_with(std::string_view message);

// An argument none of a verb's options took: an unknown "--" option is an error, the first other
// argument becomes the verb's one `operand`, a second is an error that says `too_many`. Returns
// the error's text, or nothing when `arg` became the operand.
std::optional<std::string> take_operand(const std::string& arg, std::string& operand,
                                        std::string_view too_many);

}  // namespace kestrel::feed_tool

#define KESTREL_FEED_VERB(ident, ...)                             \
  static const ::kestrel::feed_tool::Registrar ident##_registrar( \
      ::kestrel::feed_tool::Verb{__VA_ARGS__})

#include "log_redirect.h"
