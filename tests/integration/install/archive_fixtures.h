// Real archives for the extraction tests, made with Debian's 7z, zip and Python's zipfile (for
// entries that no archiver writes from a real folder: "../" names, absolute names, duplicates).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/app_handle.h"
#include "system/process.h"

namespace kestrel::test {

namespace fs = std::filesystem;

// Runs argv in `cwd`, failing the test when it cannot start or exits non-zero.
inline void run_ok(const std::vector<std::string>& argv, const fs::path& cwd) {
  ProcessOptions options;
  options.working_dir = cwd;
  auto out = run_process(argv, options);
  ASSERT_TRUE(out.has_value()) << argv[0] << ": " << out.error().text();
  ASSERT_EQ(out->exit_code, 0) << argv[0] << " failed:\n" << out->out << out->err;
}

// `7z a -snl archive items...` in `cwd` (links stored as links).
inline void make_7z(const fs::path& archive, const fs::path& cwd,
                    const std::vector<std::string>& items) {
  std::vector<std::string> argv{"7z", "a", "-snl", archive.string()};
  argv.insert(argv.end(), items.begin(), items.end());
  run_ok(argv, cwd);
}

// A ZIP from a Python list of entries: ("name", "content") for a file, ("name", "->target") for a
// symbolic link, written in order (duplicates kept).
inline void make_zip_entries(const fs::path& archive,
                             const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string script =
      "import sys, zipfile, stat, warnings, json\n"
      "warnings.simplefilter('ignore')\n"
      "entries = json.loads(sys.argv[2])\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    for name, content in entries:\n"
      "        if content.startswith('->'):\n"
      "            info = zipfile.ZipInfo(name)\n"
      "            info.create_system = 3\n"
      "            info.external_attr = (stat.S_IFLNK | 0o777) << 16\n"
      "            z.writestr(info, content[2:])\n"
      "        else:\n"
      "            z.writestr(name, content)\n";
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, content] : entries) {
    list.push_back({name, content});
  }
  run_ok({"python3", "-c", script, archive.string(), list.dump()}, archive.parent_path());
}

// Every regular file and link under `dir`, relative, sorted; links shown as "name -> target".
inline std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    return out;
  }
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) {
      out.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
    } else if (it->is_regular_file()) {
      out.push_back(rel);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Records every event the code under test emits.
class RecordingApp : public AppHandle {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload.dump());
  }
  void eval(std::string_view, const std::string&) override {}
  void close_window(std::string_view) override {}
  void exit(int) override {}

  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace kestrel::test
