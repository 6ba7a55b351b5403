// Where the application goes. The setup view offers a default (the folder an earlier run used,
// else "{home}/Applications") and may send another folder; the install command turns that into the
// folder the run unpacks "{name}.app" into, records it after a successful run so the next run
// offers it again, and puts a shortcut to the bundle on the Desktop when asked.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace kestrel {

// The record beside "componments.json" in the product data directory:
// {"installDir":"/Users/me/Apps/Tamrisk Clipway.app"}.
inline constexpr std::string_view kInstallLocationFile = "install-location.json";

// The bundle path for the page's installDir: the path itself when its last component is
// "{name}.app", otherwise installDir + "/{name}.app"; normalised. Fails (kind permission, the
// path in the detail) for a relative path, a NUL, or a name that is not one plain path component.
Result<std::filesystem::path> bundle_path_for(std::string_view install_dir, std::string_view name);

// The bundle path an earlier run recorded in `data_dir`, when the record is readable and names an
// absolute ".../{name}.app"; nothing otherwise (a damaged record is ignored, not repaired).
std::optional<std::filesystem::path> recorded_bundle_path(const std::filesystem::path& data_dir,
                                                          std::string_view name);

// What init offers and an empty installDir means: the recorded bundle path, else
// "{home}/Applications/{name}.app" (an unknown home gives "/Applications/{name}.app", as the
// unpacking step does).
std::filesystem::path default_bundle_path(const std::filesystem::path& home,
                                          const std::optional<std::filesystem::path>& data_dir,
                                          std::string_view name);

// Writes the record: a temporary file in `data_dir` (created when missing), then renamed over the
// record, so a reader sees the old record or the new one, never a part.
Result<void> record_bundle_path(const std::filesystem::path& data_dir,
                                const std::filesystem::path& bundle);

// "{home}/Desktop/{bundle's name}" as a symbolic link to `bundle`; the Desktop folder is created
// when missing. An existing link there whose target has the bundle's name (one we made, perhaps to
// an earlier folder) is replaced atomically; anything else there (a real file or folder, a link to
// something else) is left alone and the call fails. Returns the link's path.
Result<std::filesystem::path> create_desktop_shortcut(const std::filesystem::path& home,
                                                      const std::filesystem::path& bundle);

}  // namespace kestrel
