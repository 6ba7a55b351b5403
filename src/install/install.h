// One installation run, from the feed to the installed application: reads the feed, downloads
// every component at once with combined progress, unpacks the support components and records
// them, removes an older copy of the application and unpacks the application archive into
// "{home}/Applications/". Emits "install_state_changed" through the AppHandle; log target
// "kestrel". The install command (the app) reports failures and emits "install_finished".
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/channel.h"
#include "core/error.h"
#include "core/settings.h"
#include "install/app_info.h"

namespace kestrel {

class AppHandle;

// Runs the whole installation and returns once it has ended and every progress event of the run
// has been emitted. The error's text is what the page shows: "Failed to parse yml", "Download
// failed", "Unknown file format.", "exec 7z error, error code Some(2)", a directory error, ...
// Synchronous: call it on a task of its own.
Result<void> run_install(const AppInfo& info, AppHandle& app, const Settings& settings);

// An online run: at least four bytes, beginning with "http" (case-sensitive).
bool is_online_feed_url(std::string_view feed_url);

// The progress collector of a run: for every (key, bytes) message, replaces the key's count and
// emits "Downloading" with min(sum, total) / total x 100 (null for a total of 0) and total_bytes
// = total. Returns when every sender is gone.
void collect_progress(Receiver<std::pair<std::string, std::uint64_t>> messages, AppHandle& app,
                      std::uint64_t total);

// Removes "/Applications/{name}.app", then "{home}/Applications/{name}.app", logging
// "try remove exist app {candidate}" for each. Never fails; see remove_existing_apps.
void remove_old_app(const std::string& name);
// The removal itself for a list of candidates: a candidate that does not exist is skipped; one
// that a plain recursive removal cannot delete gets one administrator prompt
// ("rm" "-rf" candidate) when needs_admin_removal(candidate). Errors are ignored.
void remove_existing_apps(std::span<const std::string> candidates);
// Longer than 12 bytes and beginning with "/Applications".
bool needs_admin_removal(std::string_view candidate);

// Unpacks the application archive into "{home}/Applications/" with the archive tool, logging
// "run installer: [...]" and "command exit status ...". Fails with "exec 7z error" (no tool, or
// it cannot start), "exec 7z error, error code Some(n)" (non-zero exit; "7z output: ..." is
// logged), or the unsafe-link error. Ending through a signal counts as success.
Result<void> run_installer(const std::filesystem::path& archive);

}  // namespace kestrel
