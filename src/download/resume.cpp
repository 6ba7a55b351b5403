#include "download/resume.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "download/leftover.h"
#include "system/disk.h"
#include "system/owned_files.h"

namespace kestrel {

namespace {

constexpr const char* kTarget = "kestrel::download";
// Checked before the file is read, so an oversized one is not loaded into memory.
constexpr std::size_t kMaxControlSize = std::size_t{64} * 1024;

}  // namespace

std::filesystem::path control_path(const std::filesystem::path& file) {
  std::filesystem::path control = file;
  // += extends the file name itself; /= would make a path below the file.
  control += std::string(kControlSuffix);
  return control;
}

std::string to_json(const ResumeRecord& record) {
  nlohmann::json parts = nlohmann::json::array();
  for (const auto& part : record.parts) {
    nlohmann::json p = {{"start", part.start}, {"offset", part.offset}};
    // An open end is written as null rather than left out, because parse_resume_record requires
    // the key.
    p["end"] = part.end ? nlohmann::json(*part.end) : nlohmann::json(nullptr);
    parts.push_back(std::move(p));
  }
  nlohmann::json doc = {{"url", record.url},
                        {"size", record.size},
                        {"etag", record.etag},
                        {"last_modified", record.last_modified},
                        {"parts", std::move(parts)}};
  return doc.dump();
}

Result<ResumeRecord> parse_resume_record(std::string_view text) {
  // With exceptions off, malformed JSON comes back as a discarded value, tested next.
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return fail("control file is not a JSON object");
  }
  // True only for whole numbers from 0 that fit 64 bits: the parser stores negative ones as signed
  // and larger ones as floating point, and both are refused.
  auto is_u64 = [](const nlohmann::json& v) { return v.is_number_unsigned(); };
  if (!doc.contains("url") || !doc["url"].is_string() || !doc.contains("size") ||
      !is_u64(doc["size"]) || !doc.contains("etag") || !doc["etag"].is_string() ||
      !doc.contains("last_modified") || !doc["last_modified"].is_string() ||
      !doc.contains("parts") || !doc["parts"].is_array() || doc["parts"].empty()) {
    return fail("control file lacks a field or has one of the wrong type");
  }
  ResumeRecord record;
  record.url = doc["url"].get<std::string>();
  record.size = doc["size"].get<std::uint64_t>();
  record.etag = doc["etag"].get<std::string>();
  record.last_modified = doc["last_modified"].get<std::string>();
  for (const auto& p : doc["parts"]) {
    // Each contains() must come before the lookup of its key: `p` is const, and operator[] on a
    // const object has no defined result for a missing key.
    if (!p.is_object() || !p.contains("start") || !is_u64(p["start"]) || !p.contains("offset") ||
        !is_u64(p["offset"]) || !p.contains("end") || !(p["end"].is_null() || is_u64(p["end"]))) {
      return fail("control file has a malformed part");
    }
    ResumePart part;
    part.start = p["start"].get<std::uint64_t>();
    part.offset = p["offset"].get<std::uint64_t>();
    if (!p["end"].is_null()) {
      part.end = p["end"].get<std::uint64_t>();
    }
    record.parts.push_back(part);
  }
  return record;
}

// If-Range needs a strong validator, so an ETag starting with W/ is passed over for Last-Modified.
// An empty string counts as absent; with neither usable there is nothing to send.
std::optional<std::string> if_range_validator(const std::string& etag,
                                              const std::string& last_modified) {
  if (!etag.empty() && !etag.starts_with("W/")) {
    return etag;
  }
  if (!last_modified.empty()) {
    return last_modified;
  }
  return std::nullopt;
}

namespace {

Result<ResumeRecord> read_control_file(const std::filesystem::path& control) {
  std::error_code ec;
  const auto control_size = std::filesystem::file_size(control, ec);
  if (ec) {
    return fail("no control file");
  }
  if (control_size > kMaxControlSize) {
    return fail("control file too large");
  }
  std::ifstream in(control, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    return fail("control file unreadable");
  }
  return parse_resume_record(text.str());
}

// The same address, size and validators.
Result<void> same_download(const ResumeRecord& saved, const ResumeRecord& current) {
  if (saved.url != current.url) {
    return fail("control file is for another address");
  }
  if (saved.size != current.size) {
    return fail(fmt::format("control file is for {} bytes, the server announces {}", saved.size,
                            current.size));
  }
  if (saved.etag != current.etag || saved.last_modified != current.last_modified) {
    return fail("the file on the server changed (ETag or Last-Modified differ)");
  }
  return {};
}

// Bounded parts, each starting where the one before ended, the last ending at the file's end, each
// offset inside its part: then no byte is missed and none is claimed twice.
Result<void> parts_tile(const ResumeRecord& saved) {
  if (saved.parts.size() > ResumeJournal::kMaxParts) {
    return fail("control file has too many parts");
  }
  std::uint64_t next = 0;
  for (const auto& part : saved.parts) {
    if (!part.end || part.start != next || *part.end < part.start || *part.end >= saved.size) {
      return fail("control file has another part plan");
    }
    if (part.offset < part.start || part.offset > *part.end + 1) {
      return fail("control file has an offset outside its part");
    }
    next = *part.end + 1;
  }
  if (next != saved.size) {
    return fail("control file has another part plan");
  }
  return {};
}

// The partial file must be a file of our own that holds at least what the offsets say.
Result<void> check_partial_file(const std::filesystem::path& file, std::uint64_t furthest,
                                std::uint64_t size) {
  std::error_code ec;
  // symlink_status looks at the link itself, while file_size below would follow it and measure its
  // target.
  if (std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::symlink) {
    return fail("the partial file is a symbolic link");
  }
  const auto on_disk = std::filesystem::file_size(file, ec);
  if (ec) {
    return fail("the partial file is gone");
  }
  // The file may be longer than the furthest offset, since the record is saved only now and then
  // and can lag behind the data. With a furthest offset of 600 and a size of 1000, lengths from
  // 600 to 1000 pass.
  if (on_disk < furthest || on_disk > size) {
    return fail(fmt::format("the partial file holds {} bytes, which does not fit the control file",
                            on_disk));
  }
  return {};
}

}  // namespace

