// Everything an administrator, a script or the environment may set for a run, resolved in one
// place: a managed policy file (on Linux /etc/kestrel/<bundle identifier>.json, read only; on
// macOS the managed-preferences domain of the bundle identifier), a policy file named with
// --policy, the command line, the environment, and the built-in values, in that order of
// precedence. Each resolved value knows
// where it came from, which --print-policy shows.
//
// A policy file is one JSON object of known keys with values of the right type; anything else
// (a syntax error, an unknown key, a repeated key, a wrong type) is refused with the file, the
// key and the line, before anything is touched.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kestrel {

// Lowest precedence first.
enum class PolicySource { built_in, environment, command_line, policy_file, managed };

// The values one source sets; an absent value leaves the decision to the sources below it.
struct PolicyValues {
  std::optional<std::string> feed_url;
  std::optional<std::string> channel;
  std::optional<std::filesystem::path> install_dir;
  std::optional<bool> launch;        // start the application after a successful install
  std::optional<std::string> proxy;  // one proxy for every request ("" or "direct": none)
  std::optional<bool> statistics;    // post the statistics
  std::optional<bool> error_report;  // upload the log of a failed run
  std::optional<std::filesystem::path> log_path;
  std::optional<std::filesystem::path> result_path;
  std::optional<std::filesystem::path> offline_cache;  // a folder to install or seed from
};

template <class T>
struct Resolved {
  T value{};
  PolicySource source = PolicySource::built_in;
  std::string origin;  // the policy file's path, the option's name or the variable's name
};

struct Policy {
  Resolved<std::string> feed_url;
  Resolved<std::string> channel;
  Resolved<std::optional<std::filesystem::path>> install_dir;
  Resolved<bool> launch;
  Resolved<std::optional<std::string>> proxy;
  Resolved<bool> statistics;
  Resolved<bool> error_report;
  Resolved<std::optional<std::filesystem::path>> log_path;
  Resolved<std::optional<std::filesystem::path>> result_path;
  Resolved<std::optional<std::filesystem::path>> offline_cache;
};

// Where the managed policy of `bundle_identifier` lives on this platform.
std::filesystem::path managed_policy_path(std::string_view bundle_identifier);

// Reads a policy file's text. Errors are "<file>: line <n>: <key>: <rule>" (kind internal; the
// caller turns them into a usage error).
Result<PolicyValues> parse_policy(std::string_view text, const std::filesystem::path& file);

// Reads the file at `path` when it is there (nothing when it is absent), refusing anything that
// is not a regular file. `required` (an explicit --policy) makes an absent file an error too.
Result<std::optional<PolicyValues>> read_policy_file(const std::filesystem::path& path,
                                                     bool required);

// The environment's part: FEED_URL, and one proxy from HTTPS_PROXY/https_proxy/HTTP_PROXY/
// http_proxy (an HTTP one wins, as the client's own rule says).
PolicyValues policy_from_environment();

struct PolicyInputs {
  PolicyValues built_in;
  PolicyValues environment;
  PolicyValues command_line;
  std::optional<PolicyValues> policy_file;  // --policy FILE
  std::filesystem::path policy_file_path;
  std::optional<PolicyValues> managed;
  std::filesystem::path managed_file;  // named as the origin of managed values
};

Policy resolve_policy(const PolicyInputs& inputs);

// One line per key, "key = value (source: origin)", addresses without their credentials.
std::string describe_policy(const Policy& policy);

}  // namespace kestrel
