/*
 * Turns component lists into compact JSON keyed by role and replaces record files on disk through
 * write_file_atomically. One text builder derives each path from a folder, the other keeps the
 * path the component carries; both share to_json. The merging update feeds the first builder's
 * text back through the parser, so a full write and a partial one follow the same path rule.
 */
#include "install/records.h"

#include <fstream>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "core/log.h"
#include "system/disk.h"
#include "system/paths.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

Json to_json(const LocalComponent& component) {
  Json out = Json::object();
  out["role"] = component.role;
  out["version"] = component.version;
  out["size"] = component.size;
  out["md5"] = component.md5;
  out["path"] = component.path ? Json(fs::path(*component.path).string()) : Json(nullptr);
  return out;
}

std::string components_json_text(const fs::path& dir, std::span<const LocalComponent> components) {
  // Roles are unique keys and a later component replaces an earlier one; the readers of this
  // file do not depend on the order of its keys, so they are kept in feed order.
  Json out = Json::object();
  for (const auto& component : components) {
    fs::path p = dir / component.role;
    std::error_code ec;
    // A lookup that fails also counts as absent, so the .asar path is recorded then too.
    if (component.role == "node_modules" && !fs::exists(p, ec)) {
      p = dir / "node_modules.asar";
    }
    // The span is read-only, so a copy takes the derived path, which overrides whatever path the
    // component came with.
    LocalComponent record = component;
    record.path = p.string();
    out[component.role] = to_json(record);
  }
  // With the default strict handler, dump would throw on a path that is not UTF-8.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string component_records_text(std::span<const LocalComponent> components) {
  Json out = Json::object();
  for (const auto& component : components) {
    out[component.role] = to_json(component);
  }
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<void> write_components_json(const fs::path& path, const fs::path& dir,
                                   std::span<const LocalComponent> components) {
  std::string text;
  try {
    text = components_json_text(dir, components);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return write_file_atomically(path, text);
}

Result<void> update_components_json(const fs::path& path, const fs::path& dir,
                                    std::span<const LocalComponent> installed) {
  Json out = Json::object();
  std::error_code ec;
  if (fs::exists(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    Json old = Json::parse(in, nullptr, false);
    if (old.is_object()) {
      out = std::move(old);
    }
  }
  try {
    const Json fresh = Json::parse(components_json_text(dir, installed));
    // Roles not installed in this run keep their old entries: a record of a and b updated with b
    // and c ends as a, new b, c.
    for (const auto& [role, record] : fresh.items()) {
      out[role] = record;
    }
    return write_file_atomically(path, out.dump(-1, ' ', false, Json::error_handler_t::replace));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

void write_extra_app_info(const std::string& name, const std::string& info) {
  if (info.empty()) {
    return;
  }
  // Logged before the folder lookup, so the information reaches the log even when no folder is
  // found and nothing is written.
  KLOG_INFO("kestrel", "write_extra_app_info {}", info);
  auto dir = get_appdata_dir(name);
  if (!dir) {
    return;
  }
  if (auto written = write_file_atomically(*dir / "app-extra-info.json", info); !written) {
    KLOG_WARN("kestrel", "cannot write app-extra-info.json: {}", written.error().detail);
  }
}

}  // namespace kestrel
