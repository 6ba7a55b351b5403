// The application's side of a run: its archive staged into the folder that receives the bundle,
// the check that no copy of it is running, and the older copies removed once the new one is in
// place. The swap itself goes into the run's commit (install/journal.h). Log target "kestrel".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "install/archive.h"
#include "install/journal.h"
#include "system/process.h"

namespace kestrel {

// The application archive as the download handed it over. Every archive download_componment
// returns was checked against the feed's checksum (or the fallback feed's; not at all when the
// feed gives none) on the worker that stages it next, so staging does not read it a second time:
// nothing else writes to the run's cache in between. Only the run makes one from a download.
struct VerifiedArchive {
  std::filesystem::path path;
};

// The staged application: its staging folder, the swap that puts it in place, the bundle's
// path and the places of older copies (old_app_candidates).
struct StagedApplication {
  StagingDir folder;
  Swap swap;
  std::filesystem::path bundle;
  std::vector<std::string> candidates;
};

// The application up to the commit, nothing installed touched: the receiving folder (the chosen
// `install_dir`, absolute, created when missing, else "{home}/Applications"; a chosen folder that
// cannot take a new entry fails with kind permission before anything else), the stale staging
// sweep there, the room for the unpacked archive (kind disk_full), the unpacking into
// "{dest}/.kestrel-staging-XXXXXX/unpacked/" (run_installer) and the bundle's checks
// ("{name}.app" at the top, a folder with Contents/Info.plist and no link leading out of it).
// Only the bundle is installed: other top-level entries (a README, a LICENSE, "__MACOSX") are
// left out, and logged unless they are the Mac's metadata.
// On failure the staging folder is removed.
Result<StagedApplication> stage_application(
    const ArchiveTool& tool, const VerifiedArchive& archive, const std::string& name,
    const std::optional<std::filesystem::path>& install_dir = {});

// The same for an application that is unpacked by `unpack` (into the empty "unpacked" folder of
// the staging folder) rather than from an archive on disk: the chunked form, unpacked while it
// downloads. `unpacked_size` is what the room check asks the disk for.
Result<StagedApplication> stage_application_with(
    const std::function<Result<void>(const std::filesystem::path& into)>& unpack,
    std::uint64_t unpacked_size, const std::string& name,
    const std::optional<std::filesystem::path>& install_dir = {});

// Fails with kind app_running ("{name} is running. Please quit it and press Retry.") when a
// process runs from one of `candidates`.
Result<void> check_not_running(std::span<const std::string> candidates, const std::string& name);

// After the commit: every candidate of `staged` that is not the new bundle is removed
// (remove_existing_apps), after logging "try remove exist app {bundle}".
void remove_other_copies(ProcessRunner& privileged, const StagedApplication& staged);

// The places an older copy of the application may be: "/Applications/{name}.app",
// "{home}/Applications/{name}.app", then "{install_dir}/{name}.app" when a folder was chosen;
// normalised, each place once.
std::vector<std::string> old_app_candidates(
    const std::string& name, const std::optional<std::filesystem::path>& install_dir = {});

// The removal itself for a list of candidates, logging "try remove exist app {candidate}" for
// each: a candidate that does not exist is skipped; one that remove_owned (inside its own parent
// folder) cannot delete gets one administrator prompt ("rm" "-rf" candidate, run by
// `privileged`) when needs_admin_removal(candidate). A copy that stays is logged and does not
// fail the run: the new one is in place already.
void remove_existing_apps(ProcessRunner& privileged, std::span<const std::string> candidates);
// Longer than 12 bytes and beginning with "/Applications".
bool needs_admin_removal(std::string_view candidate);

// Unpacks the application archive into `dest` (a folder path ending in "/") with the archive
// tool, logging "run installer: [...]" and "command exit status ...". Fails (kind archive) with
// "exec 7z error" (no tool, or it cannot start), "exec 7z error, error code Some(n)" (non-zero
// exit; "7z output: ..." is logged), "exec 7z error, ended by signal n" (a partial unpack), or
// the unsafe-link error.
Result<void> run_installer(const ArchiveTool& tool, const std::filesystem::path& archive,
                           const std::string& dest);

}  // namespace kestrel
