// The machine-readable end of a run (--result-json): what a deployment script reads instead of
// parsing the terminal. Written atomically at the end of every run that got past its arguments,
// on failure and on cancel too, so that a script never reads half a file or a stale one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace kestrel {

struct ComponentResult {
  std::string role;
  std::string version;
  std::string path;
};

struct RunResult {
  int exit_code = 0;
  // "installed", "already installed", "failed" or "cancelled".
  std::string outcome;
  std::string kind;      // the failure's kind ("network", "cancelled"...); empty on success
  std::string message;   // the sentence the user was shown
  std::string cause;     // the first specific cause
  std::string feed_url;  // credentials are removed before it is written
  std::string version;   // installed, or found already installed
  std::string install_path;
  std::vector<ComponentResult> components;
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t bytes_reused = 0;  // resumed, cached or taken from what was on disk
  double duration_seconds = 0;
  std::string log_path;
};

// The file's text: one JSON object, keys in a fixed order, `format` first.
std::string run_result_json(const RunResult& result);

// Replaces `path` with the result (a new file renamed over it: never written through a link).
Result<void> write_run_result(const std::filesystem::path& path, const RunResult& result);

}  // namespace kestrel
