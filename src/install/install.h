// One installation run, from the feed to the installed application, as one transaction: reads
// the feed, downloads and verifies every component at once with combined progress, unpacks the
// support components and the application into staging folders on their destination file systems
// (the component directory; the chosen folder, AppInfo::install_dir, else "{home}/Applications/"),
// and only then commits every swap and the record through the journal (install/journal.h). A
// failure before the commit leaves every installed file and record as it was; a killed run is
// finished or undone by the next one before anything else. One run at a time per product (an
// flock in the product data directory). Emits "install_state_changed" through the AppHandle; log
// target "kestrel". The install command (the app) reports failures and emits "install_finished".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "core/run.h"
#include "core/settings.h"
#include "download/component.h"
#include "install/app_info.h"
#include "install/archive.h"
#include "install/components.h"
#include "install/journal.h"
#include "system/process.h"

namespace kestrel {

class AppHandle;
struct EarlyStaging;

// What a run starts besides its downloads: the archive tool, and the runner of the administrator
// prompt that removes an old copy the user cannot delete. The app builds them once
// (default_install_tools) and passes them down; tests hand in stand-ins.
struct InstallTools {
  ArchiveTool archive;
  ProcessRunner& privileged;
};

// default_archive_tool() and system_process_runner().
InstallTools default_install_tools();

// Runs the whole installation and returns once it has ended and every progress event of the run
// has been emitted. The error's text is what the page shows: "Failed to parse yml", "Download
// failed", "Unknown file format.", "exec 7z error, error code Some(2)", a directory error,
// "Another installation is running" (kind busy), ...
// Synchronous: call it on a task of its own. `run` is this run's own (core/run.h): its clock
// times the feed and every download, its downloads report to the progress collector through it,
// and its cancel ends them; without one, the run makes its own that nobody cancels or watches.
Result<void> run_install(const AppInfo& info, AppHandle& app, const Settings& settings,
                         const InstallTools& tools, RunContext& run);
Result<void> run_install(const AppInfo& info, AppHandle& app, const Settings& settings,
                         const InstallTools& tools);

// The folders of a run: the product data directory, the component directory in it and the
// download cache in that.
struct RunDirs {
  std::filesystem::path data;
  std::filesystem::path components;
  std::filesystem::path cache;
};

// Everything after the downloads: fails with "Failed to run installer" when there is no
// application archive; stages the support components (stage_components), emits the "Installing"
// event of the application, stages it (stage_application, into `install_dir`; what `early`
// holds is taken instead of staging again), checks that it
// is not running, then commits the swaps and "componments.json" with the journal in `dirs.data`,
// removes the other old copies and deletes the archives. Nothing installed changes on failure.
Result<void> install_downloaded(const InstallTools& tools, std::span<const LocalComponent> support,
                                const LocalComponent* installer, const RunDirs& dirs,
                                const std::string& name, AppHandle& app,
                                const std::optional<std::filesystem::path>& install_dir = {},
                                EarlyStaging* early = nullptr);

// An online run: at least four bytes, beginning with "http" (case-sensitive).
bool is_online_feed_url(std::string_view feed_url);

// The progress collector of a run: for every (key, bytes) message, replaces the key's count and
// emits "Downloading" with min(sum, total) / total x 100 (null for a total of 0) and total_bytes
// = total, at most once per `interval`; the latest count is always emitted, at the latest one
// interval after it arrived. Returns when every sender is gone and the last count is out.
void collect_progress(Receiver<std::pair<std::string, std::uint64_t>> messages, AppHandle& app,
                      std::uint64_t total,
                      std::chrono::milliseconds interval = std::chrono::milliseconds(50));

// The places an older copy of the application may be: "/Applications/{name}.app",
// "{home}/Applications/{name}.app", then "{install_dir}/{name}.app" when a folder was chosen;
// normalised, each place once.
std::vector<std::string> old_app_candidates(
    const std::string& name, const std::optional<std::filesystem::path>& install_dir = {});

// Removes every old_app_candidates(name), logging "try remove exist app {candidate}" for each.
// Never fails; see remove_existing_apps.
void remove_old_app(ProcessRunner& privileged, const std::string& name);
// The removal itself for a list of candidates: a candidate that does not exist is skipped; one
// that remove_owned (inside its own parent folder) cannot delete gets one administrator prompt
// ("rm" "-rf" candidate, run by `privileged`) when needs_admin_removal(candidate). A copy that
// stays is logged and does not fail the run: the new one is in place already.
void remove_existing_apps(ProcessRunner& privileged, std::span<const std::string> candidates);
// Longer than 12 bytes and beginning with "/Applications".
bool needs_admin_removal(std::string_view candidate);

// Staging folders of install_application in the folder that receives the bundle.
inline constexpr std::string_view kAppStagingPrefix = ".kestrel-staging-";

// The staged application: its staging folder, the swap that puts it in place, the bundle's
// path and the places of older copies (old_app_candidates).
struct StagedApplication {
  StagingDir folder;
  Swap swap;
  std::filesystem::path bundle;
  std::vector<std::string> candidates;
};

// What a run staged while other downloads went on: the support components (index by index with
// the support list) and the application. Anything not there is staged after the downloads.
struct EarlyStaging {
  std::vector<std::optional<EarlyUnpack>> components;
  std::optional<Result<StagedApplication>> application;
};

// install_application up to the commit: the chosen folder's checks, the stale staging sweep, the
// checksum, the room, the unpacking into "{dest}/.kestrel-staging-XXXXXX/unpacked/" and the
// bundle's checks ("{name}.app" beside at most "__MACOSX", ".DS_Store" and "._*" entries, which
// are ignored). Nothing installed is touched.
Result<StagedApplication> stage_application(
    const ArchiveTool& tool, const std::filesystem::path& archive, const std::string& name,
    const std::string& expected_checksum,
    const std::optional<std::filesystem::path>& install_dir = {});

// Fails with kind app_running ("{name} is running. Please quit it and press Retry.") when a
// process runs from one of `candidates`.
Result<void> check_not_running(std::span<const std::string> candidates, const std::string& name);

// After the commit: every candidate of `staged` that is not the new bundle is removed
// (remove_existing_apps), after logging "try remove exist app {bundle}".
void remove_other_copies(ProcessRunner& privileged, const StagedApplication& staged);

// Unpacks the application archive into `dest` (a folder path ending in "/") with the archive
// tool, logging "run installer: [...]" and "command exit status ...". Fails (kind archive) with
// "exec 7z error" (no tool, or it cannot start), "exec 7z error, error code Some(n)" (non-zero
// exit; "7z output: ..." is logged), "exec 7z error, ended by signal n" (a partial unpack), or
// the unsafe-link error.
Result<void> run_installer(const ArchiveTool& tool, const std::filesystem::path& archive,
                           const std::string& dest);

// Installs the application into `dest` = `install_dir` (absolute; created when missing) or,
// without one, "{home}/Applications", so that an older copy goes only once the new one is known
// good: a chosen folder that cannot take a new entry fails first (kind permission), before
// anything is touched; then removes stale staging folders in `dest`, checks the archive against
// `expected_checksum` again (kind checksum; not checked when empty), checks the free space for
// its unpacked size (kind disk_full), unpacks it into a staging folder (stage_application),
// fails with kind app_running when a process runs from any old_app_candidates(name,
// install_dir), replaces "{dest}/{name}.app" in a commit of its own (journal in the product data
// folder of `name`) and only then removes the other candidates (administrator prompt included
// for "/Applications"). On any failure the staging folder is removed and every older copy is
// untouched; success means "{dest}/{name}.app" is in place.
Result<void> install_application(const InstallTools& tools, const std::filesystem::path& archive,
                                 const std::string& name, const std::string& expected_checksum,
                                 const std::optional<std::filesystem::path>& install_dir = {});

}  // namespace kestrel
