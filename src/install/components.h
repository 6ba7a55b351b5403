// Unpacking the support components of a run into the component directory, one after the other,
// with an "Installing" event before each. Log target "kestrel".
#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "download/component.h"

namespace kestrel {

class AppHandle;

// Staging folders of install_components inside the component directory; any left by a killed
// run are removed at the start of the next call.
inline constexpr std::string_view kComponentStagingPrefix = ".kestrel-staging-";

// Removes stale staging folders, then for each component in order: emits "Installing" with the
// role and done/total x 90, unpacks the archive into a staging folder of its own in `dir`
// (extract_archive: free space, format, links, exit code), keeps from it only what the role owns
// ("{role}/", and for "node_modules" also "node_modules.asar_tmp", which becomes
// "node_modules.asar"), logs a warning for anything else and drops it, then replaces the old
// "{dir}/{role}" (renamed aside, the new one renamed in, the old one deleted) and deletes the
// archive. An archive holding neither fails with kind archive. A failed component leaves its
// previous version in place, and the staging folder is removed. The first error ends the call:
// a role that is not a single folder name ("", ".", "..", holding "/", starting with ".", or
// "installer-cache"), a rename error or the extraction's error. Nothing is unpacked for an empty
// list.
// `installed`, when given, receives every component that was put in place, also when a later
// one fails.
Result<void> install_components(std::span<const LocalComponent> components,
                                const std::filesystem::path& dir, AppHandle& app,
                                std::vector<LocalComponent>* installed = nullptr);

}  // namespace kestrel
