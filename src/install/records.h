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

// The same object for components whose `path` already says where each lies.
std::string component_records_text(std::span<const LocalComponent> components);

// Replaces `path` with components_json_text (write_file_atomically: a new file beside it, mode
// 0666 less the umask, flushed and renamed over), so a reader never sees a half-written record.
// Fails with the open or write error.
Result<void> write_components_json(const std::filesystem::path& path,
                                   const std::filesystem::path& dir,
                                   std::span<const LocalComponent> components);

// After a run that failed part-way: the record at `path` (kept as it is when unreadable) with the
// entries of the components that were replaced in this run put in, so it tells what lies in
// `dir`. Written as write_components_json writes.
Result<void> update_components_json(const std::filesystem::path& path,
                                    const std::filesystem::path& dir,
                                    std::span<const LocalComponent> installed);

// Writes (replaces, as write_components_json) `info` byte for byte to "{appdata dir of
// name}/app-extra-info.json" after logging "write_extra_app_info {info}"; nothing at all for an
// empty `info`. Does not create the directory. Never fails towards the caller (the page's extra
// information is not worth failing an installation over); a write that fails is logged.
void write_extra_app_info(const std::string& name, const std::string& info);

}  // namespace kestrel
