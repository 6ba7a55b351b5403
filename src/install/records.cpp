#include "install/records.h"

#include <fstream>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "core/log.h"
#include "system/paths.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

std::string errno_text(int err) {
  return fmt::format("{} (os error {})", std::error_code(err, std::generic_category()).message(),
                     err);
}

Result<void> write_whole_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    return fail(errno_text(errno));
  }
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    return fail(errno_text(errno != 0 ? errno : EIO));
  }
  return {};
}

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
    if (component.role == "node_modules" && !fs::exists(p, ec)) {
      p = dir / "node_modules.asar";
    }
    LocalComponent record = component;
    record.path = p.string();
    out[component.role] = to_json(record);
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
  return write_whole_file(path, text);
}

void write_extra_app_info(const std::string& name, const std::string& info) {
  if (info.empty()) {
    return;
  }
  KLOG_INFO("kestrel", "write_extra_app_info {}", info);
  auto dir = get_appdata_dir(name);
  if (!dir) {
    return;
  }
  (void)write_whole_file(*dir / "app-extra-info.json", info);
}

}  // namespace kestrel
