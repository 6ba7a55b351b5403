#include "install/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/escape.h"
#include "core/log.h"
#include "install/components.h"
#include "system/disk.h"
#include "system/owned_files.h"
#include "system/paths.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kestrel";
constexpr std::string_view kCommitting = "committing";
constexpr std::string_view kCommitted = "committed";
constexpr std::string_view kRolledBack = "rolled-back";

std::atomic<CommitStepHook> step_hook{nullptr};

void commit_step(std::string_view step) {
  KLOG_DEBUG(kTarget, "commit step {}", step);
  if (const CommitStepHook hook = step_hook.load()) {
    hook(step);
  }
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

Error rename_error(const fs::path& from, const fs::path& to, const std::error_code& ec) {
  return Error(fmt::format("Could not replace {}", to.string()), error_kind_of_errno(ec.value()),
               fmt::format("rename {} to {}: {} (os error {})", from.string(), to.string(),
                           ec.message(), ec.value()));
}

Result<void> move(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) {
    return fail(rename_error(from, to, ec));
  }
  return {};
}

// A rename is durable once the folder that holds the name is flushed.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    // Best effort: a folder that cannot be flushed still holds the rename; only a power cut
    // could lose it, and nothing here could prevent that.
    (void)::fsync(fd);
    ::close(fd);
  }
}

// The old copies are deleted once the journal says "committed": the new entries' files must be on
// disk by then, or a power cut after the deletion would leave a bundle of empty files and nothing
// to go back to. A first installation replaces nothing, so it does not wait for the disk.
void flush_new_entries(const CommitPlan& plan) {
  for (const auto& swap : plan.swaps) {
    if (!swap.had_old) {
      continue;
    }
    flush_filesystem_of(swap.target.parent_path());
  }
}

void sync_swaps(const CommitPlan& plan) {
  for (const auto& swap : plan.swaps) {
    sync_folder(swap.target.parent_path());
    sync_folder(swap.aside.parent_path());
  }
}

Result<void> write_journal(const fs::path& journal, const CommitPlan& plan,
                           std::string_view state) {
  std::string text;
  try {
    text = journal_text(plan, state);
  } catch (const std::exception& e) {
    return fail("a path of the installation cannot be recorded", ErrorKind::internal, e.what());
  }
  auto written = write_file_atomically(journal, text);
  if (!written) {
    KLOG_ERROR(kTarget, "cannot write the installation journal {}: {}", journal.string(),
               written.error().detail);
  }
  return written;
}

void warn_if_failed(const Result<void>& step) {
  if (!step) {
    KLOG_WARN(kTarget, "{}: {}", step.error().text(), step.error().detail);
  }
}

// After the commit (or a roll-back): old copies and staging folders go, then the journal. The
// marks of completion go first and on their own, flushed: whatever a kill leaves half deleted
// is never taken for a complete staged entry.
void clean_up(const fs::path& journal, const CommitPlan& plan) {
  commit_step("cleanup");
  for (const auto& staging : plan.staging) {
    if (present(staging / kStagedMark)) {
      warn_if_failed(remove_owned(staging / kStagedMark, staging));
      sync_folder(staging);
    }
  }
  for (const auto& staging : plan.staging) {
    warn_if_failed(remove_owned(staging, staging.parent_path()));
  }
  warn_if_failed(remove_owned(journal, journal.parent_path()));
  sync_folder(journal.parent_path());
}

Result<void> write_records(const CommitPlan& plan, bool fresh) {
  if (plan.records.empty()) {
    return {};
  }
  if (fresh) {
    return write_file_atomically(plan.records, plan.new_records);
  }
  if (plan.old_records) {
    return write_file_atomically(plan.records, *plan.old_records);
  }
  return remove_owned(plan.records, plan.records.parent_path());
}