Result<std::vector<ResumePart>> resume_parts(const std::filesystem::path& control,
                                             const std::filesystem::path& file,
                                             const ResumeRecord& current) {
  auto saved = KESTREL_TRY(read_control_file(control));
  KESTREL_TRY(same_download(saved, current));
  // A split part is recorded after the parts that were there before it.
  std::sort(saved.parts.begin(), saved.parts.end(),
            [](const ResumePart& a, const ResumePart& b) { return a.start < b.start; });
  KESTREL_TRY(parts_tile(saved));
  // A part split off that has written nothing yet claims no byte, however far into the file it
  // starts: the file need only hold what the others wrote.
  std::uint64_t furthest = 0;
  for (const auto& part : saved.parts) {
    if (part.offset > part.start) {
      furthest = std::max(furthest, part.offset);
    }
  }
  KESTREL_TRY(check_partial_file(file, furthest, current.size));
  return std::move(saved.parts);
}

ResumeJournal::ResumeJournal(std::filesystem::path control, ResumeRecord record)
    : control_(std::move(control)),
      record_(std::move(record)),
      offsets_(kMaxParts),
      step_(step_for(record_.size)) {
  if (record_.parts.size() > kMaxParts) {
    record_.parts.resize(kMaxParts);  // callers never hand more; a shorter record is still true
  }
  for (std::size_t i = 0; i < record_.parts.size(); ++i) {
    offsets_[i].store(record_.parts[i].offset);
  }
}

void ResumeJournal::advance(std::size_t part, std::uint64_t offset) {
  const std::uint64_t before = offsets_[part].exchange(offset, std::memory_order_relaxed);
  const std::uint64_t moved = offset > before ? offset - before : 0;
  const std::uint64_t unrecorded = unrecorded_.fetch_add(moved, std::memory_order_relaxed) + moved;
  const auto now = Clock::now().time_since_epoch().count();
  if (now < next_write_.load(std::memory_order_relaxed) && unrecorded < step_) {
    return;
  }
  // A write that fails leaves the older state, which never claims more than is written: the
  // download only loses some of what it could go on from. write_now logs why.
  (void)write_now();
}

// Writes without waiting for the time or step limits of advance, so the offset a part stopped at
// does not depend on a later call.
void ResumeJournal::part_ended(std::size_t part, std::uint64_t offset) {
  offsets_[part].store(offset, std::memory_order_relaxed);
  // As in advance: an older state stays true.
  (void)write_now();
}

bool ResumeJournal::full() {
  std::lock_guard lock(mutex_);
  return record_.parts.size() >= kMaxParts;
}

std::optional<std::size_t> ResumeJournal::split(std::size_t part, std::uint64_t at) {
  std::lock_guard lock(mutex_);
  if (part >= record_.parts.size() || record_.parts.size() >= kMaxParts) {
    return std::nullopt;
  }
  ResumePart& old = record_.parts[part];
  if (!old.end || at <= old.start || at > *old.end ||
      at < offsets_[part].load(std::memory_order_relaxed)) {
    return std::nullopt;
  }
  const ResumePart second{at, old.end, at};
  old.end = at - 1;
  const std::size_t index = record_.parts.size();
  offsets_[index].store(at, std::memory_order_relaxed);
  record_.parts.push_back(second);
  return index;
}

Result<void> ResumeJournal::write_now() {
  std::lock_guard lock(mutex_);
  if (removed_) {
    return {};
  }
  next_write_.store((Clock::now() + kInterval).time_since_epoch().count(),
                    std::memory_order_relaxed);
  unrecorded_.store(0, std::memory_order_relaxed);
  for (std::size_t i = 0; i < record_.parts.size(); ++i) {
    record_.parts[i].offset = offsets_[i].load(std::memory_order_relaxed);
  }
  const std::string text = to_json(record_);
  // A fresh name opened exclusively, written, then renamed over the control file: a link (hard or
  // symbolic) or a FIFO planted at any name of it is never written through or waited on. Not
  // flushed to disk: neither are the bytes it describes, and after a power cut the checksum
  // catches what the page cache lost.
  if (auto written = write_file_atomically(control_, text, FlushToDisk::no); !written) {
    KLOG_DEBUG(kTarget, "cannot write {:?}: {}", control_.string(), written.error().detail);
    return fail(written.error());
  }
  return {};
}

// Taking the same mutex makes this wait for a write in progress, whose rename would otherwise put
// the file back after the removal. The flag is not reset, so this journal writes nothing
// afterwards.
void ResumeJournal::remove() {
  std::lock_guard lock(mutex_);
  removed_ = true;
  remove_leftover(control_, control_.parent_path());
}

}  // namespace kestrel
