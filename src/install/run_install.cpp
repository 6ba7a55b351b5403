#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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
#include "install/journal.h"
#include "install/records.h"
#include "net/http_client.h"
#include "system/disk.h"
#include "system/owned_files.h"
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

// The cache holds only what the installer put there. A link in its place (a user who moved it to
// another disk) or in it would make every download and every sweep act on someone else's
// folder: the link goes, never its target, and the cache is a folder of its own again.
Result<fs::path> make_cache_dir(const fs::path& components) {
  const fs::path cache = components / "installer-cache";
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(cache, ec))) {
    KLOG_WARN(kTarget, "{} is a link; the installer uses a folder of its own there instead",
              cache.string());
    if (auto removed = remove_owned(cache, components); !removed) {
      return std::unexpected(removed.error());
    }
  }
  auto made = make_dir_exist(cache);
  if (!made) {
    return made;
  }
  if (!fs::is_directory(fs::symlink_status(cache, ec))) {
    return fail(fmt::format("{} is not a folder: move it away and try again", cache.string()),
                ErrorKind::permission, cache.string());
  }
  for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_symlink(type_ec)) {
      KLOG_WARN(kTarget, "removing the link {} from the cache", it->path().string());
      if (auto removed = remove_owned(it->path(), cache); !removed) {
        KLOG_WARN(kTarget, "{}: {}", removed.error().text(), removed.error().detail);
      }
    }
  }
  return cache;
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
  auto cache = make_cache_dir(*components);
  if (!cache) {
    return std::unexpected(cache.error());
  }
  return RunDirs{*data, *components, *cache};
}

