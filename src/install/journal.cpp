#include "install/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "system/disk.h"
#include "system/owned_files.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kestrel";
constexpr std::string_view kCommitting = "committing";
constexpr std::string_view kCommitted = "committed";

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

// After the commit (or a roll-back): old copies and staging folders go, then the journal.
void clean_up(const fs::path& journal, const CommitPlan& plan) {
  commit_step("cleanup");
  for (const auto& staging : plan.staging) {
    if (auto removed = remove_owned(staging, staging.parent_path()); !removed) {
      KLOG_WARN(kTarget, "{}: {}", removed.error().text(), removed.error().detail);
    }
  }
  if (auto removed = remove_owned(journal, journal.parent_path()); !removed) {
    KLOG_WARN(kTarget, "{}: {}", removed.error().text(), removed.error().detail);
  }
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

// Every swap in order: old entry aside, new entry in. Steps already made (a commit that an
// earlier run left half done) are recognised and skipped.
Result<void> swap_forward(const CommitPlan& plan) {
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

Result<std::string> read_small_file(const fs::path& path) {
  if (!is_regular_or_absent(path)) {
    return fail(fmt::format("{} is not a regular file: move it away and try again", path.string()),
                ErrorKind::permission, path.string());
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    return fail(fmt::format("cannot read {}", path.string()), ErrorKind::internal, path.string());
  }
  return text.str();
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
    if (state != kCommitting && state != kCommitted) {
      return fail("unknown journal state " + state);
    }
    return std::pair{state, std::move(plan)};
  } catch (const std::exception& e) {
    return fail(fmt::format("the installation journal is damaged: {}", e.what()));
  }
}

Result<void> commit_plan(const fs::path& journal, const CommitPlan& planned) {
  CommitPlan plan = planned;
  for (auto& swap : plan.swaps) {
    swap.had_old = present(swap.target);
  }
  auto prepared = [&]() -> Result<void> {
    for (const auto& staging : plan.staging) {
      // Marks the folder as the journal's before the journal exists: a sweep never takes it.
      KESTREL_TRY(write_file_atomically(staging / kCommitMarker, ""));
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

Result<void> recover_commit(const fs::path& journal) {
  if (!present(journal)) {
    return {};
  }
  const std::string text = KESTREL_TRY(read_small_file(journal));
  auto parsed = parse_journal(text);
  if (!parsed) {
    // Written atomically, so a damaged journal was not written by a run: nothing can be trusted
    // from it, and nothing is touched.
    KLOG_ERROR(kTarget, "{}: {}", parsed.error().text(), journal.string());
    return fail(Error("An earlier installation could not be finished", ErrorKind::internal,
                      fmt::format("{}: {}", journal.string(), parsed.error().text())));
  }
  const auto& [state, plan] = *parsed;
  if (state == kCommitted) {
    KLOG_INFO(kTarget, "cleaning up after the installation that ended with {}", journal.string());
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
