// The two record files left in the product data directory for the installed application:
// "componments.json" (spelled so), which lists the support components a run unpacked, and
// "app-extra-info.json", which holds the page's extra information verbatim.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "download/component.h"

namespace kestrel {

// {"role":..,"version":..,"size":..,"md5":..,"path":..} in this key order; path null when absent.
nlohmann::ordered_json to_json(const LocalComponent& component);

// The content of "componments.json": one compact object from role to the component's record with
// path = "{dir}/{role}", or "{dir}/node_modules.asar" for a "node_modules" component that left no
// folder. A later component wins over an earlier one of the same role. Paths that are not UTF-8
// have their invalid bytes replaced by U+FFFD.
std::string components_json_text(const std::filesystem::path& dir,
                                 std::span<const LocalComponent> components);

// Writes components_json_text to `path` (created or truncated, mode 0666 less the umask). Fails
// with the open or write error.
Result<void> write_components_json(const std::filesystem::path& path,
                                   const std::filesystem::path& dir,
                                   std::span<const LocalComponent> components);

// Writes `info` byte for byte to "{appdata dir of name}/app-extra-info.json" after logging
// "write_extra_app_info {info}"; nothing at all for an empty `info`. Does not create the
// directory; every failure is silent.
void write_extra_app_info(const std::string& name, const std::string& info);

}  // namespace kestrel
