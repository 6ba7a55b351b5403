// Unpacking the support components of a run into staging folders in the component directory:
// each one on its download's worker once verified (unpack_component), or after the downloads,
// in feed order with an "Installing" event before each (stage_components). Nothing installed is
// touched here: the swaps go into the run's commit (install/journal.h). Log target "kestrel".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "download/component.h"
#include "install/archive.h"
#include "install/journal.h"

namespace kestrel {

class AppHandle;

// What the staging of the support components produced: the folders (removed when this goes,
// unless released to the journal), the swaps to make and the record of each component (its
// path where the record says it lies).
struct StagedComponents {
  std::vector<StagingDir> folders;
  std::vector<Swap> swaps;
  std::vector<LocalComponent> records;
  // Called once the journal owns the folders.
  void release();
};

// One support component unpacked into a staging folder of its own, its swaps not yet planned.
struct UnpackedComponent {
  StagingDir folder;
  std::filesystem::path unpacked;    // the archive's content, inside `folder`
  std::vector<std::string> entries;  // the archive's top-level entries, sorted
};
using EarlyUnpack = Result<UnpackedComponent>;

// Unpacks one downloaded support component into a new staging folder "{dir}/.kestrel-staging-*/
// unpacked/" (stage_unpacked with extract_archive: free space, format, links, exit code), logging
// "Extracting file: ...". Safe on several threads at once, so a component can be unpacked while
// others still download. Fails with the extraction's error, or kind archive for an archive with
// no entry, one without its role's entry ("The {role} archive does not hold \"{role}\"": the
// folder or file "{role}", or "{role}.asar", for "node_modules" also "node_modules.asar_tmp"), a
// top-level entry that is a link, or a link inside an entry that leads out of that entry (the
// unsafe-link error of check_new_links, rooted at the entry).
Result<UnpackedComponent> unpack_component(const ArchiveTool& tool, const LocalComponent& component,
                                           const std::filesystem::path& dir);

// The same for a component unpacked by `unpack` (into the empty "unpacked" folder of its staging
// folder) rather than from its archive: its chunked form, unpacked while it downloads. Checks the
// room for `unpacked_size` first.
Result<UnpackedComponent> unpack_component_with(
    const LocalComponent& component, const std::filesystem::path& dir, std::uint64_t unpacked_size,
    const std::function<Result<void>(const std::filesystem::path& into)>& unpack);

// Top-level names in the component directory that no archive entry may take: the cache, the
// staging folders and anything else of the installer's own (beginning with ".kestrel").
bool is_reserved_entry(std::string_view name);

// A role that can name a component's folder: a single folder name, not "installer-cache", not
// beginning with ".".
bool is_valid_component_role(std::string_view role);

// The names the top-level `entries` of `component`'s unpacked archive take in the component
// directory, in order ("node_modules.asar_tmp" of a "node_modules" archive becomes
// "node_modules.asar"), each appended to `claimed`. Fails with kind archive for the first entry
// that would replace another component's folder (a role in `roles` other than its own), an entry
// already in `claimed` (an earlier component's) or a reserved name.
Result<std::vector<std::string>> claim_entries(const LocalComponent& component,
                                               std::span<const std::string> entries,
                                               std::span<const std::string> roles,
                                               std::vector<std::string>& claimed);

// A support component as the run hands it to staging: the downloaded archive and, when it was
// unpacked on its download's worker while other downloads went on, that result. The two travel
// together from the download's slot, so an early unpack can only be its own component's.
struct SupportArchive {
  LocalComponent component;
  std::optional<EarlyUnpack> unpacked;
};

// For each component in order: emits "Installing" with the role and done/total x 90 (and
// `connections`, when not empty: what the downloads took, for the statistics), checks the
// role (a single folder name, not "installer-cache", not beginning with "."), takes its early
// unpack_component result or else unpacks it now, and plans one swap per top-level entry of the
// archive, each replacing "{dir}/{entry}" as a whole ("node_modules.asar_tmp" of a
// "node_modules" archive becomes "node_modules.asar"). The record's path is "{dir}/{role}", or
// "{dir}/{role}.asar" when the archive holds no "{role}" but that file. Fails with kind archive for
// an empty archive and for an entry that would replace another component's folder (a role in
// `other_roles` or in the list), an entry of an earlier component of the list, or a reserved
// name. The first error ends the call and every staging folder is removed.
Result<StagedComponents> stage_components(const ArchiveTool& tool,
                                          std::span<SupportArchive> components,
                                          const std::filesystem::path& dir, AppHandle& app,
                                          std::span<const std::string> other_roles = {},
                                          std::string_view connections = {});

}  // namespace kestrel
