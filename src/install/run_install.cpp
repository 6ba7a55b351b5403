#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "core/task.h"
#include "download/component.h"
#include "download/progress.h"
#include "feed/config.h"
#include "feed/retrieval.h"
#include "feed/rollback.h"
#include "install/components.h"
#include "install/events.h"
#include "install/install.h"
#include "install/records.h"
#include "net/http_client.h"
#include "system/disk.h"
#include "system/paths.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kestrel";

struct Feed {
  Config config;
  std::string fallback;
};

// A signed feed older than what this machine has is a replay; an unsigned feed proves nothing
// either way, so only signed ones are held to (and raise) the mark.
Result<void> refuse_replayed_feed(const AppInfo& info, const Settings& settings,
                                  const std::string& version) {
  if (settings.feed_signing_keys.empty()) {
    return {};
  }
  auto data = get_appdata_dir(info.name);
  if (!data) {
    return {};
  }
  if (auto fresh = check_not_older(version, *data, settings.allow_downgrade); !fresh) {
    return fresh;
  }
  remember_signed_version(version, *data);
  return {};
}

Result<Feed> obtain_feed(const AppInfo& info, const Settings& settings) {
  Result<Config> config;
  std::string fallback;
  if (is_online_feed_url(info.feed_url)) {
    fallback = fallback_feed_url(settings.feed_host, info.business, info.product, info.brand);
    auto client = create_http_client(settings);
    if (!client) {
      return std::unexpected(client.error());
    }
    config = parse_yml(**client, info.feed_url, fallback, settings);
  } else {
    KLOG_INFO(kTarget, "offline mode, use local yml {}", info.feed_url);
    config = parse_yml_from_file(info.feed_url, settings);
  }
  if (!config) {
    KLOG_ERROR(kTarget, "Failed to parse yml: {}", config.error().text());
    // The page's text stays; the kind and first cause of the feed's failure go with it.
    return fail(config.error().with_message("Failed to parse yml"));
  }
  if (auto fresh = refuse_replayed_feed(info, settings, config->version); !fresh) {
    return fail(fresh.error().with_message("Failed to parse yml"));
  }
  return Feed{std::move(*config), std::move(fallback)};
}

// One run per product at a time: a second installer would unpack into the same folders.
Result<FileLock> lock_product(const std::string& name) {
  auto appdata = get_appdata_dir(name);
  if (!appdata) {
    return std::unexpected(appdata.error());
  }
  auto data = make_dir_exist(*appdata);
  if (!data) {
    return std::unexpected(data.error());
  }
  return lock_exclusively(*data / ".install.lock");
}

Result<RunDirs> make_run_dirs(const AppInfo& info) {
  auto appdata = get_appdata_dir(info.name);
  if (!appdata) {
    return std::unexpected(appdata.error());
  }
  auto data = make_dir_exist(*appdata);
  if (!data) {
    return std::unexpected(data.error());
  }
  auto components = make_dir_exist(*data / info.app_id);
  if (!components) {
    return std::unexpected(components.error());
  }
  auto cache = make_dir_exist(*components / "installer-cache");
  if (!cache) {
    return std::unexpected(cache.error());
  }
  return RunDirs{*data, *components, *cache};
}

// Downloads every component of the feed on a fixed number of workers (Settings::
// download_concurrency), so a long feed costs a queue, not a thread per component. The results
// come back in feed order.
Result<std::vector<LocalComponent>> download_all(const Config& config, const std::string& fallback,
                                                 const RunDirs& dirs,
                                                 const ProgressSender& progress,
                                                 const Settings& settings) {
  const auto& components = config.componments;
  std::vector<std::optional<LocalComponent>> slots(components.size());
  std::atomic<std::size_t> next{0};
  const std::size_t workers = std::min<std::size_t>(
      std::max<std::size_t>(settings.download_concurrency, 1), components.size());
  std::vector<Task<void>> pool;
  pool.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    pool.push_back(spawn(
        [&components, &slots, &next, &dirs, &fallback, &settings](ProgressSender sender) {
          for (std::size_t i = next++; i < components.size(); i = next++) {
            slots[i] = download_componment(components[i], dirs.cache, fallback, sender, settings);
          }
        },
        progress));
  }
  std::optional<Error> abnormal;
  for (auto& worker : pool) {
    if (auto joined = worker.join(); !joined && !abnormal) {
      abnormal = joined.error();
    }
  }
  if (abnormal) {
    return std::unexpected(std::move(*abnormal));
  }
  std::vector<LocalComponent> results;
  results.reserve(slots.size());
  for (auto& slot : slots) {
    if (!slot) {
      return fail("a component download did not finish");
    }
    results.push_back(std::move(*slot));
  }
  return results;
}

