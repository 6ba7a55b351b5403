/*
 * Turns policy text into typed settings, then layers the settings of several sources into one
 * Policy that remembers which source set each value. The text goes through a strict JSON parse and
 * then a table that pairs each key with a Reader, which checks the value's type and stores it in a
 * PolicyValues. The first problem found ends the reading with an error naming the file and a line.
 * resolve_policy lays the PolicyValues over one another from lowest to highest precedence, and
 * describe_policy prints the outcome. The constant key table is the only state kept between calls.
 */
#include "app/policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "core/redact.h"
#include "kestrel/product_config.h"

namespace kestrel {
namespace fs = std::filesystem;
namespace {

using Json = nlohmann::json;

// A policy is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxPolicyBytes = std::size_t{64} * 1024;

std::size_t line_at(std::string_view text, std::size_t byte) {
  byte = std::min(byte, text.size());
  return 1 + static_cast<std::size_t>(
                 std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(byte), '\n'));
}

// The line of the key's first spelling; 1 when it cannot be found (an escaped key).
std::size_t line_of_key(std::string_view text, const std::string& key) {
  const std::size_t at = text.find("\"" + key + "\"");
  return at == std::string_view::npos ? 1 : line_at(text, at);
}

std::unexpected<Error> policy_error(const fs::path& file, std::size_t line, std::string_view key,
                                    std::string_view rule) {
  std::string text = file.string() + ": line " + std::to_string(line) + ": ";
  if (!key.empty()) {
    text.append(key).append(": ");
  }
  text.append(rule);
  return fail(text, ErrorKind::internal, text);
}

using Reader = std::function<std::optional<std::string>(const Json&, PolicyValues&)>;

// Captures a pointer to member, so one function serves every plain text key. An empty string is
// accepted and counts as set: "proxy": "" in a policy replaces a proxy named by a lower source.
Reader text_field(std::optional<std::string> PolicyValues::*field) {
  return [field](const Json& v, PolicyValues& out) -> std::optional<std::string> {
    if (!v.is_string()) {
      return "must be a string";
    }
    out.*field = v.get<std::string>();
    return std::nullopt;
  };
}

Reader flag_field(std::optional<bool> PolicyValues::*field) {
  return [field](const Json& v, PolicyValues& out) -> std::optional<std::string> {
    if (!v.is_boolean()) {
      // A Reader returns only the rule that was broken; parse_policy adds the file, line and key.
      // nullopt means the value was stored.
      return "must be true or false";
    }
    out.*field = v.get<bool>();
    return std::nullopt;
  };
}

Reader path_field(std::optional<fs::path> PolicyValues::*field) {
  return [field](const Json& v, PolicyValues& out) -> std::optional<std::string> {
    if (!v.is_string() || v.get<std::string>().empty()) {
      return "must be a path";
    }
    const fs::path p(v.get<std::string>());
    // Checks only the form of the path: whether it exists is not looked at, and it is stored as
    // written.
    if (!p.is_absolute()) {
      return "must be an absolute path (a managed policy has no working folder)";
    }
    out.*field = p;
    return std::nullopt;
  };
}

std::optional<std::string> read_channel(const Json& v, PolicyValues& out) {
  // A value that is not a string becomes an empty name, so it fails the same test as "" and gets
  // the same message. "beta-2" passes; "Beta" and "beta.2" do not.
  const std::string name = v.is_string() ? v.get<std::string>() : std::string();
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!plain) {
    return "must be a channel name of lowercase letters, digits and \"-\"";
  }
  out.channel = name;
  return std::nullopt;
}

std::optional<std::string> read_feed_url(const Json& v, PolicyValues& out) {
  if (!v.is_string() || v.get<std::string>().empty()) {
    return "must be a feed address or a local feed file";
  }
  out.feed_url = v.get<std::string>();
  return std::nullopt;
}

// Built on the first call and shared afterwards. A new key needs more than a row here: a field in
// PolicyValues and in Policy, a take() in apply, and a line in describe_policy, or its value is
// read and then lost or not shown.
const std::vector<std::pair<std::string, Reader>>& policy_keys() {
  static const std::vector<std::pair<std::string, Reader>> keys = {
      {"feedUrl", read_feed_url},
      {"channel", read_channel},
      {"installDir", path_field(&PolicyValues::install_dir)},
      {"launchAfterInstall", flag_field(&PolicyValues::launch)},
      {"proxy", text_field(&PolicyValues::proxy)},
      {"statistics", flag_field(&PolicyValues::statistics)},
      {"errorReport", flag_field(&PolicyValues::error_report)},
      {"logPath", path_field(&PolicyValues::log_path)},
      {"resultPath", path_field(&PolicyValues::result_path)},
      {"offlineCache", path_field(&PolicyValues::offline_cache)},
  };
  return keys;
}

