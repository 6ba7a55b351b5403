// The application's side of a run (install/application.h): staging, the running-copy check and
// the removal of older copies. Nothing here downloads, reads the feed or commits.
#include "install/application.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/escape.h"
#include "core/log.h"
#include "install/archive.h"
#include "install/journal.h"
#include "system/disk.h"
#include "system/owned_files.h"
#include "system/paths.h"
#include "system/privileged.h"
#include "system/process.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "kestrel";
}  // namespace

bool needs_admin_removal(std::string_view candidate) {
  return candidate.size() > 12 && candidate.starts_with("/Applications");
}

void remove_existing_apps(ProcessRunner& privileged, std::span<const std::string> candidates) {
  for (const auto& candidate : candidates) {
    KLOG_INFO(kTarget, "try remove exist app {}", candidate);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec))) {
      continue;
    }
    const fs::path place(candidate);
    if (remove_owned(place, place.parent_path())) {
      continue;
    }
    if (!needs_admin_removal(candidate)) {
      continue;
    }
    // The privileged runner keeps every argument one word, so the path goes in as it is.
    if (auto removed = execute_command_with_gui_sudo(privileged, "rm", {"-rf", candidate});
        !removed) {
      KLOG_WARN(kTarget, "the old copy {} stays: {}", candidate, removed.error().text());
    }
  }
}

std::vector<std::string> old_app_candidates(
    const std::string& name, const std::optional<std::filesystem::path>& install_dir) {
  const std::string home = utf8_lossy(get_home_path().string());
  std::vector<std::string> candidates{"/Applications/" + name + ".app",
                                      home + "/Applications/" + name + ".app"};
  if (install_dir) {
    candidates.push_back((*install_dir / (name + ".app")).string());
  }
  // Each place once, however it was spelt ("/Applications" chosen, a home with a trailing "/").
  std::vector<std::string> unique;
  for (const auto& candidate : candidates) {
    const std::string normal = fs::path(candidate).lexically_normal().string();
    if (std::find(unique.begin(), unique.end(), normal) == unique.end()) {
      unique.push_back(normal);
    }
  }
  return unique;
}

Result<void> run_installer(const ArchiveTool& tool, const fs::path& archive,
                           const std::string& dest) {
  const std::vector<std::string> args = extract_arguments(archive.string(), dest);
  KLOG_INFO(kTarget, "run installer: {}", quoted_list(args));
  LinkSnapshot before = snapshot_links(dest);
  const auto output = KESTREL_TRY(run_archive_tool(tool, args, kTarget, "exec 7z error"));
  // Links are checked (and escaping ones removed) whatever the exit code.
  auto links = check_new_links(dest, before);
  // A tool killed half-way leaves a partial bundle: that is a failed run, not a success.
  if (auto failed = tool_failure(output)) {
    KLOG_INFO(kTarget, "7z output: {}", utf8_lossy(output.out));
    return fail(*failed, unpack_failure_kind(output), tool_error_line(output));
  }
  return links;
}

namespace {

bool is_real_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// What a ZIP made on a Mac carries beside the bundle: resource forks and Finder data.
bool is_mac_metadata(std::string_view entry) {
  return entry == "__MACOSX" || entry == ".DS_Store" || entry.starts_with("._");
}

// What the staged archive must look like: "{name}.app", a real folder with a real
// Contents/Info.plist, and no link inside it that leads out of it. Only the bundle is installed:
// anything beside it (a README, a LICENSE, the Mac's metadata) stays in the staging folder and
// goes with it.
Result<void> check_staged_bundle(const fs::path& unpacked, const std::string& name) {
  const std::string bundle_name = name + ".app";
  const fs::path bundle = unpacked / bundle_name;
  std::vector<std::string> entries = KESTREL_TRY(top_level_entries(unpacked));
  if (std::find(entries.begin(), entries.end(), bundle_name) == entries.end()) {
    return fail(fmt::format("The application archive does not hold {}", bundle_name),
                ErrorKind::archive,
                fmt::format("expected {} at the top, found {}",
                            quoted(std::string_view(bundle_name)), quoted_list(entries)));
  }
  std::erase_if(entries, [&](const std::string& entry) {
    return entry == bundle_name || is_mac_metadata(entry);
  });
  if (!entries.empty()) {
    KLOG_INFO(kTarget, "the application archive also holds {}: only {} is installed",
              quoted_list(entries), quoted(std::string_view(bundle_name)));
  }
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(bundle, ec)) ||
      !is_real_file(bundle / "Contents" / "Info.plist")) {
    return fail(fmt::format("The application archive does not hold {}", bundle_name),
                ErrorKind::archive,
                fmt::format("{}/Contents/Info.plist is missing or not a file", bundle_name));
  }
  return check_new_links(bundle, LinkSnapshot{});
}

