// The parts of a run that do not depend on the feed or the download engine.
#include <map>
#include <system_error>

#include "core/log.h"
#include "install/archive.h"
#include "install/events.h"
#include "install/install.h"
#include "system/paths.h"
#include "system/privileged.h"
#include "system/process.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "kestrel";
}  // namespace

bool is_online_feed_url(std::string_view feed_url) {
  return feed_url.size() >= 4 && feed_url.starts_with("http");
}

void collect_progress(Receiver<std::pair<std::string, std::uint64_t>> messages, AppHandle& app,
                      std::uint64_t total) {
  std::map<std::string, std::uint64_t> table;
  while (auto message = messages.receive()) {
    table[message->first] = message->second;
    std::uint64_t received = 0;
    for (const auto& [key, bytes] : table) {
      // Saturates: the sum is capped at the total anyway.
      received = bytes > UINT64_MAX - received ? UINT64_MAX : received + bytes;
    }
    emit_state(app, InstallState::Downloading, std::nullopt, percentage(received, total), total);
  }
}

bool needs_admin_removal(std::string_view candidate) {
  return candidate.size() > 12 && candidate.starts_with("/Applications");
}

void remove_existing_apps(std::span<const std::string> candidates) {
  for (const auto& candidate : candidates) {
    KLOG_INFO(kTarget, "try remove exist app {}", candidate);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec))) {
      continue;
    }
    fs::remove_all(candidate, ec);
    if (!ec) {
      continue;
    }
    if (needs_admin_removal(candidate)) {
      // The privileged runner keeps every argument one word, so the path goes in as it is.
      (void)execute_command_with_gui_sudo("rm", {"-rf", candidate});
    }
  }
}

void remove_old_app(const std::string& name) {
  const std::string home = utf8_lossy(get_home_path().string());
  const std::vector<std::string> candidates{"/Applications/" + name + ".app",
                                            home + "/Applications/" + name + ".app"};
  remove_existing_apps(candidates);
}

Result<void> run_installer(const fs::path& archive) {
  auto tool = archive_tool_path();
  if (!tool) {
    return fail("exec 7z error");
  }
  const std::string home = utf8_lossy(get_home_path().string());
  const std::string dest = home + "/Applications/";
  const std::vector<std::string> args = extract_arguments(archive.string(), dest);
  KLOG_INFO(kTarget, "run installer: {}", quoted_list(args));

  std::vector<std::string> argv{tool->string()};
  argv.insert(argv.end(), args.begin(), args.end());
  LinkSnapshot before = snapshot_links(dest);
  auto output = run_process(argv);
  if (!output) {
    KLOG_INFO(kTarget, "{}", output.error().text());
    return fail("exec 7z error");
  }
  KLOG_INFO(kTarget, "command exit status {}",
            exit_status_text(output->exit_code, output->term_signal));
  // Links are checked (and escaping ones removed) whatever the exit code.
  auto links = check_new_links(dest, before);
  // A tool killed half-way leaves a partial bundle: that is a failed run, not a success.
  if (auto failed = tool_failure(*output)) {
    KLOG_INFO(kTarget, "7z output: {}", utf8_lossy(output->out));
    return fail(*failed);
  }
  return links;
}

}  // namespace kestrel
