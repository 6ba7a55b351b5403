/*
 * Unpacks support components into staging folders and plans, without carrying out, the swaps that
 * put them in place. stage_components drives it: for each component it takes the content unpacked
 * earlier or calls unpack_component, then plan_one claims the target names and appends the swaps
 * and the new record. Both ways of unpacking meet in stage_component, which lists the top-level
 * entries and checks them for the role and for links. The lists `roles` and `claimed` run through
 * the whole loop, so that two components cannot take the same entry.
 */
#include "install/components.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/escape.h"
#include "core/log.h"
#include "feed/rollback.h"
#include "install/archive.h"
#include "install/events.h"
#include "system/disk.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kestrel";

// The role is joined to the component directory, so it must stay one level deep. A NUL byte would
// cut the path short when it reaches the system.
bool is_single_folder_name(std::string_view role) {
  return !role.empty() && role != "." && role != ".." && role.find('/') == std::string_view::npos &&
         role.find('\0') == std::string_view::npos;
}

bool is_valid_role(std::string_view role) {
  return is_single_folder_name(role) && role != "installer-cache" && !role.starts_with(".");
}

// Does not follow links, so a dangling link counts as present, where fs::exists on the path itself
// would say no.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Where the installed entry of `entry` goes in the component directory.
std::string target_name(const LocalComponent& component, const std::string& entry) {
  // Only the installed name changes; the entry keeps its old name in staging. An archive holding
  // both "node_modules.asar" and "node_modules.asar_tmp" maps both to one name, and the second is
  // then refused as already claimed.
  if (component.role == "node_modules" && entry == "node_modules.asar_tmp") {
    KLOG_DEBUG(kTarget, "rename node_modules.asar_tmp to node_modules.asar");
    return "node_modules.asar";
  }
  return entry;
}

// The entries a component may not take, and why; nothing when it may.
std::optional<std::string> refused_entry(const std::string& name, const LocalComponent& component,
                                         std::span<const std::string> roles,
                                         std::span<const std::string> claimed) {
  // `name` is the name after target_name, so an entry cannot reach a forbidden place by being
  // renamed.
  if (is_reserved_entry(name)) {
    return "the installer's own files";
  }
  // A component may take the folder of its own role but no other's, even when that other component
  // comes later in the run.
  if (name != component.role && std::find(roles.begin(), roles.end(), name) != roles.end()) {
    return fmt::format("the folder of the component {}", quoted(std::string_view(name)));
  }
  // `claimed` also holds the names this same component took so far, not just those of earlier
  // ones.
  if (std::find(claimed.begin(), claimed.end(), name) != claimed.end()) {
    return "an entry of an earlier component";
  }
  return std::nullopt;
}

// One unpacked component planned: each top-level entry becomes one swap.
Result<void> plan_one(const LocalComponent& component, const fs::path& dir,
                      UnpackedComponent unpacked, std::span<const std::string> roles,
                      StagedComponents& staged, std::vector<std::string>& claimed) {
  // Both paths are copied out before the folder object is moved away on the next lines.
  const fs::path staging = unpacked.folder.path();
  const fs::path content = unpacked.unpacked;
  // The swaps refer to content in this folder, so `staged` takes ownership and keeps it beyond
  // this call.
  staged.folders.push_back(std::move(unpacked.folder));
  const auto& entries = unpacked.entries;
  // `names` runs parallel to `entries`: names[i] is where entries[i] will be installed.
  const auto names = KESTREL_TRY(claim_entries(component, entries, roles, claimed));
  LocalComponent record = component;
  // Until now the path led to the downloaded file or folder; the record has to name the installed
  // place.
  record.path = (dir / component.role).string();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = names[i];
    if (present(dir / name)) {
      KLOG_DEBUG(kTarget, "removing old component dir: {}", name);
    }
    // For the role "node_modules" with the entry "node_modules.asar_tmp" this gives
    // dir/node_modules.asar as the target, the _tmp entry as the new content, and
    // staging/.previous-node_modules.asar as the third path.
    staged.swaps.push_back(
        {dir / name, content / entries[i], staging / (".previous-" + name), false});
    // A role shipped as "{role}.asar" alone lies there, as "node_modules" always did.
    if (name == component.role + ".asar" &&
        !std::binary_search(entries.begin(), entries.end(), component.role)) {
      record.path = (dir / name).string();
    }
  }
  staged.records.push_back(std::move(record));
  return {};
}

}  // namespace

