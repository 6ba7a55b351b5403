#include "release_checks.h"

#include <cstdlib>
#include <optional>
#include <system_error>

#include "download/component.h"
#include "install/application.h"
#include "install/archive.h"
#include "install/components.h"

namespace kestrel::feed_tool {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> tested(const fs::path& archive) {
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

// The installer's refusal as one line: its message, and the detail when that adds something.
std::string refusal(const Error& error) {
  std::string text = error.text();
  if (error.detail.empty() || text.find(error.detail) != std::string::npos)
    return text;
  return text + " (" + error.detail + ")";
}

// A folder of its own for the unpacking, as the installer's receiving folders are; removed again
// when this goes, whatever the staging left.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "kestrel-feed-unpack-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr)
      path_ = pattern;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ec;
    if (!path_.empty())
      fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The application archive staged as a run stages it, into a scratch folder chosen as the
// installation folder: the room, the unpacking, the links and the bundle's checks.
std::optional<std::string> application_refusal(const fs::path& archive, std::string_view app_name,
                                               const fs::path& scratch) {
  auto staged = stage_application(default_archive_tool(), VerifiedArchive{archive},
                                  std::string(app_name), scratch);
  if (!staged)
    return refusal(staged.error());
  return std::nullopt;
}

// A support archive unpacked and planned as a run does it: the role, the unpacking, its role's
// entry, the links rooted at each entry, and what each top-level entry would replace.
std::optional<std::string> component_refusal(const ReleaseArchive& a,
                                             std::span<const std::string> roles,
                                             std::vector<std::string>& claimed,
                                             const fs::path& scratch) {
  if (!is_valid_component_role(a.role))
    return "the role cannot be a component's folder name";
  const LocalComponent component{a.role, "", "", a.path.string(), 0};
  auto unpacked = unpack_component(default_archive_tool(), component, scratch);
  if (!unpacked)
    return refusal(unpacked.error());
  auto claimed_now = claim_entries(component, unpacked->entries, roles, claimed);
  if (!claimed_now)
    return refusal(claimed_now.error());
  return std::nullopt;
}

}  // namespace

std::vector<std::string> archive_problems(std::span<const ReleaseArchive> archives,
                                          std::string_view app_name) {
  std::vector<std::string> problems;
  std::vector<std::string> roles;
  for (const auto& a : archives) {
    if (a.role != kInstallerRole)
      roles.push_back(a.role);
  }
  const Scratch scratch;
  if (scratch.path().empty()) {
    problems.push_back("cannot create a folder to unpack the archives in " +
                       fs::temp_directory_path().string());
    return problems;
  }
  std::vector<std::string> claimed;
  for (const auto& a : archives) {
    auto refused = a.role == kInstallerRole ? application_refusal(a.path, app_name, scratch.path())
                                            : component_refusal(a, roles, claimed, scratch.path());
    // An archive the installer cannot unpack has said why; one it can must also test clean.
    if (!refused)
      refused = tested(a.path);
    if (refused)
      problems.push_back(a.role + ": " + *refused);
  }
  return problems;
}

std::vector<std::string> fallback_problems(const Config& main, const Config& fallback) {
  std::vector<std::string> problems;
  if (main.version != fallback.version) {
    problems.push_back("fallback: the fallback feed installs version " + fallback.version +
                       ", the feed " + main.version);
  }
  // This pass compares what the main feed has; the second loop only looks for roles that the
  // fallback feed adds, so a component present in both is not reported twice.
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