// A new entry still staged is moved in only from a folder marked complete: an entry that a
// killed clean-up left half deleted, or one that an older build staged without the mark, is
// never taken for a whole one.
Result<void> check_complete(const CommitPlan& plan) {
  for (const auto& swap : plan.swaps) {
    if (!present(swap.staged)) {
      continue;
    }
    const fs::path staging = swap.staged.parent_path().parent_path();
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(staging / kStagedMark, ec))) {
      return fail(fmt::format("Could not finish the installation of {}", swap.target.string()),
                  ErrorKind::internal,
                  fmt::format("{} is not known to be complete", swap.staged.string()));
    }
  }
  return {};
}

// Every swap in order: old entry aside, new entry in. Steps already made (a commit that an
// earlier run left half done) are recognised and skipped.
Result<void> swap_forward(const CommitPlan& plan) {
  KESTREL_TRY(check_complete(plan));
  for (std::size_t i = 0; i < plan.swaps.size(); ++i) {
    const Swap& swap = plan.swaps[i];
    if (!present(swap.staged)) {
      // Moved in already when the target is there and is not the old entry still in place.
      const bool moved_in = present(swap.target) && (!swap.had_old || present(swap.aside));
      if (!moved_in) {
        return fail(fmt::format("Could not finish the installation of {}", swap.target.string()),
                    ErrorKind::internal, swap.staged.string() + " is gone");
      }
      continue;
    }
    if (present(swap.target)) {
      if (present(swap.aside)) {
        return fail(fmt::format("Could not finish the installation of {}", swap.target.string()),
                    ErrorKind::internal,
                    fmt::format("both {} and {} exist", swap.target.string(), swap.aside.string()));
      }
      KESTREL_TRY(move(swap.target, swap.aside));
    }
    commit_step(fmt::format("aside-{}", i));
    KESTREL_TRY(move(swap.staged, swap.target));
    commit_step(fmt::format("in-{}", i));
  }
  return {};
}

// Every swap undone, last first: a new entry goes back into its staging folder and the old one
// comes back. Goes on after an error so that as much as possible is restored.
Result<void> swap_back(const CommitPlan& plan) {
  Result<void> outcome;
  auto keep_first = [&](Result<void> step) {
    if (!step && outcome) {
      outcome = std::move(step);
    }
  };
  for (auto it = plan.swaps.rbegin(); it != plan.swaps.rend(); ++it) {
    const Swap& swap = *it;
    const bool new_in =
        present(swap.target) && !present(swap.staged) && (present(swap.aside) || !swap.had_old);
    if (new_in) {
      keep_first(move(swap.target, swap.staged));
    }
    if (present(swap.aside) && !present(swap.target)) {
      keep_first(move(swap.aside, swap.target));
    }
  }
  return outcome;
}

Result<void> roll_back(const fs::path& journal, const CommitPlan& plan) {
  auto back = swap_back(plan);
  if (back) {
    back = write_records(plan, false);
  }
  if (!back) {
    KLOG_ERROR(kTarget, "cannot undo the unfinished installation: {}", back.error().detail);
    return back;
  }
  sync_swaps(plan);
  // Before anything is deleted: a kill during the clean-up must find an undone commit, never one
  // to finish with what is left of its staging folders.
  KESTREL_TRY(write_journal(journal, plan, kRolledBack));
  commit_step("rolled-back");
  KLOG_INFO(kTarget, "the unfinished installation was undone; the earlier one is kept");
  clean_up(journal, plan);
  return {};
}

// From the journal on: swaps, records, "committed". Any error before "committed" is the caller's
// to undo.
Result<void> roll_forward(const fs::path& journal, const CommitPlan& plan) {
  KESTREL_TRY(swap_forward(plan));
  flush_new_entries(plan);
  sync_swaps(plan);
  KESTREL_TRY(write_records(plan, true));
  commit_step("records");
  KESTREL_TRY(write_journal(journal, plan, kCommitted));
  commit_step("committed");
  return {};
}

// A journal is a few records and paths; anything far larger is not one of ours.
constexpr std::size_t kJournalLimit = 16 << 20;

