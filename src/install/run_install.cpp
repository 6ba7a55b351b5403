// The run itself (install/install.h): the feed, the downloads on a fixed pool of workers with
// each archive staged on its own worker once verified, the progress collector, then the
// staging that is left, the commit and the clean-up (install/run_steps.h).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/run.h"
#include "core/settings.h"
#include "core/task.h"
#include "core/utf8.h"
#include "download/component.h"
#include "download/file_download.h"
#include "download/progress.h"
#include "feed/config.h"
#include "feed/retrieval.h"
#include "feed/rollback.h"
#include "install/application.h"
#include "install/chunked.h"
#include "install/components.h"
#include "install/events.h"
#include "install/install.h"
#include "install/installed_release.h"
#include "install/journal.h"
#include "install/run_steps.h"
#include "net/http_client.h"
#include "net/url.h"
#include "system/disk.h"
#include "system/owned_files.h"
#include "system/paths.h"
#include "system/privileged.h"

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
  KESTREL_TRY(check_not_older(version, *data, settings.allow_downgrade));
  remember_signed_version(version, *data);
  return {};
}

Result<Feed> obtain_feed(const AppInfo& info, const Settings& settings, const RunContext& run) {
  Result<Config> config;
  std::string fallback;
  if (is_online_address(info.feed_url)) {
    fallback = fallback_feed_url(settings.feed_host, info.business, info.product, info.brand);
    const auto client = KESTREL_TRY(create_http_client(settings));
    config = parse_yml(*client, info.feed_url, fallback, settings, run);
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
  const fs::path data = KESTREL_TRY(make_dir_exist(KESTREL_TRY(get_appdata_dir(name))));
  return lock_exclusively(data / ".install.lock");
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
    KESTREL_TRY(remove_owned(cache, components));
  }
  KESTREL_TRY(make_dir_exist(cache));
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
  const fs::path data = KESTREL_TRY(make_dir_exist(KESTREL_TRY(get_appdata_dir(info.name))));
  const fs::path components = KESTREL_TRY(make_dir_exist(data / info.app_id));
  return RunDirs{data, components, KESTREL_TRY(make_cache_dir(components))};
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
  if (is_online_address(info.feed_url)) {
    return dirs.cache;
  }
  fs::path offline = dirs.cache / ".offline";
  // A folder that cannot be made fails each copy into it with the reason, in feed order.
  (void)make_dir_exist(offline);
  return offline;
}

// The run installs the first application listed; only that one is staged.
std::size_t application_index(const std::vector<Component>& components) {
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (components[i].role == kInstallerRole) {
      return i;
    }
  }
  return components.size();
}

// One entry of the feed: its download and, the moment it is verified, its staging on this same
// worker, so that the unpacking of one overlaps the download of the next. The check stands right
// before the unpacking, with no writer of the file in between: it is not read a second time.
FeedDownload download_one(const Component& component, bool application, const DownloadRun& run,
                          const RunContext& context) {
  if (component.chunked && is_online_address(component.url)) {
    if (auto streamed = stream_entry(component, application, run, context)) {
      return std::move(*streamed);
    }
  }
  FeedDownload out{download_componment(component, run.into, run.fallback, context, run.settings),
                   std::nullopt, std::nullopt};
  if (!out.component) {
    return out;
  }
  const LocalComponent& got = *out.component;
  if (application) {
    out.application = stage_application(run.tool, VerifiedArchive{fs::path(*got.path)},
                                        run.info.name, run.info.install_dir);
  } else if (got.role != kInstallerRole) {
    out.unpacked = unpack_component(run.tool, got, run.dirs.components);
  }
  return out;
}

