// Unpacking the support components of a run into the component directory, one after the other,
// with an "Installing" event before each. Log target "kestrel".
#pragma once

#include <filesystem>
#include <span>

#include "core/error.h"
#include "download/component.h"

namespace kestrel {

class AppHandle;

// For each component in order: emits "Installing" with the role and done/total x 90, removes the
// old "{dir}/{role}" folder, unpacks the archive into `dir` (extract_with_progress), deletes the
// archive and, for the role "node_modules", renames "node_modules.asar_tmp" to
// "node_modules.asar". Every component must have a path. The first error ends the call: a role
// that is not a single folder name ("", ".", "..", or holding "/"), a removal or rename error, or
// the extraction's error. Nothing happens for an empty list.
Result<void> install_components(std::span<const LocalComponent> components,
                                const std::filesystem::path& dir, AppHandle& app);

}  // namespace kestrel
