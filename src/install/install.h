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

#include "core/error.h"
#include "core/run.h"
#include "core/settings.h"
#include "install/app_info.h"
#include "install/archive.h"
#include "system/process.h"

namespace kestrel {

class AppHandle;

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
// has been emitted. The run is online when the feed address begins with "http" (case-sensitive;
// is_online_address), else it reads a feed file. The error's text is what the page shows:
// "Failed to parse yml", "Download failed", "Unknown file format.", "exec 7z error, error code
// Some(2)", a directory error, "Another installation is running" (kind busy), ... A home, data
// or installation folder whose path is not UTF-8 (the records and the journal hold paths as text)
// is refused first, before the lock, the folders or the feed: "The name of the {home folder |
// data folder | installation folder} cannot be recorded" (kind permission).
// Synchronous: call it on a task of its own. `run` is this run's own (core/run.h): its clock
// times the feed and every download, its downloads report to the progress collector through it,
// and its cancel ends them; without one, the run makes its own that nobody cancels or watches.
Result<void> run_install(const AppInfo& info, AppHandle& app, const Settings& settings,
                         const InstallTools& tools, RunContext& run);

// How a run that ended well ended.
struct RunSummary {
  // The feed named exactly what is installed (install/installed_release.h) and nothing was
  // downloaded or changed; AppInfo::reinstall runs in full instead.
  bool already_installed = false;
  std::string release;  // the feed's version
};

// run_install, telling how it ended. After a commit the release is recorded for the next run.
Result<RunSummary> install_release(const AppInfo& info, AppHandle& app, const Settings& settings,
                                   const InstallTools& tools, RunContext& run);
Result<void> run_install(const AppInfo& info, AppHandle& app, const Settings& settings,
                         const InstallTools& tools);

}  // namespace kestrel
