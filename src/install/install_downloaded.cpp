// The steps of a run after its downloads (install/run_steps.h): what the downloads brought is
// sorted, what their workers did not stage is staged, then one commit puts every component, the
// application and the record in place, and the run's archives go.
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "install/application.h"
#include "install/components.h"
#include "install/events.h"
#include "install/journal.h"
#include "install/records.h"
#include "install/run_steps.h"
#include "system/disk.h"
#include "system/owned_files.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kestrel";

// Records are a few kilobytes; a file that cannot be read as one (absent, not a regular file,
// unreadable, absurdly large) counts as no record.
constexpr std::size_t kMaxRecordsBytes = std::size_t{64} * 1024 * 1024;

std::optional<std::string> read_records(const fs::path& path) {
  auto text = read_regular_file(path, kMaxRecordsBytes);
  if (!text || !*text || (*text)->size() > kMaxRecordsBytes) {
    return std::nullopt;
  }
  return std::move(**text);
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
void remove_archives(std::span<const SupportArchive> support, const fs::path& archive,
                     const RunDirs& dirs) {
  for (const auto& [component, _] : support) {
    if (component.path && remove_owned(*component.path, dirs.cache)) {
      KLOG_DEBUG(kTarget, "Removed zip file");
    }
  }
  if (remove_owned(archive, dirs.cache)) {
    KLOG_DEBUG(kTarget, "Removed installer file");
  }
}

// What the downloads brought, sorted for staging: the support components in feed order, each
// with its own early unpack, and the first application with its early staging.
struct Sorted {
  std::vector<SupportArchive> support;
  std::optional<LocalComponent> installer;
  std::optional<Result<StagedApplication>> application;
};

Result<Sorted> sort_downloads(std::vector<FeedDownload> downloads) {
  for (const auto& download : downloads) {
    if (!download.component) {
      return std::unexpected(download.component.error().with_message("Download failed"));
    }
  }
  Sorted out;
  for (auto& download : downloads) {
    LocalComponent& component = *download.component;
    if (component.role != kInstallerRole) {
      out.support.push_back({std::move(component), std::move(download.unpacked)});
    } else if (!out.installer) {
      out.installer = std::move(component);
      out.application = std::move(download.application);
    }
  }
  return out;
}

// Every swap of the run and the record, as one commit.
Result<void> commit_run(StagedComponents& components, StagedApplication& application,
                        const RunDirs& dirs, const std::optional<std::string>& old_records,
                        std::string new_records) {
  CommitPlan plan;
  plan.swaps = components.swaps;
  plan.swaps.push_back(application.swap);
  for (const auto& folder : components.folders) {
    plan.staging.push_back(folder.path());
  }
  plan.staging.push_back(application.folder.path());
  plan.records = dirs.data / "componments.json";
  plan.new_records = std::move(new_records);
  plan.old_records = old_records;
  components.release();
  application.folder.release();
  return commit_plan(dirs.data / kJournalFile, plan);
}

}  // namespace

Result<void> install_downloaded(const InstallTools& tools, std::vector<FeedDownload> downloads,
                                const RunDirs& dirs, const std::string& name, AppHandle& app,
                                const std::optional<fs::path>& install_dir,
                                std::string_view connections) {
  Sorted sorted = KESTREL_TRY(sort_downloads(std::move(downloads)));
  if (!sorted.installer || !sorted.installer->path) {
    KLOG_ERROR(kTarget, "Failed to run installer");
    return fail("Failed to run installer", ErrorKind::archive, "the feed lists no application");
  }
  const std::optional<std::string> old_records = read_records(dirs.data / "componments.json");
  auto components = KESTREL_TRY(stage_components(tools.archive, sorted.support, dirs.components,
                                                 app, recorded_roles(old_records), connections));
  std::string new_records;
  try {
    new_records = component_records_text(components.records);
  } catch (const std::exception& e) {
    return fail("the component record cannot be written", ErrorKind::internal, e.what());
  }

  InstallStatePayload installing{InstallState::Installing, std::string(kInstallerRole),
                                 std::nullopt, std::nullopt};
  if (!connections.empty()) {
    installing.connections = std::string(connections);
  }
  emit_state(app, installing);
  const VerifiedArchive archive{fs::path(*sorted.installer->path)};
  auto staged = sorted.application ? std::move(*sorted.application)
                                   : stage_application(tools.archive, archive, name, install_dir);
  if (!staged) {
    KLOG_ERROR(kTarget, "Failed to run installer");
    return std::unexpected(staged.error());
  }
  KESTREL_TRY(check_not_running(staged->candidates, name));
  // The last moment a cancel can still leave everything installed as it was; once the commit has
  // begun, the run finishes it.
  if (tools.archive.stop.stop_requested()) {
    return fail("the installation was cancelled", ErrorKind::cancelled,
                "the installation was cancelled before its changes were made");
  }
  if (auto committed = commit_run(components, *staged, dirs, old_records, std::move(new_records));
      !committed) {
    KLOG_ERROR(kTarget, "Failed to run installer");
    return committed;
  }
  KLOG_INFO(kTarget, "write components.json");
  remove_other_copies(tools.privileged, *staged);
  KLOG_INFO(kTarget, "installer completed");
  remove_archives(sorted.support, archive.path, dirs);
  return {};
}

}  // namespace kestrel
