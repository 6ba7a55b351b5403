/*
 * Builds ordered lists of seeds from paths and settings, without reading any chunk.
 * application_seeds and component_seeds are the entry points, and both draw on folder_seeds for
 * the cache folder. Bundle names from the settings pass through seed_bundle_places, which turns a
 * name into normalized paths or into nothing. application_seeds keeps the paths it has seen in
 * `places`, so a bundle named by the product is not offered again when an installed copy already
 * covers it.
 */
#include "install/chunked_seeds.h"

#include <algorithm>
#include <system_error>

#include "core/log.h"
#include "install/application.h"
#include "system/paths.h"

namespace kestrel {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "kestrel";
constexpr std::string_view kHome = "{home}/";
constexpr std::string_view kBundleEnd = ".app";

// An empty step is refused too, so a doubled or trailing slash makes the whole name invalid.
bool plain_step(std::string_view step) {
  if (step.empty() || step == "." || step == "..") {
    return false;
  }
  return std::none_of(step.begin(), step.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character; the cast keeps accented names valid.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// `steps` joined under `base`, when every step is a plain name and the last is a bundle.
std::optional<fs::path> bundle_under(const fs::path& base, std::string_view steps) {
  fs::path out = base;
  std::size_t at = 0;
  while (true) {
    // For "Maker/X.app" the first round takes "Maker" and moves `at` to 6; the second finds no
    // slash, takes "X.app" and ends the loop with base/Maker/X.app.
    const std::size_t slash = steps.find('/', at);
    const std::string_view step =
        steps.substr(at, slash == std::string_view::npos ? slash : slash - at);
    if (!plain_step(step)) {
      return std::nullopt;
    }
    out /= std::string(step);
    if (slash == std::string_view::npos) {
      // The name must be longer than the ending, so ".app" alone is not a bundle.
      const bool bundle = step.size() > kBundleEnd.size() && step.ends_with(kBundleEnd);
      return bundle ? std::optional(out) : std::nullopt;
    }
    at = slash + 1;
  }
}

void add_once(std::vector<fs::path>& places, const fs::path& place) {
  // Normalizing works on the text alone: "/Applications/./X.app" matches "/Applications/X.app",
  // but two paths that meet through a link stay distinct.
  const fs::path normal = place.lexically_normal();
  if (std::find(places.begin(), places.end(), normal) == places.end()) {
    places.push_back(normal);
  }
}

SeedTree bundle_tree(const fs::path& bundle, std::string what) {
  // The tree's root is the parent folder and the bundle its single entry: "/Applications/X.app"
  // becomes "/Applications" with "X.app". A path ending in a slash would give an empty entry name.
  return SeedTree{bundle.parent_path(), {bundle.filename().string()}, std::move(what)};
}

bool is_named_kind(const fs::directory_entry& entry, std::string_view end) {
  const std::string name = entry.path().filename().string();
  return name.size() > end.size() && name.ends_with(end);
}

void add_folder_entry(const fs::directory_entry& entry, FolderSeeds& out) {
  constexpr std::string_view kStreamEnd = ".kstream";
  const bool bundle = is_named_kind(entry, kBundleEnd);
  const bool stream = is_named_kind(entry, kStreamEnd);
  if (!bundle && !stream) {
    return;
  }
  std::error_code ec;
  // Does not follow links, so a link to a folder is seen as a link. If the status cannot be read,
  // no branch matches and the entry is logged as passed over.
  const auto status = entry.symlink_status(ec);
  if (fs::is_symlink(status)) {
    KLOG_INFO(kTarget, "offline cache {} passed over: it is a link, which is not read through",
              entry.path().string());
  } else if (bundle && fs::is_directory(status)) {
    out.bundles.push_back(bundle_tree(entry.path(), "offline cache"));
  } else if (stream && fs::is_regular_file(status)) {
    // Only the name is derived, "App.kstream" to "App.kindex"; whether the index exists is not
    // checked here.
    fs::path index = entry.path();
    index.replace_extension(".kindex");
    out.streams.push_back(SeedStream{entry.path(), index, "offline cache"});
  } else {
    KLOG_INFO(kTarget, "offline cache {} passed over: not a {}", entry.path().string(),
              bundle ? "folder" : "regular file");
  }
}

}  // namespace

std::vector<fs::path> seed_bundle_places(std::string_view name,
                                         const std::optional<fs::path>& install_dir,
                                         const fs::path& home) {
  std::vector<fs::path> places;
  if (name.starts_with('/')) {
    // The leading slash is cut off because bundle_under would take it for an empty first step.
    if (auto bundle = bundle_under("/", name.substr(1))) {
      add_once(places, *bundle);
    }
  } else if (name.starts_with(kHome)) {
    // Without a home folder the result would be a relative path, so an empty `home` yields no
    // place.
    if (auto bundle = bundle_under(home, name.substr(kHome.size())); bundle && !home.empty()) {
      add_once(places, *bundle);
    }
  } else if (name.find('/') == std::string_view::npos && bundle_under("/", name)) {
    // bundle_under was called only to validate the name; its result is not used. When
    // `install_dir` is "/Applications" itself, add_once drops the repeat.
    add_once(places, fs::path("/Applications") / std::string(name));
    if (!home.empty()) {
      add_once(places, home / "Applications" / std::string(name));
    }
    if (install_dir) {
      add_once(places, *install_dir / std::string(name));
    }
  }
  return places;
}

FolderSeeds folder_seeds(const fs::path& folder) {
  FolderSeeds out;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // A failed increment also ends the loop, so `ec` has to be tested again afterwards; a listing
  // cut short is dropped whole.
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) {
    KLOG_WARN(kTarget, "offline cache {} offers no seeds: {}", folder.string(), ec.message());
    return {};
  }
  // Directory iteration has no defined order; sorting makes the order of the seeds repeatable.
  std::sort(entries.begin(), entries.end());
  for (const fs::directory_entry& entry : entries) {
    add_folder_entry(entry, out);
  }
  return out;
}

std::vector<Seed> application_seeds(const AppInfo& info, const Settings& settings) {
  std::vector<fs::path> places;
  std::vector<Seed> seeds;
  for (const std::string& candidate : old_app_candidates(info.name, info.install_dir)) {
    // Recorded so that a product's bundle name leading to the same path is skipped further down.
    add_once(places, candidate);
    seeds.emplace_back(bundle_tree(candidate, "installed copy"));
  }
  if (settings.seed_folder) {
    FolderSeeds cache = folder_seeds(*settings.seed_folder);
    seeds.insert(seeds.end(), cache.streams.begin(), cache.streams.end());
    seeds.insert(seeds.end(), cache.bundles.begin(), cache.bundles.end());
  }
  const fs::path home = get_home_path();
  for (const std::string& name : settings.seed_bundles) {
    const auto named = seed_bundle_places(name, info.install_dir, home);
    if (named.empty()) {
      KLOG_WARN(kTarget, "seed bundle \"{}\" of the product is not a bundle path; passed over",
                name);
    }
    for (const fs::path& place : named) {
      // add_once does not say whether it added anything, and a seed may be appended only for a new
      // place, so the test is made here.
      if (std::find(places.begin(), places.end(), place) == places.end()) {
        places.push_back(place);
        seeds.emplace_back(bundle_tree(place, "bundle named by the product"));
      }
    }
  }
  return seeds;
}

std::vector<Seed> component_seeds(const std::string& role, const fs::path& components,
                                  const Settings& settings) {
  std::vector<Seed> seeds{SeedTree{components, {role}, "installed component"}};
  if (settings.seed_folder) {
    // The loop binds to a member of the temporary FolderSeeds, which keeps it alive until the loop
    // ends, so its streams can be moved out.
    for (SeedStream& stream : folder_seeds(*settings.seed_folder).streams) {
      seeds.emplace_back(std::move(stream));
    }
  }
  return seeds;
}

}  // namespace kestrel
