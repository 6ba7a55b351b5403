// The steps inside a run (install/install.h) that are worth driving on their own: the run's
// folders, what each download hands over, everything after the downloads, and the progress
// collector. Only the run and its tests use them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "core/run.h"
#include "core/settings.h"
#include "download/component.h"
#include "feed/config.h"
#include "install/app_info.h"
#include "install/application.h"
#include "install/components.h"
#include "install/install.h"

namespace kestrel {

class AppHandle;

// The folders of a run: the product data directory, the component directory in it and the
// download cache in that.
struct RunDirs {
  std::filesystem::path data;
  std::filesystem::path components;
  std::filesystem::path cache;
};

// One entry of the feed after its download, kept at its feed index: the component obtained (or
// why not) and what its download's worker staged of it at once, while other downloads went on.
// Anything not staged there is staged after the downloads.
struct FeedDownload {
  Result<LocalComponent> component;
  std::optional<EarlyUnpack> unpacked;                   // a support component
  std::optional<Result<StagedApplication>> application;  // the application
};

// What every download of a run shares.
struct DownloadRun {
  const Config& config;
  const std::string& fallback;
  const std::filesystem::path& into;
  const RunDirs& dirs;
  const AppInfo& info;
  const Settings& settings;
  const ArchiveTool& tool;
  const RunContext& context;
};

// An entry of the feed from its chunked form, when the feed gives one: unpacked (into staging)
// while it downloads, the chunks already on disk taken from seeds (install/chunked_seeds.h: the
// installed copy, the administrator's cache folder, the bundles the product names). Nothing when
// the form cannot be used (no index or stream on the server) and the whole archive should serve
// instead.
std::optional<FeedDownload> stream_entry(const Component& component, bool application,
                                         const DownloadRun& run, const RunContext& context);

// Everything after the downloads, for `downloads` in feed order (each as download_componment
// returned it, so verified): fails with "Download failed" (the cause's kind and detail kept) for
// the first component not obtained, and with "Failed to run installer" when no component has the
// role "installer". Stages the support components (every role but "installer", in feed order;
// stage_components), emits the "Installing" event of the application, stages the first
// "installer" (stage_application into `install_dir`, unless its download staged it), checks that
// it is not running, then commits the swaps and "componments.json" with the journal in
// `dirs.data`, removes the other old copies and deletes the archives from the cache. Nothing
// installed changes on failure. Every "Installing" event carries `connections`
// (RunContext::connections_summary) when it is not empty.
Result<void> install_downloaded(const InstallTools& tools, std::vector<FeedDownload> downloads,
                                const RunDirs& dirs, const std::string& name, AppHandle& app,
                                const std::optional<std::filesystem::path>& install_dir = {},
                                std::string_view connections = {});

// The progress collector of a run: for every (key, bytes) message, replaces the key's count and
// emits "Downloading" with min(sum, total) / total x 100 (null for a total of 0) and total_bytes
// = total, at most once per `interval`; the latest count is always emitted, at the latest one
// interval after it arrived. Returns when every sender is gone and the last count is out. With
// `run`, each event also carries resumed_bytes: what the run's downloads found on disk
// (RunContext::resumed_bytes, capped at the total).
void collect_progress(Receiver<std::pair<std::string, std::uint64_t>> messages, AppHandle& app,
                      std::uint64_t total,
                      std::chrono::milliseconds interval = std::chrono::milliseconds(50),
                      const RunContext* run = nullptr);

}  // namespace kestrel
