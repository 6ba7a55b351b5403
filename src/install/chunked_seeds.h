// Where a chunked entry of the feed finds chunks the machine already holds (stream/seeds.h reads
// them), most likely first, so the later and costlier seeds are read only for what is still
// missing:
//   the application: every installed copy of it in the usual places, then the administrator's
//   cache folder (Settings::seed_folder: its chunked files, then its bundles), then the other
//   bundles of the maker the product names (Settings::seed_bundles);
//   a support component: its installed folder, then the cache folder's chunked files.
// None of them is ever written or deleted; stream/seeds.h says how links are treated.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "install/app_info.h"
#include "stream/seeds.h"

namespace kestrel {

std::vector<Seed> application_seeds(const AppInfo& info, const Settings& settings);
std::vector<Seed> component_seeds(const std::string& role, const std::filesystem::path& components,
                                  const Settings& settings);

// The places a seed bundle the product names stands for, as docs/product.md gives them:
// "/abs/X.app" is that path; "{home}/rest/X.app" is below `home`; "X.app" alone is looked for
// where the installer installs ("/Applications", "{home}/Applications" and the chosen folder,
// each once). A name that is none of these (relative with folders, a "." or ".." step, no
// ".app" at its end, a control character) stands for nothing.
std::vector<std::filesystem::path> seed_bundle_places(
    std::string_view name, const std::optional<std::filesystem::path>& install_dir,
    const std::filesystem::path& home);

// What an administrator's cache folder offers (its top level only, in name order): each
// "<name>.app" folder, and each "<stem>.kstream" with its "<stem>.kindex" beside it (what
// `kestrel-feed make --chunked` writes). Links and other kinds of file are passed over, with a
// log line; a folder that cannot be read offers nothing (logged).
struct FolderSeeds {
  std::vector<SeedTree> bundles;
  std::vector<SeedStream> streams;
};
FolderSeeds folder_seeds(const std::filesystem::path& folder);

}  // namespace kestrel