bool lies_within(const fs::path& path, const fs::path& root) {
  const fs::path rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// Both spellings: as given and with every link resolved.
std::vector<fs::path> spellings(const fs::path& p) {
  std::error_code ec;
  std::vector<fs::path> out{p.lexically_normal()};
  const fs::path real = fs::weakly_canonical(p, ec);
  if (!ec && real != out.front()) {
    out.push_back(real);
  }
  return out;
}

// A folder that receives the bundle must not lie inside what the run replaces or owns: a bundle
// of the application (moved aside by the commit, so the new one would vanish with it) or the
// product data folder (the cache and the components). Refused before anything is touched.
Result<void> check_install_folder(const std::optional<fs::path>& install_dir,
                                  const std::string& name, const RunDirs& dirs) {
  if (!install_dir) {
    return {};
  }
  auto refused = [&](const std::string& why) {
    KLOG_ERROR(kTarget, "cannot install into {}: {}", install_dir->string(), why);
    return fail(
        Error("The installation folder cannot be used", ErrorKind::permission,
              fmt::format("{} lies inside {}: choose another folder", install_dir->string(), why)));
  };
  const std::string bundle = name + ".app";
  for (const auto& dir : spellings(*install_dir)) {
    for (const auto& part : dir) {
      if (part == bundle) {
        return refused("the application bundle " + bundle);
      }
    }
    for (const auto& data : spellings(dirs.data)) {
      if (dir == data || lies_within(dir, data)) {
        return refused("the installer's data folder " + dirs.data.string());
      }
    }
  }
  return {};
}

// Copies of offline archives go to a folder of their own in the cache: a role's name there is
// the folder of the role's online downloads.
fs::path download_dir(const AppInfo& info, const RunDirs& dirs) {
  if (is_online_feed_url(info.feed_url)) {
    return dirs.cache;
  }
  fs::path offline = dirs.cache / ".offline";
  // A folder that cannot be made fails each copy into it with the reason, in feed order.
  (void)make_dir_exist(offline);
  return offline;
}

// Downloads every component of the feed on a fixed number of workers (Settings::
// download_concurrency), so a long feed costs a queue, not a thread per component. The results
// come back in feed order.
Result<std::vector<Result<LocalComponent>>> download_all(
    const Config& config, const std::string& fallback, const fs::path& into, const RunDirs& dirs,
    const AppInfo& info, EarlyStaging& early, const ProgressSender& progress,
    const Settings& settings, const ArchiveTool& tool) {
  const auto& components = config.componments;
  std::vector<std::optional<Result<LocalComponent>>> slots(components.size());
  early.components.resize(components.size());
  // The run installs the first application listed; only that one is staged.
  std::size_t app_index = components.size();
  for (std::size_t i = 0; i < components.size() && app_index == components.size(); ++i) {
    if (components[i].role == kInstallerRole) {
      app_index = i;
    }
  }
  std::atomic<std::size_t> next{0};
  const std::size_t workers = std::min<std::size_t>(
      std::max<std::size_t>(settings.download_concurrency, 1), components.size());
  std::vector<Task<void>> pool;
  pool.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    pool.push_back(spawn(
        [&components, &slots, &next, &into, &dirs, &info, &early, app_index, &fallback, &settings,
         &tool](const ProgressSender& sender) {
          for (std::size_t i = next++; i < components.size(); i = next++) {
            slots[i] = download_componment(components[i], into, fallback, sender, settings);
            // A verified archive is unpacked at once, while the others still download: the
            // unpacking of one overlaps the download of the next. Each slot has one writer.
            if (!*slots[i]) {
              continue;
            }
            const LocalComponent& got = **slots[i];
            if (i == app_index) {
              // A download was verified a moment ago on this very thread and nothing else writes
              // to its file, so it is not read a second time; an offline copy is checked here.
              const bool verified = components[i].url.starts_with("http");
              early.application = stage_application(
                  tool, *got.path, info.name, verified ? std::string() : got.md5, info.install_dir);
            } else if (got.role != kInstallerRole) {
              early.components[i] = unpack_component(tool, got, dirs.components);
            }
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
  std::vector<Result<LocalComponent>> results;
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
Result<void> install_results(Result<std::vector<Result<LocalComponent>>> results,
                             EarlyStaging& early, const RunDirs& dirs, const AppInfo& info,
                             AppHandle& app, const InstallTools& tools) {
  if (!results) {
    KLOG_ERROR(kTarget, "Failed to download files: {}", results.error().text());
    return std::unexpected(results.error());
  }
  KLOG_INFO(kTarget, "Download finished");

  for (const auto& result : *results) {
    if (!result) {
      return std::unexpected(result.error().with_message("Download failed"));
    }
  }

  std::vector<LocalComponent> support;
  EarlyStaging staged{{}, std::move(early.application)};
  const LocalComponent* installer = nullptr;
  for (std::size_t i = 0; i < results->size(); ++i) {
    const LocalComponent& result = *(*results)[i];
    if (result.role != kInstallerRole) {
      support.push_back(result);
      staged.components.push_back(i < early.components.size() ? std::move(early.components[i])
                                                              : std::nullopt);
    } else if (installer == nullptr) {
      installer = &result;
    }
  }
  return install_downloaded(tools, support, installer, dirs, info.name, app, info.install_dir,
                            &staged);
}

}  // namespace

namespace {

std::optional<std::string> read_records(const fs::path& path) {
  if (!is_regular_or_absent(path)) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The roles an earlier run recorded: their folders are not another component's to take.
std::vector<std::string> recorded_roles(const std::optional<std::string>& records) {
  std::vector<std::string> roles;
  if (records) {
    const auto parsed = nlohmann::json::parse(*records, nullptr, false);
    if (parsed.is_object()) {
      for (const auto& [role, _] : parsed.items()) {
        roles.push_back(role);
      }
    }
  }
  return roles;
}

// The downloads of a run are the installer's own files in the cache: they go once installed.
void remove_archives(std::span<const LocalComponent> support, const fs::path& archive,
                     const RunDirs& dirs) {
  for (const auto& component : support) {
    if (component.path && remove_owned(*component.path, dirs.cache)) {
      KLOG_DEBUG(kTarget, "Removed zip file");
    }
  }
  if (remove_owned(archive, dirs.cache)) {
    KLOG_DEBUG(kTarget, "Removed installer file");
  }
}

}  // namespace

Result<void> install_downloaded(const InstallTools& tools, std::span<const LocalComponent> support,
                                const LocalComponent* installer, const RunDirs& dirs,
                                const std::string& name, AppHandle& app,
                                const std::optional<fs::path>& install_dir, EarlyStaging* early) {
  if (installer == nullptr || !installer->path) {
    KLOG_ERROR(kTarget, "Failed to run installer");
    return fail("Failed to run installer", ErrorKind::archive, "the feed lists no application");
  }
  const fs::path records_path = dirs.data / "componments.json";
  const std::optional<std::string> old_records = read_records(records_path);
  auto components =
      stage_components(tools.archive, support, dirs.components, app, recorded_roles(old_records),
                       early != nullptr ? &early->components : nullptr);
  if (!components) {
    return std::unexpected(components.error());
  }
  std::string new_records;
  try {
    new_records = component_records_text(components->records);
  } catch (const std::exception& e) {
    return fail("the component record cannot be written", ErrorKind::internal, e.what());
  }

  emit_state(app, InstallState::Installing, std::string(kInstallerRole));
  const fs::path archive = fs::path(*installer->path);
  auto staged = early != nullptr && early->application
                    ? std::move(*early->application)
                    : stage_application(tools.archive, archive, name, installer->md5, install_dir);
  if (!staged) {
    KLOG_ERROR(kTarget, "Failed to run installer");
    return std::unexpected(staged.error());
  }
  if (auto quiet = check_not_running(staged->candidates, name); !quiet) {
    return quiet;
  }

  CommitPlan plan;
  plan.swaps = components->swaps;
  plan.swaps.push_back(staged->swap);
  for (const auto& folder : components->folders) {
    plan.staging.push_back(folder.path());
  }
  plan.staging.push_back(staged->folder.path());
  plan.records = records_path;
  plan.new_records = std::move(new_records);
  plan.old_records = old_records;
  components->release();
  staged->folder.release();
  if (auto committed = commit_plan(dirs.data / kJournalFile, plan); !committed) {
    KLOG_ERROR(kTarget, "Failed to run installer");
    return committed;
  }
  KLOG_INFO(kTarget, "write components.json");
  remove_other_copies(tools.privileged, *staged);
  KLOG_INFO(kTarget, "installer completed");
  remove_archives(support, archive, dirs);
  return {};
}

Result<void> run_install(const AppInfo& info, AppHandle& app, const Settings& settings,
                         const InstallTools& tools) {
  auto lock = lock_product(info.name);
  if (!lock) {
    KLOG_ERROR(kTarget, "{}: {}", lock.error().text(), lock.error().detail);
    return std::unexpected(lock.error());
  }
  auto dirs = make_run_dirs(info);
  if (!dirs) {
    return std::unexpected(dirs.error());
  }
  // A run killed during its commit is finished (or undone) before anything else looks at the
  // installed files.
  if (auto recovered = recover_commit(dirs->data / kJournalFile); !recovered) {
    KLOG_ERROR(kTarget, "{}: {}", recovered.error().text(), recovered.error().detail);
    return recovered;
  }
  // What a killed run left outside its journal goes now; a folder another live installer holds
  // (its owner lock) stays.
  remove_stale_staging(dirs->components, kComponentStagingPrefix);
  if (auto usable = check_install_folder(info.install_dir, info.name, *dirs); !usable) {
    return usable;
  }
  emit_state(app, InstallState::Parsing);
  auto feed = obtain_feed(info, settings);
  if (!feed) {
    return std::unexpected(feed.error());
  }
  KLOG_INFO(kTarget, "get config finish, version: {}", feed->config.version);
  emit_state(app, InstallState::Downloading, std::nullopt, 0.0, 0);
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
  EarlyStaging early;
  auto results = download_all(feed->config, feed->fallback, download_dir(info, *dirs), *dirs, info,
                              early, sender, settings, tools.archive);
  // With the run's own sender gone, the collector sends what is queued and ends: every
  // "Downloading" event is out before the first "Installing" one.
  { auto gone = std::move(sender); }
  if (auto joined = collector.join(); !joined) {
    KLOG_WARN(kTarget, "the progress of the downloads stopped early: {}", joined.error().text());
  }
  return install_results(std::move(results), early, *dirs, info, app, tools);
}

}  // namespace kestrel
