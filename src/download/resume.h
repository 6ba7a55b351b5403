// What lets an interrupted download go on where it stopped, in a later attempt or a later run:
// a small control file beside the partial file, "{file}.kestrel-part", holding the address, the
// announced size, the validators of the response (ETag, Last-Modified) and, per part, its range
// and the offset reached. The parts tile the file; a part split while it ran (more connections
// where they pay) is recorded as two, so the next run goes on from every one of them. It is
// rewritten whole (temporary file, then rename) about once a second (ResumeJournal::kInterval) and
// whenever a part ends, so a reader sees either the old or the new state, never a torn one. A
// control file that does not parse or does not match the current download is a reason to start from
// zero, never to guess; the checksum decides about the result in any case.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "download/part_plan.h"

namespace kestrel {

inline constexpr std::string_view kControlSuffix = ".kestrel-part";

struct ResumePart {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;
  std::uint64_t offset = 0;  // one past the last byte known to be written

  bool operator==(const ResumePart&) const = default;
};

struct ResumeRecord {
  std::string url;
  std::uint64_t size = 0;
  std::string etag;           // empty: none
  std::string last_modified;  // empty: none
  std::vector<ResumePart> parts;

  bool operator==(const ResumeRecord&) const = default;
};

std::filesystem::path control_path(const std::filesystem::path& file);

std::string to_json(const ResumeRecord& record);
// Fails for anything that is not a complete, consistent record.
Result<ResumeRecord> parse_resume_record(std::string_view text);

// The validator to send with If-Range: a strong ETag, else Last-Modified, else none (a weak ETag
// may not be used for ranges, and without a validator a resumed file could mix two versions).
std::optional<std::string> if_range_validator(const std::string& etag,
                                              const std::string& last_modified);

// The parts to resume from when the control file at `control` describes this very download
// (same address, size and validators as `current`, bounded parts that tile the file from 0 to its
// end in order, each offset inside its part, the partial file present), or why not. The parts of
// `current` do not matter: a control file from any part plan is taken.
Result<std::vector<ResumePart>> resume_parts(const std::filesystem::path& control,
                                             const std::filesystem::path& file,
                                             const ResumeRecord& current);

// The control file of one running download, shared by its parts.
class ResumeJournal {
 public:
  // A kill loses at most what arrived since the last write: the file is rewritten once it is a
  // second old, or once the parts together have gone step() past what it says, whichever comes
  // first. The step is a 64th of the file (at least 1 MiB, at most 64 MiB), so a kill costs at most
  // about 1.6 % of the file however many parts run and however fast the link; each rewrite is a
  // file created, written and renamed, so a fast download still makes no more than about 64 of
  // them.
  static constexpr std::chrono::milliseconds kInterval{1000};
  static constexpr std::uint64_t kMinStep = std::uint64_t{1} << 20;
  static constexpr std::uint64_t kMaxStep = std::uint64_t{64} << 20;
  static constexpr std::uint64_t step_for(std::uint64_t size) {
    return std::clamp(size / 64, kMinStep, kMaxStep);
  }

  // The most parts one control file records, split ones included.
  static constexpr std::size_t kMaxParts = 64;

  // `record` holds at most kMaxParts parts.
  ResumeJournal(std::filesystem::path control, ResumeRecord record);
  ResumeJournal(const ResumeJournal&) = delete;
  ResumeJournal& operator=(const ResumeJournal&) = delete;

  // A part's new offset; the file is rewritten when the parts together are step_for(size) past
  // what it holds, or the last write is kInterval old.
  void advance(std::size_t part, std::uint64_t offset);
  // A part ended (whole or not): the file is rewritten now.
  void part_ended(std::size_t part, std::uint64_t offset);
  // Part `part` gave up its range from `at` on to a new part, which starts there: its index, or
  // nothing when the record is full or `at` is not inside the part past its offset.
  std::optional<std::size_t> split(std::size_t part, std::uint64_t at);
  bool full();
  Result<void> write_now();
  void remove();

  // A resumed request was answered with the whole file: the server's file changed.
  void mark_changed() { changed_ = true; }
  bool changed() const { return changed_; }
  const std::filesystem::path& path() const { return control_; }

 private:
  using Clock = std::chrono::steady_clock;

  std::filesystem::path control_;
  std::mutex mutex_;
  ResumeRecord record_;
  // Fixed at kMaxParts, so that parts update theirs without the lock while a split adds one.
  std::vector<std::atomic<std::uint64_t>> offsets_;
  std::uint64_t step_;
  std::atomic<std::uint64_t> unrecorded_{0};  // bytes the parts moved since the last write
  std::atomic<Clock::rep> next_write_{0};
  std::atomic<bool> changed_{false};
  bool removed_ = false;
};

}  // namespace kestrel
