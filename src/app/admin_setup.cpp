#include "app/admin_setup.h"

#include <cstdlib>
#include <system_error>

#include "app/page_config.h"
#include "core/redact.h"

namespace kestrel {
namespace fs = std::filesystem;
namespace {

// A script's relative path means its working folder; a policy's paths are absolute already.
std::optional<fs::path> absolute_path(const std::optional<std::string>& value) {
  if (!value || value->empty()) {
    return std::nullopt;
  }
  std::error_code ec;
  fs::path path = fs::absolute(*value, ec);
  return ec ? fs::path(*value) : path.lexically_normal();
}

PolicyValues command_line_values(const CliOptions& options) {
  PolicyValues v;
  v.feed_url = options.feed_url;
  v.channel = options.channel;
  v.install_dir = absolute_path(options.install_dir);
  if (options.no_launch) {
    v.launch = false;
  }
  v.log_path = absolute_path(options.log_path);
  v.result_path = absolute_path(options.result_json);
  return v;
}

void apply_proxy(const Policy& policy, std::vector<std::string>& notes) {
  if (policy.proxy.source <= PolicySource::environment || !policy.proxy.value) {
    return;  // the environment's own variables are read by the client as they stand
  }
  const std::string& proxy = *policy.proxy.value;
  if (proxy.empty() || proxy == "direct") {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
      ::unsetenv(name);
    }
    notes.push_back("policy: no proxy variables (the system's proxy settings decide)");
    return;
  }
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY"}) {
    ::setenv(name, proxy.c_str(), 1);
  }
  for (const char* name : {"http_proxy", "https_proxy"}) {
    ::unsetenv(name);
  }
  notes.push_back("policy: proxy " + redact_userinfo(proxy));
}

// The offline cache is an offline feed location when it holds the channel's feed. Otherwise what
// it holds (unpacked bundles, the chunked files of a release) still seeds a chunked install.
void apply_offline_cache(const Policy& policy, AdminSetup& setup) {
  if (!policy.offline_cache.value) {
    return;
  }
  const fs::path& folder = *policy.offline_cache.value;
  const fs::path feed = folder / (policy.channel.value + "-mac.yml");
  std::error_code ec;
  if (fs::is_regular_file(feed, ec)) {
    setup.notes.push_back("offline cache " + feed.string() + ": installing from it");
    setup.options.feed_url = feed.string();
    return;
  }
  setup.notes.push_back("offline cache " + feed.string() +
                        ": holds no feed; what the folder holds seeds chunked installs");
  setup.settings.seed_folder = folder;
}

}  // namespace

Result<Policy> load_policy(const CliOptions& options, const Settings& settings) {
  PolicyInputs inputs;
  inputs.built_in.feed_url = std::string(page::kFeedUrl);
  inputs.environment = policy_from_environment();
  inputs.command_line = command_line_values(options);
  if (options.policy_file) {
    inputs.policy_file_path = *absolute_path(options.policy_file);
    inputs.policy_file = KESTREL_TRY(read_policy_file(inputs.policy_file_path, true));
  }
  inputs.managed_file = managed_policy_path(settings.bundle_identifier);
  inputs.managed = KESTREL_TRY(read_policy_file(inputs.managed_file, false));
  return resolve_policy(inputs);
}

AdminSetup apply_policy(const CliOptions& options, const Settings& settings, const Policy& policy) {
  AdminSetup setup{options, settings, {}, {}, {}, {}, {}};
  setup.options.channel = policy.channel.value;
  if (policy.feed_url.source != PolicySource::built_in) {
    setup.options.feed_url = policy.feed_url.value;
  }
  apply_offline_cache(policy, setup);
  if (!policy.statistics.value) {
    // Every business stays known (no "Unknown business type" warning); none has a host to send to.
    for (auto& [business, host] : setup.settings.statistics_hosts) {
      host.clear();
    }
    setup.notes.push_back("policy: statistics off");
  }
  if (!policy.error_report.value) {
    setup.settings.bug_report_host.clear();
    setup.notes.push_back("policy: error report off");
  }
  apply_proxy(policy, setup.notes);
  setup.choices.launch = policy.launch.value;
  setup.choices.reinstall = options.reinstall;
  setup.install_dir = policy.install_dir.value;
  setup.result_path = policy.result_path.value;
  if (policy.log_path.value) {
    setup.log_path = *policy.log_path.value;
  }
  return setup;
}

}  // namespace kestrel
