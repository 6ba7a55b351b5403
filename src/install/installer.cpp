// The parts of a run that do not depend on the feed or the download engine.
#include <algorithm>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "download/checksum.h"
#include "install/archive.h"
#include "install/events.h"
#include "install/install.h"
#include "system/disk.h"
#include "system/paths.h"
#include "system/privileged.h"
#include "system/process.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "kestrel";
}  // namespace

bool is_online_feed_url(std::string_view feed_url) {
  return feed_url.size() >= 4 && feed_url.starts_with("http");
}

void collect_progress(Receiver<std::pair<std::string, std::uint64_t>> messages, AppHandle& app,
                      std::uint64_t total, std::chrono::milliseconds interval) {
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
    emit_state(app, InstallState::Downloading, std::nullopt, percentage(received, total), total);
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

bool needs_admin_removal(std::string_view candidate) {
  return candidate.size() > 12 && candidate.starts_with("/Applications");
}

void remove_existing_apps(std::span<const std::string> candidates) {
  for (const auto& candidate : candidates) {
    KLOG_INFO(kTarget, "try remove exist app {}", candidate);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec))) {
      continue;
    }
    fs::remove_all(candidate, ec);
    if (!ec) {
      continue;
    }
    if (needs_admin_removal(candidate)) {
      // The privileged runner keeps every argument one word, so the path goes in as it is.
      (void)execute_command_with_gui_sudo("rm", {"-rf", candidate});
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

void remove_old_app(const std::string& name) {
  remove_existing_apps(old_app_candidates(name));
}

Result<void> run_installer(const fs::path& archive, const std::string& dest) {
  const std::vector<std::string> args = extract_arguments(archive.string(), dest);
  KLOG_INFO(kTarget, "run installer: {}", quoted_list(args));
  LinkSnapshot before = snapshot_links(dest);
  auto output = run_archive_tool(args, kTarget, "exec 7z error");
  if (!output) {
    return std::unexpected(output.error());
  }
  // Links are checked (and escaping ones removed) whatever the exit code.
  auto links = check_new_links(dest, before);
  // A tool killed half-way leaves a partial bundle: that is a failed run, not a success.
  if (auto failed = tool_failure(*output)) {
    KLOG_INFO(kTarget, "7z output: {}", utf8_lossy(output->out));
    return fail(*failed, ErrorKind::archive, tool_error_line(*output));
  }
  return links;
}

namespace {

bool is_real_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// What the staged archive must look like: exactly "{name}.app", a real folder with a real
// Contents/Info.plist, and no link inside it that leads out of it.
Result<void> check_staged_bundle(const fs::path& staging, const std::string& name) {
  const std::string bundle_name = name + ".app";
  const fs::path bundle = staging / bundle_name;
  const auto entries = top_level_entries(staging);
  if (entries != std::vector<std::string>{bundle_name}) {
    return fail(fmt::format("The application archive does not hold {}", bundle_name),
                ErrorKind::archive,
                fmt::format("expected only {} at the top, found {}",
                            quoted(std::string_view(bundle_name)), quoted_list(entries)));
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

}  // namespace

namespace {

// The folder that receives the bundle. The default is created as before; a chosen folder is
// created when missing and must take a new entry, which the page asked about but may have got
// wrong (or the folder changed since): refused before anything else is touched.
Result<fs::path> application_folder(const std::optional<fs::path>& install_dir) {
  if (!install_dir) {
    return make_dir_exist(get_home_path() / "Applications");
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

Result<void> install_application(const fs::path& archive, const std::string& name,
                                 const std::string& expected_checksum,
                                 const std::optional<fs::path>& install_dir) {
  auto made_apps = application_folder(install_dir);
  if (!made_apps) {
    return std::unexpected(made_apps.error());
  }
  const fs::path apps = *made_apps;
  remove_stale_staging(apps, kAppStagingPrefix);

  // The archive was verified when it arrived; it has lain in a folder that other steps write to
  // since, so it is checked again right before its content is trusted.
  if (!expected_checksum.empty()) {
    const std::string computed = compute_checksum(archive, expected_checksum);
    if (computed != expected_checksum) {
      return fail("Checksum mismatch", ErrorKind::checksum,
                  fmt::format("{}: {} != {}", archive.string(), computed, expected_checksum));
    }
  }
  if (auto room = check_room_to_unpack(archive, apps); !room) {
    return room;
  }
  // In the receiving folder itself: the same file system, so the final move is one rename.
  auto made = make_staging_dir(apps, kAppStagingPrefix);
  if (!made) {
    return std::unexpected(made.error());
  }
  StagingDir staging(*made);
  if (auto unpacked = run_installer(archive, staging.path().string() + "/"); !unpacked) {
    return unpacked;
  }
  if (auto checked = check_staged_bundle(staging.path(), name); !checked) {
    KLOG_ERROR(kTarget, "the unpacked application is not usable: {}", checked.error().detail);
    return checked;
  }

  const std::vector<std::string> candidates = old_app_candidates(name, install_dir);
  if (auto quiet = check_not_running(candidates, name); !quiet) {
    return quiet;
  }
  // The copy at the destination is moved aside into the staging folder so that it comes back if
  // the new one cannot be moved in; the other copies go only once the new one is in place.
  const fs::path bundle = (apps / (name + ".app")).lexically_normal();
  const fs::path previous = staging.path() / ".previous.app";
  KLOG_INFO(kTarget, "try remove exist app {}", bundle.string());
  std::error_code ec;
  bool moved_aside = false;
  if (fs::exists(fs::symlink_status(bundle, ec))) {
    fs::rename(bundle, previous, ec);
    if (ec) {
      return fail(fmt::format("Could not replace {}", bundle.string()),
                  error_kind_of_errno(ec.value()),
                  fmt::format("{}: {} (os error {})", bundle.string(), ec.message(), ec.value()));
    }
    moved_aside = true;
  }
  fs::rename(staging.path() / (name + ".app"), bundle, ec);
  if (ec) {
    const std::error_code cause = ec;
    if (moved_aside) {
      fs::rename(previous, bundle, ec);
    }
    return fail(
        fmt::format("Could not replace {}", bundle.string()), error_kind_of_errno(cause.value()),
        fmt::format("{}: {} (os error {})", bundle.string(), cause.message(), cause.value()));
  }
  if (!is_real_file(bundle / "Contents" / "Info.plist")) {
    return fail(fmt::format("The application archive does not hold {}.app", name),
                ErrorKind::archive, bundle.string() + " is not in place after the move");
  }
  // The system-wide copy may need the administrator. A candidate that is the new bundle under
  // another spelling (a chosen folder that links to one of the usual ones) is not an old copy.
  for (const auto& candidate : candidates) {
    if (!same_place(candidate, bundle)) {
      remove_existing_apps(std::span(&candidate, 1));
    }
  }
  return {};
}

}  // namespace kestrel