bool is_valid_component_role(std::string_view role) {
  return is_valid_role(role);
}

// Stops at the first refused entry and leaves the names added before it in `claimed`, so after a
// failure the caller must drop the whole plan, as stage_components does.
Result<std::vector<std::string>> claim_entries(const LocalComponent& component,
                                               std::span<const std::string> entries,
                                               std::span<const std::string> roles,
                                               std::vector<std::string>& claimed) {
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    std::string name = target_name(component, entry);
    if (auto why = refused_entry(name, component, roles, claimed)) {
      KLOG_ERROR(kTarget, "the {} archive holds {}, which would replace {}", component.role,
                 quoted(std::string_view(entry)), *why);
      return fail(fmt::format("the {} archive holds {}, which would replace {}", component.role,
                              quoted(std::string_view(entry)), *why),
                  ErrorKind::archive, component.path.value_or(component.role));
    }
    // The copy has to come before the move, which leaves `name` without a usable value.
    claimed.push_back(name);
    names.push_back(std::move(name));
  }
  return names;
}

bool is_reserved_entry(std::string_view name) {
  // The ".kestrel" test is by prefix, so longer names that begin that way are reserved too. "."
  // and ".." would stand for the component directory itself or its parent.
  return name == "installer-cache" || name.starts_with(".kestrel") || name == "." || name == ".." ||
         name == kJournalFile || name == "componments.json" || name == kSignedVersionFile ||
         name == ".install.lock";
}

namespace {

// What a release ships for a role: its folder or file, or "{role}.asar" (for "node_modules" also
// "node_modules.asar_tmp"). Without one the record would claim a version that is not there.
Result<void> check_role_entry(const LocalComponent& component,
                              const std::vector<std::string>& entries) {
  // For a role "tools" either "tools" or "tools.asar" is enough; an archive with only "tools-2" at
  // its top fails.
  std::vector<std::string> accepted{component.role, component.role + ".asar"};
  if (component.role == "node_modules") {
    accepted.emplace_back("node_modules.asar_tmp");
  }
  for (const auto& name : accepted) {
    // A binary search needs `entries` in ascending order; plan_one depends on the same order.
    if (std::binary_search(entries.begin(), entries.end(), name)) {
      return {};
    }
  }
  KLOG_ERROR(kTarget, "the {} archive holds none of {}: found {}", component.role,
             quoted_list(accepted), quoted_list(entries));
  return fail(fmt::format("The {} archive does not hold {}", component.role,
                          quoted(std::string_view(component.role))),
              ErrorKind::archive,
              fmt::format("expected one of {} at the top of {}, found {}", quoted_list(accepted),
                          *component.path, quoted_list(entries)));
}

// Each top-level entry is installed on its own, beside the others and the installer's files: a
// link inside it must stay inside it (a link at the top level cannot).
Result<void> check_entry_links(const fs::path& unpacked, const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    const fs::path path = unpacked / entry;
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (fs::is_symlink(status)) {
      const fs::path target = fs::read_symlink(path, ec);
      return fail(fmt::format("unsafe symbolic link in archive: {} -> {} points outside {}", entry,
                              target.string(), path.string()),
                  ErrorKind::archive,
                  fmt::format("the top-level entry {} is a link", quoted(std::string_view(entry))));
    }
    // The empty snapshot makes links under the entry count as new, and passing `path` sets the
    // entry as the boundary. A link a/x to ../b would stay inside the unpacked folder but leave
    // "a", so it has to fail here.
    if (fs::is_directory(status)) {
      KESTREL_TRY(check_new_links(path, LinkSnapshot{}));
    }
  }
  return {};
}

}  // namespace

