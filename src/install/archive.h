// Unpacking archives with the external archive tool "7z".
//
// The tool is an ArchiveTool the caller passes in: for the installer the "7z" next to the running
// executable (the build places it there), and for a build or test binary without one "7z" on
// PATH (default_archive_tool). Every extraction is given -snld20 so that the symbolic-link
// chains of real application bundles (a framework's Versions/Current) unpack.
// Because that switch also lets the tool create links pointing anywhere, every link the
// extraction created is checked afterwards: a link that resolves outside the destination is
// removed and the extraction fails. The tool itself keeps "../" and absolute entries inside the
// destination and does not write through links it has just created. Callers unpack into a
// staging folder of their own and move only what they expect out of it, so a damaged or hostile
// archive never touches what is installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "system/process.h"

namespace kestrel {

// The archive tool that unpacking runs. Whoever installs builds it once (default_archive_tool) and
// passes it down, so a test hands in a stand-in program without changing anything shared.
struct ArchiveTool {
  // Absent when the installer's own folder cannot be determined: every use then fails with its
  // own locate error, as the tool is only needed once something is unpacked.
  std::optional<std::filesystem::path> program;
  // The run's cancel: once requested, a running tool is killed and its step fails as cancelled.
  std::stop_token stop = {};
};

// "7z" beside the executable, else "7z" (looked up on PATH); no program when the executable's
// directory cannot be determined.
ArchiveTool default_archive_tool();

// The tool's arguments for one extraction: "x", "-y", archive, "-o" + dest, "-snld20".
std::vector<std::string> extract_arguments(const std::string& archive, const std::string& dest);

// Runs the archive tool with `args` and waits, the one place that starts it. Logs at info, with
// `target`, the start error ("exec 7z error", kind archive, detail the start error) or
// "command exit status Some(n)" / "None". Fails with `locate_error` (kind archive) when the
// tool cannot be located, and with kind cancelled when `tool.stop` killed it. A run that ends badly
// is a success of this call; see tool_failure.
Result<ProcessOutput> run_archive_tool(const ArchiveTool& tool, std::span<const std::string> args,
                                       std::string_view target, std::string_view locate_error);

// The total unpacked size of the archive's entries, from `7z l -slt` (the sum of every entry's
// "Size = n"). Fails with kind archive when the tool cannot list the archive (a damaged one), with
// the tool's own error line as detail.
Result<std::uint64_t> archive_unpacked_size(const ArchiveTool& tool,
                                            const std::filesystem::path& archive);

// Fails with kind disk_full when `dest`'s filesystem cannot hold the archive unpacked (plus the
// margin of check_free_space), before anything is written: a small archive can expand to fill the
// disk. An archive the tool cannot list passes (with a warning): its unpacking fails on its own.
Result<void> check_room_to_unpack(const ArchiveTool& tool, const std::filesystem::path& archive,
                                  const std::filesystem::path& dest);

// Sniffs the first four bytes: 7z (37 7A BC AF) and ZIP (50 4B 03 04) go to extract_7z; anything
// else fails with "Unknown file format." (kind archive) before the tool runs. Open and read errors
// (a file shorter than four bytes included) are returned as errors. Checks the room first
// (check_room_to_unpack).
Result<void> extract_archive(const ArchiveTool& tool, const std::string& archive,
                             const std::string& dest);

// Runs `7z x -y <archive> -o<dest> -snld20` and waits (log target "kestrel::util"). Fails with
// "failed to create `7z` binary command" when the tool cannot be located, "exec 7z error" when it
// cannot be started, the link error of check_new_links, or the tool_failure text when the tool
// ended with a code other than 0 or through a signal; all kind archive, the tool's error line as
// detail.
Result<void> extract_7z(const ArchiveTool& tool, const std::string& archive,
                        const std::string& dest);

// The line of the tool's output that says what went wrong ("ERROR: ... Data Error", "Can not
// open the file as archive"), else its last non-empty line of standard error, else of standard
// output; the empty text when it printed nothing.
std::string tool_error_line(const ProcessOutput& output);

// What a failed unpacking says about its cause: disk_full when the tool could not write for want
// of space or inodes (7z prints "errno=28 : No space left on device" for both, errno 122 for a
// quota), else archive.
ErrorKind unpack_failure_kind(const ProcessOutput& output);

// The top-level entries of `dir`, by name, sorted; not following links. Fails (kind by errno)
// when the folder cannot be read to its end: a partial list would leave entries behind.
Result<std::vector<std::string>> top_level_entries(const std::filesystem::path& dir);

// A staging folder: removed (through remove_owned, inside its parent) when it goes out of scope,
// whichever way the step ends, unless released to the journal. While it lives, its owner lock
// (an flock on ".owner.lock" inside it) tells every other installer that it is in use.
class StagingDir {
 public:
  StagingDir() = default;
  StagingDir(std::filesystem::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  StagingDir(StagingDir&& other) noexcept;
  StagingDir& operator=(StagingDir&& other) noexcept;
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir();
  const std::filesystem::path& path() const { return path_; }
  // The folder is the journal's now: it stays when this object goes (the lock is still let go).
  void release() { released_ = true; }

 private:
  void reset();
  std::filesystem::path path_;
  int lock_fd_ = -1;
  bool released_ = false;
};

// The owner lock's file name inside a staging folder.
inline constexpr std::string_view kStagingLock = ".owner.lock";

// A new empty staging folder "{parent}/{prefix}XXXXXX", locked by this run before it takes its
// name (it is made under another name and renamed), so a sweep never sees it unlocked while
// this run lives. Fails with the error (kind by errno).
Result<StagingDir> make_staging_dir(const std::filesystem::path& parent, std::string_view prefix);

// The staging folders of a run, beside what they replace: the support components' in the
// component directory, the application's in the folder that receives the bundle.
inline constexpr std::string_view kStagingPrefix = ".kestrel-staging-";

// A staging folder and the folder inside it that an archive was unpacked into.
struct UnpackedStaging {
  StagingDir folder;
  std::filesystem::path unpacked;  // "{folder}/unpacked"
};

// The one way an archive is staged: a new staging folder "{parent}/.kestrel-staging-XXXXXX"
// (make_staging_dir), an empty "unpacked" folder in it, `unpack` run with that folder's path
// (the unpacking and every check of what it left), then the folder's mark of completion
// (kStagedMark, install/journal.h). Fails with the first error, the staging folder removed again.
Result<UnpackedStaging> stage_unpacked(
    const std::filesystem::path& parent,
    const std::function<Result<void>(const std::filesystem::path& unpacked)>& unpack);

// Removes every "{parent}/{prefix}*" folder that no live installer owns: one whose owner lock
// can be taken (or that has none: left by an older build), and that no unfinished commit names
// (a folder whose commit marker names a journal that is still there, or that names none, is left
// for that commit's own recovery). Links of that name
// are not followed. Logs each folder removed or kept. Never fails: a folder that stays (or a
// parent that cannot be read, which is logged) is only taken by the next sweep instead.
void remove_stale_staging(const std::filesystem::path& parent, std::string_view prefix);

// The symbolic links found under `dir` (not following links), identified by path and inode, so
// that links an extraction created can be told from those that were there before.
struct LinkSnapshot {
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> links;  // sorted
  bool contains(const std::filesystem::path& path, std::uint64_t inode) const;
};
LinkSnapshot snapshot_links(const std::filesystem::path& dir);

// Checks every link under `dir` that is not in `before`: one that resolves (following further
// links) outside `dir`, or cannot be resolved at all (a loop), is removed. Fails with
// "unsafe symbolic link in archive: {link} -> {target} points outside {dir}" naming the first
// such link when there was any.
Result<void> check_new_links(const std::filesystem::path& dir, const LinkSnapshot& before);

// "Some(n)" for an exit code, "None" when the program was ended by a signal.
std::string exit_status_text(int exit_code, int term_signal);

// The error text for a run of the tool that did not end with code 0 (a non-zero code or a
// signal), or nothing when it succeeded.
std::optional<std::string> tool_failure(const ProcessOutput& output);

}  // namespace kestrel