// The journal's bytes: a regular file (never through a link, never a wait on a FIFO), read whole.
Result<std::string> read_journal_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return fail(fmt::format("it cannot be opened: {}",
                            std::error_code(errno, std::generic_category()).message()));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kJournalLimit) {
    ::close(fd);
    return fail("it is not a regular file of a journal's size");
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(fmt::format("it cannot be read: {}",
                              std::error_code(err, std::generic_category()).message()));
    }
    if (n == 0 || text.size() + static_cast<std::size_t>(n) > kJournalLimit) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// "20270104T082412Z", for the name of a journal kept aside.
std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &parts);
  return out;
}

// A damaged journal stays for support under a name no run reads; nothing it names is touched.
Result<void> set_aside(const fs::path& journal, const std::string& why) {
  const fs::path aside =
      journal.parent_path() / fmt::format("{}.damaged-{}-{}", journal.filename().string(),
                                          utc_stamp(), make_uuid_v4().substr(0, 8));
  std::error_code ec;
  fs::rename(journal, aside, ec);
  if (ec) {
    KLOG_ERROR(kTarget, "the installation journal {} is damaged ({}) and cannot be moved away: {}",
               quoted(journal), why, ec.message());
    return fail(Error("An earlier installation could not be finished",
                      error_kind_of_errno(ec.value()),
                      fmt::format("{} is damaged and cannot be moved away ({}): move it away and "
                                  "try again",
                                  journal.string(), ec.message())));
  }
  sync_folder(journal.parent_path());
  KLOG_ERROR(kTarget,
             "the installation journal {} is damaged ({}); it is kept as {} and nothing it names "
             "is touched",
             quoted(journal), why, quoted(aside));
  return {};
}

// The staging folders a journal names must be real folders, and so must the folder inside each
// that holds the new entries: a link there would move someone else's files in or out.
Result<void> check_staging_on_disk(const CommitPlan& plan) {
  for (const auto& staging : plan.staging) {
    for (const fs::path& folder : {staging, staging / "unpacked"}) {
      std::error_code ec;
      const auto status = fs::symlink_status(folder, ec);
      if (fs::exists(status) && !fs::is_directory(status)) {
        return fail(fmt::format("{} is not a folder of the installer's", folder.string()));
      }
    }
  }
  return {};
}

// The journal at `journal` as this run may act on it, or why it is damaged.
Result<std::pair<std::string, CommitPlan>> load_journal(const fs::path& journal,
                                                        const JournalScope& scope) {
  const std::string text = KESTREL_TRY(read_journal_file(journal));
  auto [state, plan] = KESTREL_TRY(parse_journal(text));
  CommitPlan confined = KESTREL_TRY(confine_plan(plan, scope));
  KESTREL_TRY(check_staging_on_disk(confined));
  return std::pair{std::move(state), std::move(confined)};
}

}  // namespace

void set_commit_step_hook(CommitStepHook hook) {
  step_hook.store(hook);
}

std::string journal_text(const CommitPlan& plan, std::string_view state) {
  nlohmann::ordered_json out;
  out["state"] = state;
  out["swaps"] = nlohmann::ordered_json::array();
  for (const auto& swap : plan.swaps) {
    out["swaps"].push_back({{"target", swap.target.string()},
                            {"staged", swap.staged.string()},
                            {"aside", swap.aside.string()},
                            {"had_old", swap.had_old}});
  }
  out["staging"] = nlohmann::ordered_json::array();
  for (const auto& staging : plan.staging) {
    out["staging"].push_back(staging.string());
  }
  out["records"] = plan.records.string();
  out["new_records"] = plan.new_records;
  out["old_records"] =
      plan.old_records ? nlohmann::ordered_json(*plan.old_records) : nlohmann::ordered_json();
  // Paths that are not UTF-8 would make dump() throw; the journal is read back by this program
  // only, and a replaced byte would name another path, so such a plan is refused by the caller.
  return out.dump(1);
}