namespace {

// Staging as both kinds of source share it: the unpacking, then the archive's entries checked.
Result<UnpackedComponent> stage_component(
    const LocalComponent& component, const fs::path& dir, const std::string& source,
    const std::function<Result<void>(const fs::path& into)>& unpack) {
  // The callback can return only success or failure, so the list is handed out through this
  // captured variable.
  std::vector<std::string> entries;
  // The checks run inside the callback, so a refused archive fails the staging itself and no
  // UnpackedComponent is made from it.
  auto staged = KESTREL_TRY(stage_unpacked(dir, [&](const fs::path& unpacked) -> Result<void> {
    KESTREL_TRY(unpack(unpacked));
    entries = KESTREL_TRY(top_level_entries(unpacked));
    // Tested ahead of the role check, which would also fail on an empty list but with a less
    // direct message.
    if (entries.empty()) {
      return fail(fmt::format("the {} archive is empty", component.role), ErrorKind::archive,
                  source);
    }
    KESTREL_TRY(check_role_entry(component, entries));
    return check_entry_links(unpacked, entries);
  }));
  return UnpackedComponent{std::move(staged.folder), staged.unpacked, std::move(entries)};
}

}  // namespace

Result<UnpackedComponent> unpack_component(const ArchiveTool& tool, const LocalComponent& component,
                                           const fs::path& dir) {
  // Needed although stage_components makes the same test, because this function can also be called
  // on its own.
  if (!component.path) {
    return fail(fmt::format("component {} was not downloaded", component.role),
                ErrorKind::internal);
  }
  const std::string archive = fs::path(*component.path).string();
  return stage_component(component, dir, archive, [&](const fs::path& unpacked) -> Result<void> {
    KLOG_INFO(kTarget, "Extracting file: {} to {}", archive, quoted(dir));
    auto extracted = extract_archive(tool, archive, unpacked.string());
    // The failure is only logged here; the return below passes it on and ends the staging.
    if (!extracted) {
      KLOG_INFO(kTarget, "Failed to extract file: {}", extracted.error().text());
    }
    return extracted;
  });
}

Result<UnpackedComponent> unpack_component_with(
    const LocalComponent& component, const fs::path& dir, std::uint64_t unpacked_size,
    const std::function<Result<void>(const fs::path& into)>& unpack) {
  // Done before any staging begins. The size has to come from the caller, since a callback offers
  // no archive to measure.
  KESTREL_TRY(check_free_space(dir, unpacked_size));
  return stage_component(component, dir, component.path.value_or(component.role), unpack);
}

void StagedComponents::release() {
  for (auto& folder : folders) {
    folder.release();
  }
}

Result<StagedComponents> stage_components(const ArchiveTool& tool,
                                          std::span<SupportArchive> components, const fs::path& dir,
                                          AppHandle& app, std::span<const std::string> other_roles,
                                          std::string_view connections) {
  StagedComponents staged;
  std::uint64_t total = 0;
  std::vector<std::string> roles(other_roles.begin(), other_roles.end());
  // A separate pass, because the first progress event already needs the full total, and the first
  // component must be checked against the roles of those after it.
  for (const auto& [component, _] : components) {
    total += component.size;
    roles.push_back(component.role);
  }
  std::uint64_t done = 0;
  constexpr double kScale = 90.0;
  std::vector<std::string> claimed;
  for (auto& [component, early] : components) {
    // `done` counts finished components only: sizes 100 and 300 give events at 0 and then 100 of
    // 400. The end of the last component is not announced here.
    InstallStatePayload installing{InstallState::Installing, component.role,
                                   percentage(done, total, kScale), total};
    if (!connections.empty()) {
      installing.connections = std::string(connections);
    }
    emit_state(app, installing);
    // Tested before plan_one joins the role to `dir`.
    if (!is_valid_role(component.role)) {
      return fail(fmt::format("invalid component role {}: it must be a single folder name",
                              quoted(std::string_view(component.role))),
                  ErrorKind::archive, component.role);
    }
    if (!component.path) {
      return fail(fmt::format("component {} was not downloaded", component.role),
                  ErrorKind::internal);
    }
    // Content unpacked ahead of time is moved out of `components`, so the same span cannot be
    // staged a second time.
    auto unpacked = KESTREL_TRY(early ? std::move(*early) : unpack_component(tool, component, dir));
    // Any failure in the loop returns without `staged`, so the caller never gets a partial plan.
    KESTREL_TRY(plan_one(component, dir, std::move(unpacked), roles, staged, claimed));
    done += component.size;
    KLOG_DEBUG(kTarget, "Extracted file");
  }
  return staged;
}

}  // namespace kestrel
