// Build-time product settings, gathered in one struct that start-up builds once and passes down
// as `const Settings&`, so tests can point the installer at loopback servers without a run-time
// switch in the shipped binary. Constants only: what belongs to one run (its clock, progress and
// cancel) is the run's own (core/run.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/run_clock.h"

namespace kestrel {

struct Settings {
  // Identity (see product/<product>/product.json).
  std::string product_name;       // "Tamrisk Clipway Installer"
  std::string version;            // the installer's own version
  std::string bundle_identifier;  // "com.tamrisk.clipway.installer"

  // Hosts. A test may use "127.0.0.1:port" as a host name.
  std::string feed_host;
  std::string alternate_download_host;
  std::map<std::string, std::string> statistics_hosts;  // business -> host
  std::string bug_report_host;
  std::string placeholder_email;

  // Base64 Ed25519 public keys whose signature a feed must carry; empty: feeds are not checked.
  std::vector<std::string> feed_signing_keys;
  // With keys: whether a signed feed may name a version older than the installed one (product.json
  // "allowDowngrade"). Off, such a feed is refused as a replayed one.
  bool allow_downgrade = false;

  // Network. default_timeout applies when create_http_client gets none.
  std::chrono::milliseconds default_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds component_timeout{std::chrono::seconds(90)};
  // Statistics and bug reports must never hang the page's last screen.
  std::chrono::milliseconds report_connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds report_total_timeout{std::chrono::seconds(30)};
  // How long a failed run's end may wait for its error report upload, as its statistics are cut.
  std::chrono::milliseconds report_upload_cut{std::chrono::seconds(2)};

  // Downloads. Waits before the 1st, 2nd, 3rd... retry of a failed request (the last one repeats).
  std::vector<std::chrono::milliseconds> retry_delays{
      std::chrono::milliseconds(500), std::chrono::seconds(1), std::chrono::seconds(2)};
  // The run (every request and attempt on every host together) ends as a timeout after this much
  // waiting for bytes that did not come, or when it stays under low_speed_limit bytes/s for
  // low_speed_window. After waiting_after without a byte the user is told which host is silent.
  std::chrono::milliseconds stall_budget{std::chrono::seconds(120)};
  std::uint64_t low_speed_limit = 1024;
  std::chrono::milliseconds low_speed_window{std::chrono::seconds(60)};
  std::chrono::milliseconds waiting_after{std::chrono::seconds(10)};
  // Components downloaded at the same time.
  std::size_t download_concurrency = 8;

  // Seeds of a chunked install besides the installed copy (install/chunked_seeds.h): other
  // application bundles of the maker (product.json "seedBundles", as written there), and the
  // administrator's cache folder when it holds no feed for this process (policy "offlineCache",
  // set at start-up, never by the product file). Both are only ever read.
  std::vector<std::string> seed_bundles;
  std::optional<std::filesystem::path> seed_folder;

  // CA bundle to verify peers against instead of the system store; empty means the system store.
  // Only tests set it; the shipped binary always verifies against the system store.
  std::string ca_file;
};

// The values compiled in from the product file.
Settings product_settings();

// The limits of a run's clock (core/run.h), as the settings name them.
RunClock::Limits run_clock_limits(const Settings& settings);

}  // namespace kestrel
