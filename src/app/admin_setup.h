// What an administrator set for this process, read once at start-up: the managed policy and a
// --policy file are read (a bad one stops start-up before anything is touched), resolved with the
// command line, the environment and the built-in values (app/policy.h), and then applied: the
// options the rest of start-up reads, the product settings (statistics and error report off
// clear their hosts; an offline cache without the channel's feed becomes the folder that seeds
// chunked installs), and the choices every run of the process follows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/policy.h"
#include "app/services.h"
#include "core/error.h"
#include "core/settings.h"

namespace kestrel {

// The sources of `options`' settings read and resolved: the managed policy of the settings'
// bundle identifier (when present), the --policy file (which must be there), the command line
// and the environment. Fails with the policy file's error (file, line, key, rule).
Result<Policy> load_policy(const CliOptions& options, const Settings& settings);

struct AdminSetup {
  CliOptions options;  // feed (or the offline cache's feed), channel, log path as resolved
  Settings settings;   // the hosts of what the policy turned off cleared, the seed folder set
  RunChoices choices;
  std::optional<std::filesystem::path> install_dir;
  std::optional<std::filesystem::path> result_path;
  std::filesystem::path log_path;  // the administrator's file, or empty: the per-user log
  std::vector<std::string> notes;  // for the log once it is open
};

// `policy` applied. A proxy set by a policy replaces the proxy variables of this process, so every
// request of the run follows it; "" or "direct" clears them, which leaves the choice to the
// system's proxy settings as when no variable is set.
AdminSetup apply_policy(const CliOptions& options, const Settings& settings, const Policy& policy);

}  // namespace kestrel
