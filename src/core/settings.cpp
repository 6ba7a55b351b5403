#include "core/settings.h"

#include "kestrel/product_config.h"

namespace kestrel {

Settings product_settings() {
  Settings s;
  s.product_name = product::kProductName;
  s.version = product::kVersion;
  s.bundle_identifier = product::kBundleIdentifier;
  s.feed_host = product::kFeedHost;
  s.alternate_download_host = product::kAlternateDownloadHost;
  for (const auto& [business, host] : product::kStatisticsHosts)
    s.statistics_hosts.emplace(business, host);
  s.bug_report_host = product::kBugReportHost;
  s.placeholder_email = product::kPlaceholderEmail;
  s.feed_signing_keys.assign(product::kFeedSigningKeys.begin(), product::kFeedSigningKeys.end());
  s.allow_downgrade = product::kAllowDowngrade;
  s.seed_bundles.assign(product::kSeedBundles.begin(), product::kSeedBundles.end());
  return s;
}

RunClock::Limits run_clock_limits(const Settings& settings) {
  RunClock::Limits limits;
  limits.stall_budget = settings.stall_budget;
  limits.low_speed_limit = settings.low_speed_limit;
  limits.low_speed_window = settings.low_speed_window;
  limits.waiting_after = settings.waiting_after;
  return limits;
}

}  // namespace kestrel