// Downloads every component of the feed on a fixed number of workers (Settings::
// download_concurrency), so a long feed costs a queue, not a thread per component. The results
// come back in feed order, each in the slot of its feed index (which has one writer).
Result<std::vector<FeedDownload>> download_all(const DownloadRun& run, const RunContext& context) {
  const auto& components = run.config.componments;
  std::vector<std::optional<FeedDownload>> slots(components.size());
  const std::size_t app_index = application_index(components);
  std::atomic<std::size_t> next{0};
  const std::size_t workers = std::min<std::size_t>(
      std::max<std::size_t>(run.settings.download_concurrency, 1), components.size());
  std::vector<Task<void>> pool;
  pool.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    pool.push_back(spawn(
        [&components, &slots, &next, &run, app_index](const RunContext& context) {
          for (std::size_t i = next++; i < components.size(); i = next++) {
            slots[i] = download_one(components[i], i == app_index, run, context);
          }
        },
        std::cref(context)));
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
  std::vector<FeedDownload> results;
  results.reserve(slots.size());
  for (auto& slot : slots) {
    if (!slot) {
      return fail("a component download did not finish");
    }
    results.push_back(std::move(*slot));
  }
  return results;
}

}  // namespace

InstallTools default_install_tools() {
  return InstallTools{default_archive_tool(), system_process_runner()};
}

void collect_progress(Receiver<std::pair<std::string, std::uint64_t>> messages, AppHandle& app,
                      std::uint64_t total, std::chrono::milliseconds interval,
                      const RunContext* run) {
  using Clock = std::chrono::steady_clock;
  using Wait = Receiver<std::pair<std::string, std::uint64_t>>::Wait;
  std::map<std::string, std::uint64_t> table;
  bool pending = false;  // the table changed since the last event
  Clock::time_point last_emit{};
  auto emit_now = [&] {
    std::uint64_t received = 0;
    for (const auto& [key, bytes] : table) {
      // Saturates: the sum is capped at the total anyway.
      received = bytes > UINT64_MAX - received ? UINT64_MAX : received + bytes;
    }
    InstallStatePayload payload{InstallState::Downloading, std::nullopt,
                                percentage(received, total), total};
    if (run != nullptr) {
      // Counted before their progress was sent, so never more than `received` holds.
      payload.resumed_bytes = std::min({run->resumed_bytes(), received, total});
    }
    emit_state(app, payload);
    last_emit = Clock::now();
    pending = false;
  };
  for (;;) {
    std::optional<std::pair<std::string, std::uint64_t>> message;
    // Parts report far more often than a person can read; the page gets one event per interval,
    // and the latest count always reaches it, even when the parts then fall silent.
    const Wait got = pending ? messages.receive_until(last_emit + interval, message)
                             : ((message = messages.receive()) ? Wait::message : Wait::closed);
    if (got == Wait::closed) {
      break;
    }
    if (got == Wait::message) {
      table[message->first] = message->second;
      pending = true;
      if (Clock::now() - last_emit < interval) {
        continue;
      }
    }
    emit_now();
  }
  if (pending) {
    emit_now();
  }
}