// Parses, refusing a key repeated at the top level (JSON itself lets the last one win, which
// would hide an administrator's mistake).
Result<Json> parse_strict(std::string_view text, const fs::path& file) {
  std::set<std::string> seen;
  std::optional<std::string> repeated;
  // Watches the parse for repeats, since the finished document keeps one value per key. Keys of
  // the outermost object arrive at depth 1; deeper ones are ignored here. Returning true keeps
  // every element in the document.
  auto on_event = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 &&
        !seen.insert(parsed.get<std::string>()).second) {
      repeated = parsed.get<std::string>();
    }
    return true;
  };
  try {
    Json doc = Json::parse(text.begin(), text.end(), on_event);
    // Looked at only after the parse succeeded, so a syntax error is reported ahead of a repeated
    // key.
    if (repeated) {
      return policy_error(file, line_of_key(text, *repeated), *repeated, "is given twice");
    }
    return doc;
  } catch (const Json::parse_error& e) {
    return policy_error(file, line_at(text, e.byte == 0 ? 0 : e.byte - 1), "",
                        "not valid JSON (" + std::string(e.what()) + ")");
  }
}

// Replaces value, source and origin together, so the origin always matches the value. An absent
// value leaves all three as the lower source set them.
template <class T>
void take(Resolved<T>& into, const std::optional<T>& value, PolicySource source,
          const std::string& origin) {
  if (value) {
    into = Resolved<T>{*value, source, origin};
  }
}

// For settings that may stay unset even after resolving. Deduction picks between the two
// overloads: T would have to be two different types at once in the wrong one.
template <class T>
void take(Resolved<std::optional<T>>& into, const std::optional<T>& value, PolicySource source,
          const std::string& origin) {
  if (value) {
    into = Resolved<std::optional<T>>{*value, source, origin};
  }
}

// Lowest first: each later source overrides what it sets.
void apply(Policy& p, const PolicyValues& v, PolicySource s, const std::string& origin) {
  take(p.feed_url, v.feed_url, s, origin);
  take(p.channel, v.channel, s, origin);
  take(p.install_dir, v.install_dir, s, origin);
  take(p.launch, v.launch, s, origin);
  take(p.proxy, v.proxy, s, origin);
  take(p.statistics, v.statistics, s, origin);
  take(p.error_report, v.error_report, s, origin);
  take(p.log_path, v.log_path, s, origin);
  take(p.result_path, v.result_path, s, origin);
  take(p.offline_cache, v.offline_cache, s, origin);
}

std::string_view source_name(PolicySource source) {
  switch (source) {
    case PolicySource::built_in:
      return "built-in";
    case PolicySource::environment:
      return "environment";
    case PolicySource::command_line:
      return "command line";
    case PolicySource::policy_file:
      return "policy file";
    case PolicySource::managed:
      return "managed policy";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn about an enumerator without a case.
  return "built-in";
}

// Gives "channel = beta (policy file: /tmp/p.json)", or "statistics = true (built-in)" when there
// is no origin. The caller passes the value as text, already redacted where needed.
template <class T>
std::string line(std::string_view key, const Resolved<T>& r, const std::string& shown) {
  std::string out(key);
  out.append(" = ").append(shown).append(" (").append(source_name(r.source));
  if (!r.origin.empty()) {
    out.append(": ").append(r.origin);
  }
  return out.append(")\n");
}

std::string shown(const std::optional<fs::path>& p) {
  return p ? p->string() : "(none)";
}
std::string shown(bool b) {
  return b ? "true" : "false";
}

}  // namespace

fs::path managed_policy_path(std::string_view bundle_identifier) {
  // The suffix is appended to the string, because identifiers contain dots: replacing a path
  // extension would turn "com.example.app" into "com.example.json".
  return fs::path("/etc/kestrel") / (std::string(bundle_identifier) + ".json");
}

