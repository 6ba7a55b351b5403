// One installation run, from the feed to the installed application: reads the feed, downloads
// every component at once with combined progress, unpacks the support components and records
// them, removes an older copy of the application and unpacks the application archive into
// the chosen folder (AppInfo::install_dir, else "{home}/Applications/") through a staging folder
// in it, so a failed run leaves the installed copy as it was. One run at a time per product (an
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
#include "core/settings.h"
#include "download/component.h"
#include "install/app_info.h"

namespace kestrel {

class AppHandle;

// Runs the whole installation and returns once it has ended and every progress event of the run
// has been emitted. The error's text is what the page shows: "Failed to parse yml", "Download
// failed", "Unknown file format.", "exec 7z error, error code Some(2)", a directory error,
// "Another installation is running" (kind busy), ...
// Synchronous: call it on a task of its own.
Result<void> run_install(const AppInfo& info, AppHandle& app, const Settings& settings);

// The folders of a run: the product data directory, the component directory in it and the
// download cache in that.
struct RunDirs {
  std::filesystem::path data;
  std::filesystem::path components;
  std::filesystem::path cache;
};

// Everything after the downloads: the support components (install_components; on failure the
// record gets the ones already replaced), "componments.json", the "Installing" event of the
// application and install_application (into `install_dir`, see there); the archive is deleted
// after success. Fails with "Failed to run installer" when there is no application archive.
Result<void> install_downloaded(std::span<const LocalComponent> support,
                                const LocalComponent* installer, const RunDirs& dirs,
                                const std::string& name, AppHandle& app,
                                const std::optional<std::filesystem::path>& install_dir = {});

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
void remove_old_app(const std::string& name);
// The removal itself for a list of candidates: a candidate that does not exist is skipped; one
// that a plain recursive removal cannot delete gets one administrator prompt
// ("rm" "-rf" candidate) when needs_admin_removal(candidate). Errors are ignored.
void remove_existing_apps(std::span<const std::string> candidates);
// Longer than 12 bytes and beginning with "/Applications".
bool needs_admin_removal(std::string_view candidate);

// Staging folders of install_application in the folder that receives the bundle.
inline constexpr std::string_view kAppStagingPrefix = ".kestrel-staging-";

// Unpacks the application archive into `dest` (a folder path ending in "/") with the archive
// tool, logging "run installer: [...]" and "command exit status ...". Fails (kind archive) with
// "exec 7z error" (no tool, or it cannot start), "exec 7z error, error code Some(n)" (non-zero
// exit; "7z output: ..." is logged), "exec 7z error, ended by signal n" (a partial unpack), or
// the unsafe-link error.
Result<void> run_installer(const std::filesystem::path& archive, const std::string& dest);

// Installs the application into `dest` = `install_dir` (absolute; created when missing) or,
// without one, "{home}/Applications", so that an older copy goes only once the new one is known
// good: a chosen folder that cannot take a new entry fails first (kind permission), before
// anything is touched; then removes stale staging folders in `dest`, checks the archive against
// `expected_checksum` again (kind checksum; not checked when empty), checks the free space for
// its unpacked size (kind disk_full), unpacks it into "{dest}/.kestrel-staging-XXXXXX/"
// (run_installer), requires exactly "{name}.app" with a real Contents/Info.plist and no escaping
// link there (kind archive), fails with kind app_running when a process runs from any
// old_app_candidates(name, install_dir), replaces "{dest}/{name}.app" by rename (the old copy
// moved aside first and put back if the move fails) and only then removes the other candidates
// (administrator prompt included for "/Applications"). On any failure the staging folder is
// removed and every older copy is untouched; success means "{dest}/{name}.app" is in place.
Result<void> install_application(const std::filesystem::path& archive, const std::string& name,
                                 const std::string& expected_checksum,
                                 const std::optional<std::filesystem::path>& install_dir = {});

}  // namespace kestrel
