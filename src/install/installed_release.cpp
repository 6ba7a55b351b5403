#include "install/installed_release.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "install/records.h"
#include "system/disk.h"
#include "system/owned_files.h"

namespace kestrel {
namespace fs = std::filesystem;
namespace {

using Json = nlohmann::json;

// A record is a few hundred bytes; anything unreadable counts as no record.
std::optional<Json> read_json(const fs::path& path) {
  constexpr std::size_t kMaxRecordBytes = std::size_t{1} * 1024 * 1024;
  auto text = read_regular_file(path, kMaxRecordBytes);
  if (!text || !*text || (*text)->size() > kMaxRecordBytes) {
    return std::nullopt;
  }
  Json doc = Json::parse(**text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::nullopt;
  }
  return doc;
}

std::string text_of(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The recorded entry names `component`: same version, same non-empty checksum.
bool same_component(const Json& entry, const Component& component) {
  return entry.is_object() && !component.md5.empty() &&
         text_of(entry, "version") == component.version && text_of(entry, "md5") == component.md5;
}

// A folder or a file (an ".asar"), not a link to one somewhere else.
bool is_present(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  return !path.empty() && (fs::is_directory(status) || fs::is_regular_file(status));
}

// What a tree holds, as names, kinds and sizes of every entry (in name order) folded into one
// number: a file gone, added, grown or shrunk, or a link in a folder's place changes it. Content
// of the same size is not read: the run would cost what it saves.
std::string tree_fingerprint(const fs::path& root) {
  std::vector<std::string> entries;
  std::error_code ec;
  const fs::file_status top = fs::symlink_status(root, ec);
  if (fs::is_regular_file(top)) {
    entries.push_back("f " + std::to_string(fs::file_size(root, ec)));
  }
  if (fs::is_directory(top)) {
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
         !ec && it != end; it.increment(ec)) {
      const fs::file_status status = it->symlink_status(ec);
      std::string entry = it->path().lexically_relative(root).string();
      if (fs::is_symlink(status)) {
        entry += " l " + fs::read_symlink(it->path(), ec).string();
      } else if (fs::is_regular_file(status)) {
        entry += " f " + std::to_string(it->file_size(ec));
      } else {
        entry += fs::is_directory(status) ? " d" : " o";
      }
      entries.push_back(std::move(entry));
    }
  }
  std::sort(entries.begin(), entries.end());
  std::uint64_t hash = 1469598103934665603ULL;  // FNV-1a
  for (const std::string& entry : entries) {
    for (const char c : entry + '\n') {
      hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
  }
  return std::to_string(entries.size()) + "-" + std::to_string(hash);
}

// The fingerprints of the bundle and of every component the record lists.
nlohmann::ordered_json fingerprints(const fs::path& data_dir, const fs::path& bundle) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[bundle.string()] = tree_fingerprint(bundle);
  if (const auto records = read_json(data_dir / "componments.json")) {
    for (const auto& [role, entry] : records->items()) {
      if (entry.is_object() && !text_of(entry, "path").empty()) {
        out[text_of(entry, "path")] = tree_fingerprint(text_of(entry, "path"));
      }
    }
  }
  return out;
}

bool trees_unchanged(const Json& release, const fs::path& data_dir, const fs::path& bundle) {
  const auto recorded = release.find("trees");
  if (recorded == release.end() || !recorded->is_object()) {
    return false;
  }
  const nlohmann::ordered_json now = fingerprints(data_dir, bundle);
  for (const auto& [path, print] : now.items()) {
    if (text_of(*recorded, path.c_str()) != print.get<std::string>()) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<void> write_installed_release(const fs::path& data_dir, const std::string& release,
                                     const LocalComponent& application) {
  nlohmann::ordered_json doc;
  doc["release"] = release;
  doc["application"] = to_json(application);
  doc["trees"] = fingerprints(data_dir, fs::path(application.path.value_or(std::string())));
  return write_file_atomically(data_dir / kInstalledReleaseFile,
                               doc.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void forget_installed_release(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(data_dir / kInstalledReleaseFile, ec);
}

bool release_installed(const Config& feed, const fs::path& data_dir, const fs::path& bundle) {
  const auto release = read_json(data_dir / kInstalledReleaseFile);
  const auto records = read_json(data_dir / "componments.json");
  if (!release || !records || text_of(*release, "release") != feed.version) {
    return false;
  }
  std::error_code ec;
  bool application_seen = false;
  for (const Component& component : feed.componments) {
    if (component.role == kInstallerRole) {
      const auto app = release->find("application");
      if (app == release->end() || !same_component(*app, component) ||
          text_of(*app, "path") != bundle.string() ||
          !fs::is_directory(fs::symlink_status(bundle, ec))) {
        return false;
      }
      application_seen = true;
      continue;
    }
    const auto entry = records->find(component.role);
    if (entry == records->end() || !same_component(*entry, component) ||
        !is_present(fs::path(text_of(*entry, "path")))) {
      return false;
    }
  }
  return application_seen && trees_unchanged(*release, data_dir, bundle);
}

}  // namespace kestrel