Result<PolicyValues> parse_policy(std::string_view text, const fs::path& file) {
  const Json doc = KESTREL_TRY(parse_strict(text, file));
  if (!doc.is_object()) {
    return policy_error(file, 1, "", "a policy is one JSON object of settings");
  }
  PolicyValues values;
  // The JSON library iterates an object in key order, not file order. With several bad settings
  // the alphabetically first is reported: "channel" before "proxy", whichever comes first in the
  // file.
  for (const auto& [key, value] : doc.items()) {
    const auto& keys = policy_keys();
    const auto known =
        std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == key; });
    if (known == keys.end()) {
      return policy_error(file, line_of_key(text, key), key, "is not a policy setting");
    }
    // The Reader writes into `values` directly; on a problem the partly filled struct is dropped
    // with the return.
    if (auto problem = known->second(value, values)) {
      return policy_error(file, line_of_key(text, key), key, *problem);
    }
  }
  return values;
}

Result<std::optional<PolicyValues>> read_policy_file(const fs::path& path, bool required) {
  // Non-blocking and only a regular file: a FIFO planted at the managed path must not hang the
  // installer in open(2).
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file may count as "no policy". One that exists but cannot be opened, for lack
    // of permission say, is an error even when not required, so its rules are not silently
    // skipped.
    if (errno == ENOENT && !required) {
      return std::optional<PolicyValues>{};
    }
    return policy_error(
        path, 1, "",
        "cannot be read: " + std::error_code(errno, std::generic_category()).message());
  }
  struct stat st {};
  std::string text;
  // Asks the open descriptor rather than the path, so the file that is checked is the one that is
  // read.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // The size is checked before the buffer is allocated: 65536 bytes are still accepted, 65537 are
  // not. The errors for both conditions wait until the descriptor is closed, so no return leaks
  // it.
  if (regular && static_cast<std::size_t>(st.st_size) <= kMaxPolicyBytes) {
    text.resize(static_cast<std::size_t>(st.st_size));
    const ssize_t got = ::read(fd, text.data(), text.size());
    // A failed read returns -1, which leaves empty text; that is not valid JSON, so parse_policy
    // refuses it.
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  ::close(fd);
  if (!regular) {
    return policy_error(path, 1, "", "is not a regular file");
  }
  if (static_cast<std::size_t>(st.st_size) > kMaxPolicyBytes) {
    return policy_error(path, 1, "", "is too large to be a policy");
  }
  return std::optional<PolicyValues>(KESTREL_TRY(parse_policy(text, path)));
}

PolicyValues policy_from_environment() {
  PolicyValues env;
  auto get = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // A variable set to nothing counts as unset, unlike an empty string in a policy file.
    return v != nullptr && *v != '\0' ? std::optional<std::string>(v) : std::nullopt;
  };
  env.feed_url = get("FEED_URL");
  // The first non-empty name wins: with http_proxy and HTTPS_PROXY both set, http_proxy is taken.
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
    if (auto proxy = get(name)) {
      env.proxy = proxy;
      break;
    }
  }
  return env;
}

Policy resolve_policy(const PolicyInputs& inputs) {
  Policy policy;
  // Value initialisation would leave the flags false and the channel empty. Only the value is set,
  // as the source already defaults to built_in.
  policy.launch.value = true;
  policy.statistics.value = true;
  policy.error_report.value = true;
  policy.channel.value = std::string(product::kChannel);
  // The order of these calls is the precedence. If the environment sets a feed and the command
  // line another, the second call overwrites the first, while a proxy set only in the environment
  // survives.
  apply(policy, inputs.built_in, PolicySource::built_in, "");
  apply(policy, inputs.environment, PolicySource::environment, "");
  apply(policy, inputs.command_line, PolicySource::command_line, "");
  if (inputs.policy_file) {
    apply(policy, *inputs.policy_file, PolicySource::policy_file, inputs.policy_file_path.string());
  }
  if (inputs.managed) {
    apply(policy, *inputs.managed, PolicySource::managed, inputs.managed_file.string());
  }
  return policy;
}

std::string describe_policy(const Policy& p) {
  std::string out;
  // Feed and proxy addresses can carry a user name and password, so both are redacted before they
  // are printed.
  out += line("feedUrl", p.feed_url, redact_userinfo(p.feed_url.value));
  out += line("channel", p.channel, p.channel.value);
  out += line("installDir", p.install_dir, shown(p.install_dir.value));
  out += line("launchAfterInstall", p.launch, shown(p.launch.value));
  out += line("proxy", p.proxy, p.proxy.value ? redact_userinfo(*p.proxy.value) : "(none)");
  out += line("statistics", p.statistics, shown(p.statistics.value));
  out += line("errorReport", p.error_report, shown(p.error_report.value));
  out += line("logPath", p.log_path, shown(p.log_path.value));
  out += line("resultPath", p.result_path, shown(p.result_path.value));
  out += line("offlineCache", p.offline_cache, shown(p.offline_cache.value));
  return out;
}

}  // namespace kestrel
