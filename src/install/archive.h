// Unpacking archives with the external archive tool "7z".
//
// The tool is the "7z" next to the running executable (the build places it there); a build or
// test binary without one falls back to "7z" on PATH. Every extraction is given -snld20 so that
// the symbolic-link chains of real application bundles (a framework's Versions/Current) unpack.
// Because that switch also lets the tool create links pointing anywhere, every link the
// extraction created is checked afterwards: a link that resolves outside the destination is
// removed and the extraction fails. The tool itself keeps "../" and absolute entries inside the
// destination and does not write through links it has just created.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "system/process.h"

namespace kestrel {

class AppHandle;

// What a progress-reporting extraction would need; the current extraction does not report.
struct ExtractProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  double scale = 90.0;
  std::string role;
  AppHandle* app = nullptr;
};

// The archive tool to run: "7z" beside the executable, else "7z" (looked up on PATH). Nothing when
// the executable's directory cannot be determined.
std::optional<std::filesystem::path> archive_tool_path();

// Tests point the lookup at a stand-in tool; nothing restores the normal lookup.
void set_archive_tool_override(std::optional<std::filesystem::path> tool);

// The tool's arguments for one extraction: "x", "-y", archive, "-o" + dest, "-snld20".
std::vector<std::string> extract_arguments(const std::string& archive, const std::string& dest);

// Sniffs the first four bytes: 7z (37 7A BC AF) and ZIP (50 4B 03 04) go to the archive tool;
// anything else fails with "Unknown file format." before the tool runs. Open and read errors
// (a file shorter than four bytes included) are returned as errors.
Result<void> extract_with_progress(const std::string& archive, const std::string& dest,
                                   ExtractProgress& progress);

// Runs `7z x -y <archive> -o<dest> -snld20` and waits. Succeeds whatever the tool's exit code
// (logged as "command exit status Some(n)" / "None", target "kestrel::util"); fails with
// "failed to create `7z` binary command" when the tool cannot be located, "exec 7z error" when it
// cannot be started, or the link error of check_new_links.
Result<void> extract_7z_with_progress(const std::string& archive, const std::string& dest,
                                      ExtractProgress& progress);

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

// `items` written as a list for log lines: ["x", "-y"], each text in double quotes with quotes,
// backslashes and control characters escaped.
std::string quoted_list(std::span<const std::string> items);
// One text in that quoted form.
std::string quoted(std::string_view text);
std::string quoted(const std::filesystem::path& path);

// "Some(n)" for an exit code, "None" when the program was ended by a signal.
std::string exit_status_text(int exit_code, int term_signal);

// The error text for a run of the tool that did not end with code 0 (a non-zero code or a
// signal), or nothing when it succeeded.
std::optional<std::string> tool_failure(const ProcessOutput& output);

}  // namespace kestrel