Result<std::pair<std::string, CommitPlan>> parse_journal(std::string_view text) {
  try {
    const auto in = nlohmann::json::parse(text);
    CommitPlan plan;
    for (const auto& swap : in.at("swaps")) {
      plan.swaps.push_back({swap.at("target").get<std::string>(),
                            swap.at("staged").get<std::string>(),
                            swap.at("aside").get<std::string>(), swap.at("had_old").get<bool>()});
    }
    for (const auto& staging : in.at("staging")) {
      plan.staging.emplace_back(staging.get<std::string>());
    }
    plan.records = in.at("records").get<std::string>();
    plan.new_records = in.at("new_records").get<std::string>();
    if (!in.at("old_records").is_null()) {
      plan.old_records = in.at("old_records").get<std::string>();
    }
    const std::string state = in.at("state").get<std::string>();
    if (state != kCommitting && state != kCommitted && state != kRolledBack) {
      return fail("unknown journal state " + state);
    }
    return std::pair{state, std::move(plan)};
  } catch (const std::exception& e) {
    return fail(fmt::format("the installation journal is damaged: {}", e.what()));
  }
}

namespace {

// `p` lexically normal and without a trailing separator: "a/b/../c/" is "a/c".
fs::path normal(const fs::path& p) {
  fs::path out = p.lexically_normal();
  return out.has_filename() || !out.has_parent_path() ? out : out.parent_path();
}

// The same folder: the same spelling, or the same folder on disk under another one (a data
// folder reached through a link).
bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return normal(a) == normal(b) || fs::equivalent(a, b, ec);
}

// One name of an entry: not empty, not "." or "..", no separator.
bool plain_name(const fs::path& name) {
  const std::string text = name.string();
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos;
}

Error outside(std::string_view what, const fs::path& path) {
  return Error(fmt::format("the {} {} is not the installer's", what, quoted(path)));
}

// The staging folders: each directly in the component folder or a folder of the bundle, named
// as the installer names them, each once.
Result<std::vector<fs::path>> confine_staging(const CommitPlan& plan, const JournalScope& scope) {
  std::vector<fs::path> out;
  for (const auto& raw : plan.staging) {
    const fs::path staging = normal(raw);
    const std::string name = staging.filename().string();
    const bool in_owned = same_folder(staging.parent_path(), scope.components) ||
                          std::any_of(scope.app_folders.begin(), scope.app_folders.end(),
                                      [&](const fs::path& folder) {
                                        return same_folder(staging.parent_path(), folder);
                                      });
    if (!staging.is_absolute() || !in_owned || !name.starts_with(kStagingPrefix) ||
        name.size() == kStagingPrefix.size() || !plain_name(staging.filename()) ||
        std::find(out.begin(), out.end(), staging) != out.end()) {
      return fail(outside("staging folder", raw));
    }
    out.push_back(staging);
  }
  return out;
}

// The names a swap may have: in the component folder an entry of an archive (never one of the
// installer's own names), "node_modules.asar_tmp" becoming "node_modules.asar"; beside the bundle
// only the bundle.
bool swap_names_fit(const Swap& swap, bool component, const JournalScope& scope) {
  const std::string target = swap.target.filename().string();
  const std::string staged = swap.staged.filename().string();
  const std::string aside = swap.aside.filename().string();
  if (!component) {
    return target == scope.bundle && staged == scope.bundle && aside == ".previous.app";
  }
  const bool renamed = target == "node_modules.asar" && staged == "node_modules.asar_tmp";
  return plain_name(swap.target.filename()) && !is_reserved_entry(target) &&
         (staged == target || renamed) && aside == ".previous-" + target;
}

