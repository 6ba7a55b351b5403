#include "release_checks.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>

#include "install/archive.h"

namespace kestrel::feed_tool {
namespace {

// Every entry path of the archive, from "7z l -slt" (the first "Path = " is the archive itself),
// or the tool's error line.
Result<std::vector<std::string>> list_entries(const std::filesystem::path& archive) {
  const std::vector<std::string> args = {"l", "-slt", "-ba", archive.string()};
  const auto output = KESTREL_TRY(
      run_archive_tool(default_archive_tool(), args, "kestrel-feed", "cannot find the 7z tool"));
  if (!output.success()) {
    const std::string line = tool_error_line(output);
    return fail("7z cannot list the archive: " + (line.empty() ? "no output" : line));
  }
  std::vector<std::string> paths;
  std::size_t pos = 0;
  const std::string& out = output.out;
  while (pos < out.size()) {
    auto end = out.find('\n', pos);
    if (end == std::string::npos)
      end = out.size();
    std::string line = out.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.starts_with("Path = "))
      paths.push_back(line.substr(7));
    pos = end + 1;
  }
  return paths;
}

std::string top_level(const std::string& path) {
  return path.substr(0, path.find('/'));
}

bool ignored_by_installer(std::string_view name) {
  return name == "__MACOSX" || name == ".DS_Store" || name.starts_with("._");
}

std::optional<std::string> tested(const std::filesystem::path& archive) {
  const std::vector<std::string> args = {"t", archive.string()};
  auto output =
      run_archive_tool(default_archive_tool(), args, "kestrel-feed", "cannot find the 7z tool");
  if (!output)
    return output.error().text();
  if (output->success())
    return std::nullopt;
  const std::string line = tool_error_line(*output);
  return "\"7z t\" fails: " + (line.empty() ? std::string("no output") : line);
}

void application_layout(const std::string& role, const std::vector<std::string>& paths,
                        std::string_view app_name, std::vector<std::string>& problems) {
  const std::string bundle = std::string(app_name) + ".app";
  std::set<std::string> others;
  for (const auto& path : paths) {
    const std::string top = top_level(path);
    if (top != bundle && !ignored_by_installer(top))
      others.insert(top);
  }
  for (const auto& other : others) {
    problems.push_back(role + ": the application archive holds \"" + other + "\" beside \"" +
                       bundle +
                       "\"; the installer accepts only the bundle, __MACOSX, .DS_Store "
                       "and ._* there");
  }
  if (std::find(paths.begin(), paths.end(), bundle + "/Contents/Info.plist") == paths.end()) {
    problems.push_back(role + ": the application archive has no \"" + bundle +
                       "/Contents/Info.plist\"");
  }
}

}  // namespace

bool is_reserved_top_level_name(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kReserved = {
      kInstallerCacheRole,    "componments.json", "app-extra-info.json", "signed-feed-version",
      "install-journal.json", ".install.lock",    ".kestrel-commit"};
  return std::find(kReserved.begin(), kReserved.end(), name) != kReserved.end() ||
         name.starts_with(".kestrel-staging-");
}

std::vector<std::string> archive_problems(std::span<const ReleaseArchive> archives,
                                          std::string_view app_name) {
  std::vector<std::string> problems;
  std::set<std::string, std::less<>> roles;
  for (const auto& a : archives)
    roles.insert(a.role);
  std::map<std::string, std::string> owner;  // top-level entry -> the role whose archive has it
  for (const auto& a : archives) {
    auto paths = list_entries(a.path);
    if (!paths) {
      problems.push_back(a.role + ": " + paths.error().text());
      continue;
    }
    if (auto failed = tested(a.path))
      problems.push_back(a.role + ": " + *failed);
    if (a.role == kInstallerRole) {
      application_layout(a.role, *paths, app_name, problems);
      continue;
    }
    std::set<std::string> tops;
    for (const auto& path : *paths)
      tops.insert(top_level(path));
    if (tops.empty())
      problems.push_back(a.role + ": the archive is empty");
    for (const auto& top : tops) {
      if (is_reserved_top_level_name(top)) {
        problems.push_back(a.role + ": the entry \"" + top +
                           "\" would replace a file the installer keeps for itself");
      } else if (top != a.role && roles.contains(top)) {
        problems.push_back(a.role + ": the entry \"" + top +
                           "\" would replace the folder of the component \"" + top + "\"");
      } else if (auto [it, fresh] = owner.emplace(top, a.role); !fresh) {
        problems.push_back(a.role + ": the entry \"" + top + "\" is also in the archive of \"" +
                           it->second + "\"");
      }
    }
  }
  return problems;
}

std::vector<std::string> fallback_problems(const Config& main, const Config& fallback) {
  std::vector<std::string> problems;
  if (main.version != fallback.version) {
    problems.push_back("fallback: the fallback feed installs version " + fallback.version +
                       ", the feed " + main.version);
  }
  for (const auto& c : main.componments) {
    const Component* other = find_component(fallback, c.role);
    if (!other) {
      problems.push_back(c.role + ": missing from the fallback feed");
      continue;
    }
    if (other->md5 != c.md5)
      problems.push_back(c.role + ": the fallback feed gives another checksum");
    if (other->size != c.size) {
      problems.push_back(c.role + ": the fallback feed gives the size " +
                         std::to_string(other->size) + ", the feed " + std::to_string(c.size));
    }
    // The installer's own entry carries the feed's version, compared above.
    if (other->version != c.version && c.role != kInstallerRole)
      problems.push_back(c.role + ": the fallback feed gives the version " + other->version);
  }
  for (const auto& c : fallback.componments) {
    if (!find_component(main, c.role))
      problems.push_back(c.role + ": only in the fallback feed");
  }
  return problems;
}

}  // namespace kestrel::feed_tool