namespace {

// The feed's declared sizes added up; saturates, so that two huge declared sizes do not wrap
// around to a small total.
std::uint64_t total_size(const std::vector<Component>& components) {
  std::uint64_t total = 0;
  for (const auto& component : components) {
    total = component.size > UINT64_MAX - total ? UINT64_MAX : total + component.size;
  }
  return total;
}

// The downloads with the progress collector beside them. With the run's own sender gone, the
// collector sends what is queued and ends: every "Downloading" event is out before the first
// "Installing" one.
Result<std::vector<FeedDownload>> download_with_progress(const DownloadRun& run,
                                                         RunContext& context, AppHandle& app,
                                                         std::uint64_t total) {
  auto [sender, receiver] = make_channel<ProgressMessage>(100);
  Task<void> collector = spawn(
      [&app, total, &context](Receiver<ProgressMessage> messages) {
        collect_progress(std::move(messages), app, total, std::chrono::milliseconds(50), &context);
      },
      std::move(receiver));
  context.report_progress_to(std::move(sender));
  auto results = download_all(run, context);
  context.report_progress_to(std::nullopt);
  if (auto joined = collector.join(); !joined) {
    KLOG_WARN(kTarget, "the progress of the downloads stopped early: {}", joined.error().text());
  }
  return results;
}

// What the run's journal may name: its own folders, and every place a bundle of this product
// may have been staged beside (a killed run may have had another folder chosen).
JournalScope journal_scope(const AppInfo& info, const RunDirs& dirs) {
  JournalScope scope{dirs.data, dirs.components, {}, info.name + ".app"};
  for (const auto& candidate : old_app_candidates(info.name, info.install_dir)) {
    scope.app_folders.push_back(fs::path(candidate).parent_path());
  }
  return scope;
}

// The run's folders, a killed run's commit finished and its leftovers swept, the chosen folder
// checked: everything before the feed.
Result<RunDirs> prepare_run(const AppInfo& info) {
  const RunDirs dirs = KESTREL_TRY(make_run_dirs(info));
  // A run killed during its commit is finished (or undone) before anything else looks at the
  // installed files.
  if (auto recovered = recover_commit(dirs.data / kJournalFile, journal_scope(info, dirs));
      !recovered) {
    KLOG_ERROR(kTarget, "{}: {}", recovered.error().text(), recovered.error().detail);
    return std::unexpected(recovered.error());
  }
  // What a killed run left outside its journal goes now; a folder another live installer holds
  // (its owner lock) stays.
  remove_stale_staging(dirs.components, kStagingPrefix);
  KESTREL_TRY(check_install_folder(info.install_dir, info.name, dirs));
  return dirs;
}

// The records and the journal name the run's folders as UTF-8 text: a folder whose name is not
// would fail the commit after every download and unpacking, on every run. Refused first, before
// anything is made or fetched.
Result<void> check_recordable_folders(const AppInfo& info) {
  struct Place {
    const char* what;
    fs::path path;
    const char* remedy;
  };
  const fs::path home = get_home_path();
  std::vector<Place> places{{"home folder", home, "rename it, or set HOME to another folder,"}};
  if (auto data = get_appdata_dir(info.name)) {
    places.push_back({"data folder", *data,
                      "rename it, or set XDG_DATA_HOME to a folder whose name is valid text,"});
  }
  if (info.install_dir) {
    places.push_back({"installation folder", *info.install_dir, "choose another folder"});
  }
  for (const auto& [what, path, remedy] : places) {
    if (!is_valid_utf8(path.string())) {
      KLOG_ERROR(kTarget, "the {} {} has a name that is not valid UTF-8", what,
                 utf8_lossy(path.string()));
      return fail(Error(fmt::format("The name of the {} cannot be recorded", what),
                        ErrorKind::permission,
                        fmt::format("{} is not valid UTF-8 text, which the installation's records "
                                    "need: {} and try again",
                                    utf8_lossy(path.string()), remedy)));
    }
  }
  return {};
}

// Where this run's "{name}.app" goes, as stage_application places it.
fs::path installed_bundle(const AppInfo& info) {
  const fs::path home = get_home_path();
  const fs::path folder =
      info.install_dir.value_or(home.empty() ? fs::path("/Applications") : home / "Applications");
  return folder / (info.name + ".app");
}

// Best effort: without the record the next run installs again, which is never wrong.
void record_release(const Config& config, const fs::path& data, const fs::path& bundle) {
  for (const Component& component : config.componments) {
    if (component.role == kInstallerRole) {
      const LocalComponent app{component.role, component.version, component.md5, bundle.string(),
                               component.size};
      if (auto written = write_installed_release(data, config.version, app); !written) {
        KLOG_WARN(kTarget, "{}: {}", written.error().text(), written.error().detail);
      }
      return;
    }
  }
}

// The application archive's address in the feed, for a user who wants to download it by hand:
// only an http(s) address, without credentials.
std::optional<std::string> application_address(const Config& config) {
  const std::size_t i = application_index(config.componments);
  if (i == config.componments.size()) {
    return std::nullopt;
  }
  const auto url = Url::parse(config.componments[i].url);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) {
    return std::nullopt;
  }
  return redact_userinfo(config.componments[i].url);
}