// The folder that receives the bundle. The default is created as before; a chosen folder is
// created when missing and must take a new entry, which the page asked about but may have got
// wrong (or the folder changed since): refused before anything else is touched.
Result<fs::path> application_folder(const std::optional<fs::path>& install_dir) {
  if (!install_dir) {
    // Without a home "{home}/Applications" would be a relative path: the working directory.
    const fs::path home = get_home_path();
    if (home.empty()) {
      return fail("The home folder is unknown: set HOME and try again", ErrorKind::permission,
                  "no home folder for {home}/Applications");
    }
    return make_dir_exist(home / "Applications");
  }
  const fs::path& dir = *install_dir;
  auto refused = [&](std::string why) {
    KLOG_ERROR(kTarget, "cannot install into {}: {}", dir.string(), why);
    return fail(Error("The installation folder cannot be written", ErrorKind::permission,
                      fmt::format("{}: {}", dir.string(), why)));
  };
  if (!dir.is_absolute()) {
    return refused("not an absolute path");
  }
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) {
      return refused(fmt::format("{} (os error {})", ec.message(), ec.value()));
    }
  }
  if (!fs::is_directory(dir, ec)) {
    return refused("not a folder");
  }
  if (!is_dir_writable(dir)) {
    return refused("no new entry can be made there");
  }
  return dir;
}

// Same file or folder, whatever the spelling (a chosen folder may be a link to another place).
bool same_place(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return a == b || fs::equivalent(a, b, ec);
}

}  // namespace

Result<void> check_not_running(std::span<const std::string> candidates, const std::string& name) {
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec))) {
      continue;
    }
    const auto pids = processes_running_from(candidate);
    if (!pids.empty()) {
      KLOG_WARN(kTarget, "{} is running from {} (process {})", name, candidate, pids.front());
      return fail(fmt::format("{} is running. Please quit it and press Retry.", name),
                  ErrorKind::app_running,
                  fmt::format("process {} runs from {}", pids.front(), candidate));
    }
  }
  return {};
}

namespace {

// Staging as both kinds of source share it: the receiving folder, the sweep there, the room,
// the unpacking into the staging folder and the bundle's checks.
Result<StagedApplication> stage_into_folder(
    const std::function<Result<void>(const fs::path& apps)>& check_room,
    const std::function<Result<void>(const fs::path& into)>& unpack, const std::string& name,
    const std::optional<fs::path>& install_dir) {
  const fs::path apps = KESTREL_TRY(application_folder(install_dir));
  remove_stale_staging(apps, kStagingPrefix);
  KESTREL_TRY(check_room(apps));
  // In the receiving folder itself: the same file system, so the swap is one rename.
  auto unpacked = KESTREL_TRY(stage_unpacked(apps, [&](const fs::path& into) -> Result<void> {
    KESTREL_TRY(unpack(into));
    auto checked = check_staged_bundle(into, name);
    if (!checked) {
      KLOG_ERROR(kTarget, "the unpacked application is not usable: {}", checked.error().detail);
    }
    return checked;
  }));
  StagedApplication staged{std::move(unpacked.folder), {}, {}, {}};
  staged.bundle = (apps / (name + ".app")).lexically_normal();
  staged.swap = {staged.bundle, unpacked.unpacked / (name + ".app"),
                 staged.folder.path() / ".previous.app", false};
  staged.candidates = old_app_candidates(name, install_dir);
  return staged;
}

}  // namespace

Result<StagedApplication> stage_application(const ArchiveTool& tool, const VerifiedArchive& archive,
                                            const std::string& name,
                                            const std::optional<fs::path>& install_dir) {
  return stage_into_folder(
      [&](const fs::path& apps) { return check_room_to_unpack(tool, archive.path, apps); },
      [&](const fs::path& into) { return run_installer(tool, archive.path, into.string() + "/"); },
      name, install_dir);
}

Result<StagedApplication> stage_application_with(
    const std::function<Result<void>(const fs::path& into)>& unpack, std::uint64_t unpacked_size,
    const std::string& name, const std::optional<fs::path>& install_dir) {
  return stage_into_folder(
      [&](const fs::path& apps) { return check_free_space(apps, unpacked_size); }, unpack, name,
      install_dir);
}

void remove_other_copies(ProcessRunner& privileged, const StagedApplication& staged) {
  KLOG_INFO(kTarget, "try remove exist app {}", staged.bundle.string());
  // The system-wide copy may need the administrator. A candidate that is the new bundle under
  // another spelling (a chosen folder that links to one of the usual ones) is not an old copy.
  for (const auto& candidate : staged.candidates) {
    if (!same_place(candidate, staged.bundle)) {
      remove_existing_apps(privileged, std::span(&candidate, 1));
    }
  }
}

}  // namespace kestrel
