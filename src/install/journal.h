// The commit of a run: every swap of the installation (support component entries and the
// application bundle) and the record file, made as one transaction through a small journal in the
// product data folder.
//
// Before the journal is written, everything new lies unpacked and checked in staging folders on
// the destination file systems, each folder marked complete once its unpacking and checks ended;
// nothing installed has been touched. The journal (written atomically and flushed to disk) lists
// every swap. Then each old entry is renamed aside (into its staging folder), each new one renamed
// in, the record file written, and the journal marked "committed"; only then are the old copies
// and the staging folders deleted and the journal removed. A failed commit puts every old entry and
// the old record back and marks the journal "rolled-back" before it deletes anything. A run that
// finds a journal first finishes it: a committed or rolled-back one is only cleaned up; an
// unfinished one is rolled forward when every new entry still staged is marked complete, or else
// back (every old entry put back, the old record restored). A kill at any instant therefore
// leaves either the old or the new installation once the next run has started, never a mix and
// never nothing.
//
// A journal is trusted only as far as it is the installer's own: every path it names must lie in
// the run's component folder, data folder or a folder that receives the bundle, with the
// installer's own names (staging folders, the bundle, the record). Anything else (a truncated file,
// another product's journal, a staging folder that is a link) makes it damaged: it is moved aside
// for support, nothing it names is touched, and the run goes on. Its staging folders are then
// stale, and the sweep of remove_stale_staging takes them.
//
// Deletions go through remove_owned with the folder that holds each entry as its root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kestrel {

// The journal's file name in the product data folder.
inline constexpr std::string_view kJournalFile = "install-journal.json";

// Inside a staging folder that a journal names, holding that journal's path: while that journal
// exists other runs never sweep the folder, however old; only the journal's own recovery removes
// it. (Older builds left it empty: such a folder is always kept.)
inline constexpr std::string_view kCommitMarker = ".kestrel-commit";

// Inside a staging folder whose unpacking and checks have ended: only what such a folder holds is
// ever moved in by a recovery. The clean-up deletes it first, so a folder half deleted never
// passes for a complete one.
inline constexpr std::string_view kStagedMark = ".kestrel-complete";

// What a journal of this run may name: the folders and the bundle's name.
struct JournalScope {
  std::filesystem::path data;        // the product data folder: the journal and the record
  std::filesystem::path components;  // the component folder
  std::vector<std::filesystem::path> app_folders;  // every folder that may receive the bundle
  std::string bundle;                              // "{name}.app"
};

struct Swap {
  std::filesystem::path target;  // the installed entry, replaced as a whole
  std::filesystem::path staged;  // the new entry, in a staging folder beside the target
  std::filesystem::path aside;   // where the old entry waits, in the same staging folder
  bool had_old = false;          // whether an old entry was there when the journal was written
};

struct CommitPlan {
  std::vector<Swap> swaps;
  // The staging folders of the run, each removed inside its parent once the commit ends.
  std::vector<std::filesystem::path> staging;
  std::filesystem::path records;           // "componments.json"
  std::string new_records;                 // written during the commit
  std::optional<std::string> old_records;  // what a roll-back puts back; nothing: absent
};

// Makes the swaps of `plan` with the journal at `journal`. On an error before the commit is
// complete every swap made is undone and the old record put back (the error says what failed);
// success means every new entry and the new record are in place. The old copies and staging
// folders are deleted afterwards, best effort.
Result<void> commit_plan(const std::filesystem::path& journal, const CommitPlan& plan);

// Finishes what a journal at `journal` describes, if there is one: see the header comment. Logs
// what it did. A damaged journal (unreadable, not the installer's, or naming anything outside
// `scope`) is renamed "{journal}.damaged-{UTC time}-{random}" beside itself, logged at error
// level, and the call succeeds. Fails (the journal kept) when neither direction can be completed,
// for instance when a folder cannot be renamed, or when a damaged journal cannot be moved aside:
// the next run tries again.
Result<void> recover_commit(const std::filesystem::path& journal, const JournalScope& scope);

// The journal's content, for tests: the state ("committing", "committed" or "rolled-back") and
// the plan.
std::string journal_text(const CommitPlan& plan, std::string_view state);
Result<std::pair<std::string, CommitPlan>> parse_journal(std::string_view text);

// The plan with every path in its lexically normal form when each names only what `scope` allows
// (see the header comment); else why not.
Result<CommitPlan> confine_plan(const CommitPlan& plan, const JournalScope& scope);

// Called at each step of the commit with the step's name ("journal", "aside-0", "in-0", ...,
// "records", "committed", "cleanup"; a commit that is undone: "rolled-back" once the journal says
// so, then "cleanup"), after its debug line "commit step {step}". The product
// never sets one; a test sets it to end the process there, as a crash or a power cut would.
using CommitStepHook = void (*)(std::string_view step);
void set_commit_step_hook(CommitStepHook hook);

}  // namespace kestrel
