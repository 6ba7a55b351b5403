/*
 * Renders a RunResult as indented JSON text and hands it to an atomic file write. The whole text
 * exists before the target path is touched.
 */
#include "app/run_result.h"

#include <nlohmann/json.hpp>

#include "core/redact.h"
#include "system/disk.h"

namespace kestrel {

std::string run_result_json(const RunResult& r) {
  nlohmann::ordered_json doc;
  doc["format"] = 1;
  doc["exit_code"] = r.exit_code;
  doc["outcome"] = r.outcome;
  // An empty kind becomes null, so a script can test for a failure without comparing strings. Both
  // branches name the JSON type because the conditional operator needs a common one.
  doc["kind"] = r.kind.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.kind);
  doc["message"] = r.message;
  doc["cause"] = r.cause;
  doc["feed_url"] = redact_userinfo(r.feed_url);
  doc["version"] = r.version;
  doc["install_path"] = r.install_path;
  auto components = nlohmann::ordered_json::array();
  for (const ComponentResult& c : r.components) {
    // A list made up only of pairs that start with a string becomes a JSON object, not an array.
    components.push_back({{"role", c.role}, {"version", c.version}, {"path", c.path}});
  }
  doc["components"] = std::move(components);
  doc["bytes_downloaded"] = r.bytes_downloaded;
  doc["bytes_reused"] = r.bytes_reused;
  doc["duration_seconds"] = r.duration_seconds;
  doc["log_path"] = r.log_path;
  // Replacement characters instead of an exception for a cause that is not UTF-8 (a path).
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Result<void> write_run_result(const std::filesystem::path& path, const RunResult& result) {
  return write_file_atomically(path, run_result_json(result));
}

}  // namespace kestrel