// What the downloads brought: the first component that was not obtained tells why, in feed order;
// otherwise the support components are installed, then the application.
Result<void> install_results(Result<std::vector<LocalComponent>> results, const RunDirs& dirs,
                             const AppInfo& info, AppHandle& app) {
  if (!results) {
    KLOG_ERROR(kTarget, "Failed to download files: {}", results.error().text());
    return std::unexpected(results.error());
  }
  KLOG_INFO(kTarget, "Download finished");

  for (const auto& result : *results) {
    if (!result.path) {
      return std::unexpected(result.failure ? result.failure->with_message("Download failed")
                                            : Error("Download failed"));
    }
  }

  std::vector<LocalComponent> support;
  const LocalComponent* installer = nullptr;
  for (const auto& result : *results) {
    if (result.role != kInstallerRole) {
      support.push_back(result);
    } else if (installer == nullptr) {
      installer = &result;
    }
  }
  return install_downloaded(support, installer, dirs, info.name, app, info.install_dir);
}

}  // namespace

Result<void> install_downloaded(std::span<const LocalComponent> support,
                                const LocalComponent* installer, const RunDirs& dirs,
                                const std::string& name, AppHandle& app,
                                const std::optional<fs::path>& install_dir) {
  std::vector<LocalComponent> replaced;
  if (auto installed = install_components(support, dirs.components, app, &replaced); !installed) {
    // The components replaced before the failure are recorded, so the record matches the disk.
    if (!replaced.empty()) {
      (void)update_components_json(dirs.data / "componments.json", dirs.components, replaced);
    }
    return installed;
  }
  if (write_components_json(dirs.data / "componments.json", dirs.components, support)) {
    KLOG_INFO(kTarget, "write components.json");
  }

  emit_state(app, InstallState::Installing, std::string(kInstallerRole));
  if (installer == nullptr || !installer->path) {
    return fail("Failed to run installer", ErrorKind::archive, "the feed lists no application");
  }
  const fs::path archive = fs::path(*installer->path);
  if (auto installed_app = install_application(archive, name, installer->md5, install_dir);
      !installed_app) {
    KLOG_ERROR(kTarget, "Failed to run installer");
    return installed_app;
  }
  KLOG_INFO(kTarget, "installer completed");
  std::error_code ec;
  if (fs::remove(archive, ec)) {
    KLOG_DEBUG(kTarget, "Removed installer file");
  }
  return {};
}

Result<void> run_install(const AppInfo& info, AppHandle& app, const Settings& settings) {
  auto lock = lock_product(info.name);
  if (!lock) {
    KLOG_ERROR(kTarget, "{}: {}", lock.error().text(), lock.error().detail);
    return std::unexpected(lock.error());
  }
  emit_state(app, InstallState::Parsing);
  auto feed = obtain_feed(info, settings);
  if (!feed) {
    return std::unexpected(feed.error());
  }
  KLOG_INFO(kTarget, "get config finish, version: {}", feed->config.version);
  emit_state(app, InstallState::Downloading, std::nullopt, 0.0, 0);

  auto dirs = make_run_dirs(info);
  if (!dirs) {
    return std::unexpected(dirs.error());
  }
  clean_cache(dirs->cache, feed->config.componments);
  std::uint64_t total = 0;
  for (const auto& component : feed->config.componments) {
    // Saturates: two huge declared sizes must not wrap around to a small total.
    total = component.size > UINT64_MAX - total ? UINT64_MAX : total + component.size;
  }
  KLOG_DEBUG(kTarget, "total download size: {}", total);
  if (auto room = check_free_space(dirs->cache, total); !room) {
    KLOG_ERROR(kTarget, "{}: {}", room.error().text(), room.error().detail);
    return room;
  }

  auto [sender, receiver] = make_channel<ProgressMessage>(100);
  Task<void> collector = spawn(
      [&app, total](Receiver<ProgressMessage> messages) {
        collect_progress(std::move(messages), app, total);
      },
      std::move(receiver));
  auto results = download_all(feed->config, feed->fallback, *dirs, sender, settings);
  // With the run's own sender gone, the collector sends what is queued and ends: every
  // "Downloading" event is out before the first "Installing" one.
  { auto gone = std::move(sender); }
  (void)collector.join();
  return install_results(std::move(results), *dirs, info, app);
}

}  // namespace kestrel