Result<Swap> confine_swap(const Swap& raw, const std::vector<fs::path>& staging,
                          const JournalScope& scope) {
  Swap swap{normal(raw.target), normal(raw.staged), normal(raw.aside), raw.had_old};
  const fs::path folder = swap.aside.parent_path();
  const bool listed = std::find(staging.begin(), staging.end(), folder) != staging.end();
  if (!swap.target.is_absolute() || !listed || swap.staged.parent_path() != folder / "unpacked" ||
      swap.target.parent_path() != folder.parent_path()) {
    return fail(outside("swap of", raw.target));
  }
  const bool component = same_folder(folder.parent_path(), scope.components);
  if (!swap_names_fit(swap, component, scope)) {
    return fail(outside("swap of", raw.target));
  }
  return swap;
}

}  // namespace

Result<CommitPlan> confine_plan(const CommitPlan& plan, const JournalScope& scope) {
  CommitPlan out;
  out.staging = KESTREL_TRY(confine_staging(plan, scope));
  std::set<fs::path> seen;
  for (const auto& raw : plan.swaps) {
    Swap swap = KESTREL_TRY(confine_swap(raw, out.staging, scope));
    for (const fs::path* p : {&swap.target, &swap.staged, &swap.aside}) {
      if (!seen.insert(*p).second) {
        return fail(outside("swap of", raw.target));
      }
    }
    out.swaps.push_back(std::move(swap));
  }
  if (!plan.records.empty()) {
    out.records = normal(plan.records);
    if (out.records.filename() != "componments.json" ||
        !same_folder(out.records.parent_path(), scope.data) || !out.records.is_absolute()) {
      return fail(outside("record", plan.records));
    }
  }
  out.new_records = plan.new_records;
  out.old_records = plan.old_records;
  return out;
}

Result<void> commit_plan(const fs::path& journal, const CommitPlan& planned) {
  CommitPlan plan = planned;
  for (auto& swap : plan.swaps) {
    swap.had_old = present(swap.target);
  }
  auto prepared = [&]() -> Result<void> {
    for (const auto& staging : plan.staging) {
      // Marks the folder as the journal's before the journal exists: a sweep never takes it
      // while that journal is there.
      KESTREL_TRY(write_file_atomically(staging / kCommitMarker, journal.string()));
    }
    return write_journal(journal, plan, kCommitting);
  }();
  if (!prepared) {
    for (const auto& staging : plan.staging) {
      // A folder marked for a commit that never began is one no sweep takes: say so.
      if (auto removed = remove_owned(staging, staging.parent_path()); !removed) {
        KLOG_WARN(kTarget, "{}: {}", removed.error().text(), removed.error().detail);
      }
    }
    return prepared;
  }
  commit_step("journal");
  if (auto forward = roll_forward(journal, plan); !forward) {
    KLOG_ERROR(kTarget, "the installation could not be completed: {}", forward.error().detail);
    // roll_back logs its own failure and leaves the journal for the next run to finish; the
    // caller needs why the commit failed, not why the undo did.
    (void)roll_back(journal, plan);
    return forward;
  }
  clean_up(journal, plan);
  return {};
}

Result<void> recover_commit(const fs::path& journal, const JournalScope& scope) {
  if (!present(journal)) {
    return {};
  }
  auto loaded = load_journal(journal, scope);
  if (!loaded) {
    return set_aside(journal, loaded.error().text());
  }
  const auto& [state, plan] = *loaded;
  if (state == kCommitted || state == kRolledBack) {
    KLOG_INFO(kTarget, "cleaning up after the installation that {} with {}",
              state == kCommitted ? "ended" : "was undone", journal.string());
    clean_up(journal, plan);
    return {};
  }
  KLOG_INFO(kTarget, "finishing the unfinished installation of {}", journal.string());
  if (auto forward = roll_forward(journal, plan); forward) {
    KLOG_INFO(kTarget, "the unfinished installation was completed");
    clean_up(journal, plan);
    return {};
  } else {
    KLOG_WARN(kTarget, "cannot complete the unfinished installation: {}", forward.error().detail);
  }
  if (auto back = roll_back(journal, plan); !back) {
    return fail(back.error().with_message("An earlier installation could not be finished"));
  }
  return {};
}

}  // namespace kestrel