// Everything after the feed: the downloads, the staging and the commit, and the record of the
// installed release around it.
Result<void> install_from_feed(const AppInfo& info, AppHandle& app, const Settings& settings,
                               const InstallTools& tools, RunContext& context, const RunDirs& dirs,
                               const Feed& feed, const fs::path& bundle) {
  if (context.cancelled()) {
    return fail(RunContext::cancelled_error(""));
  }
  emit_state(app, InstallState::Downloading, std::nullopt, 0.0, 0);
  clean_cache(dirs.cache, feed.config.componments);
  const std::uint64_t total = total_size(feed.config.componments);
  KLOG_DEBUG(kTarget, "total download size: {}", total);
  if (auto room = check_free_space(dirs.cache, total); !room) {
    KLOG_ERROR(kTarget, "{}: {}", room.error().text(), room.error().detail);
    return room;
  }
  const fs::path into = download_dir(info, dirs);
  const DownloadRun run{feed.config, feed.fallback, into,          dirs,
                        info,        settings,      tools.archive, context};
  auto downloads = download_with_progress(run, context, app, total);
  if (!downloads) {
    KLOG_ERROR(kTarget, "Failed to download files: {}", downloads.error().text());
    return std::unexpected(downloads.error());
  }
  KLOG_INFO(kTarget, "Download finished");
  if (context.cancelled()) {
    return fail(RunContext::cancelled_error(""));
  }
  forget_installed_release(dirs.data);
  KESTREL_TRY(install_downloaded(tools, std::move(*downloads), dirs, info.name, app,
                                 info.install_dir, context.connections_summary()));
  record_release(feed.config, dirs.data, bundle);
  return {};
}

}  // namespace

Result<void> run_install(const AppInfo& info, AppHandle& app, const Settings& settings,
                         const InstallTools& tools) {
  RunContext run(run_clock_limits(settings));
  return run_install(info, app, settings, tools, run);
}

Result<void> run_install(const AppInfo& info, AppHandle& app, const Settings& settings,
                         const InstallTools& tools, RunContext& context) {
  KESTREL_TRY(install_release(info, app, settings, tools, context));
  return {};
}

Result<RunSummary> install_release(const AppInfo& info, AppHandle& app, const Settings& settings,
                                   const InstallTools& tools, RunContext& context) {
  KESTREL_TRY(check_recordable_folders(info));
  auto lock = lock_product(info.name);
  if (!lock) {
    KLOG_ERROR(kTarget, "{}: {}", lock.error().text(), lock.error().detail);
    return std::unexpected(lock.error());
  }
  const RunDirs dirs = KESTREL_TRY(prepare_run(info));
  emit_state(app, InstallState::Parsing);
  const Feed feed = KESTREL_TRY(obtain_feed(info, settings, context));
  KLOG_INFO(kTarget, "get config finish, version: {}", feed.config.version);
  const fs::path bundle = installed_bundle(info);
  if (!info.reinstall && release_installed(feed.config, dirs.data, bundle)) {
    KLOG_INFO(kTarget, "already installed: {} {}", feed.config.version, bundle.string());
    // What a killed run left beside the application goes, as a full run's staging would sweep it.
    remove_stale_staging(bundle.parent_path(), kStagingPrefix);
    return RunSummary{true, feed.config.version};
  }
  auto done = install_from_feed(info, app, settings, tools, context, dirs, feed, bundle);
  if (!done) {
    if (!done.error().app_url) {
      done.error().app_url = application_address(feed.config);
    }
    return std::unexpected(done.error());
  }
  return RunSummary{false, feed.config.version};
}

}  // namespace kestrel
