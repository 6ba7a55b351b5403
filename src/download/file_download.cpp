#include "download/file_download.h"

#include <charconv>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "core/log.h"
#include "core/task.h"
#include "download/leftover.h"
#include "download/part.h"
#include "download/resume.h"
#include "download/segmented.h"
#include "download/storage.h"
#include "download/stream_digest.h"
#include "net/attempts.h"
#include "net/url.h"

namespace kestrel {

namespace {

constexpr const char* kTarget = "kestrel::download";
constexpr int kMaxProbeRequests = 32;

bool needs_encoding(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
         c == '}';
}

}  // namespace

Result<std::string> get_file_name(std::string_view url) {
  auto parsed = Url::parse(url);
  if (!parsed) {
    return fail(fmt::format("not a valid address: {}: {}", url, parsed.error().text()));
  }
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return fail(fmt::format("not an http(s) address: {}", url));
  }
  const std::string_view path = parsed->path();
  const std::string_view segment = std::string_view(path).substr(path.rfind('/') + 1);
  if (segment.empty()) {
    return fail(fmt::format("address names no file (its path ends with \"/\"): {}", url));
  }
  // The parser leaves the path percent-encoded, so every byte is ASCII and lower-casing it is the
  // full Unicode lower-casing of the serialised segment; the encoding here is only a safety net.
  std::string name;
  name.reserve(segment.size());
  for (char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c)) {
      name += fmt::format("%{:02x}", c);
    } else {
      name.push_back(static_cast<char>(std::tolower(c)));
    }
  }
  if (name == "." || name == "..") {
    return fail(fmt::format("address names no file: {}", url));
  }
  return name;
}

namespace {

// What the size probe learnt: the size (none when the server did not say) and the validators
// that tell whether a partial file from earlier still belongs to the server's file.
struct Probe {
  std::optional<std::uint64_t> size;
  std::string etag;
  std::string last_modified;
};

// One probe request: the first response ends it.
Result<Probe> probe_once(const HttpClient& client, const HttpRequest& request,
                         const std::string& url, const DownloadLimits& limits, int attempt) {
  const std::string address = redact_userinfo(url);
  // The probe only wants the headers; stopping there spares reading a body twice.
  auto response = client.stream(
      request, [](const HttpResponse&) { return false; }, [](std::string_view) { return false; });
  if (!response) {
    KLOG_DEBUG(kTarget, "get total size error {}, retries: {}", address, attempt);
    const Error& e = response.error();
    KLOG_INFO(kTarget, "request {} failed: {}", address, e.detail.empty() ? e.text() : e.detail);
    return std::unexpected(std::move(response.error()));
  }
  const long status = response->status;
  // An empty file has no byte 0 to give: 416 with "bytes */0".
  const auto ranged_length = complete_length(response->header("Content-Range"));
  const bool empty_file = status == 416 && ranged_length == 0u;
  if ((status < 200 || status > 299) && !empty_file) {
    KLOG_INFO(kTarget, "get total size of {}: status {}", address, status);
    return std::unexpected(http_status_error(*response, url));
  }
  Probe found;
  found.etag = response->header("ETag").value_or("");
  found.last_modified = response->header("Last-Modified").value_or("");
  if (status == 206 || empty_file) {
    // Without a complete length ("bytes 0-0/*") the size stays unknown: one open stream.
    found.size = ranged_length;
  } else if (const auto length = response->header("Content-Length")) {
    // A server that ignores Range answers with the whole file and its length.
    std::int64_t size = 0;
    const auto [ptr, ec] = std::from_chars(length->data(), length->data() + length->size(), size);
    if (ec == std::errc() && ptr == length->data() + length->size() && size >= 0) {
      found.size = static_cast<std::uint64_t>(size);
    }
  }
  if (limits.max_size && found.size && *found.size > *limits.max_size) {
    return fail("download larger than announced", ErrorKind::size,
                fmt::format("Content-Length {} exceeds the size {}: {}", *found.size,
                            *limits.max_size, address));
  }
  return found;
}

Result<Probe> probe(const HttpClient& client, const std::string& url,
                    const HttpHeaders& extra_headers, const RunContext& run,
                    const DownloadLimits& limits) {
  HttpRequest request;
  request.url = url;
  // What the feed's checksum does not cover must at least stay authenticated.
  request.https_only_redirects = true;
  // One byte rather than the whole file: a server that honours ranges names the size in
  // Content-Range and sends nothing more, so no body is pushed at a connection about to close.
  request.headers.emplace_back("Range", "bytes=0-0");
  request.headers.insert(request.headers.end(), extra_headers.begin(), extra_headers.end());
  request.run = &run;
  AttemptPolicy policy;
  policy.max_attempts = kMaxProbeRequests;
  policy.delays = limits.retry_delays;
  policy.run = &run;
  policy.host = host_of(url).value_or("");
  policy.jitter = true;
  // As a part does: three failures in a row end the probe, unless another request to the host
  // completed meanwhile.
  HostRecord& host = host_record(policy.host);
  FailureStreak streak(&host);
  policy.decide = [&streak](const Error& failure, std::span<const Error>) {
    const RetryDecision table = retry_decision(failure);
    if (table != RetryDecision::retry) {
      return table;
    }
    return streak.another_attempt() ? table : RetryDecision::next_source;
  };
  return run_attempts<Probe>(policy, [&](int attempt) -> Result<Probe> {
    auto found = probe_once(client, request, url, limits, attempt);
    if (found) {
      host.completed.fetch_add(1, std::memory_order_relaxed);
    }
    return found;
  });
}

}  // namespace

Result<std::optional<std::uint64_t>> probe_size(const HttpClient& client, const std::string& url,
                                                const HttpHeaders& extra_headers,
                                                const RunContext& run,
                                                const DownloadLimits& limits) {
  return KESTREL_TRY(probe(client, url, extra_headers, run, limits)).size;
}

namespace {

// How a round of a download starts. With a record, the round keeps a control file so that a
// later attempt can go on; with a resume point, this round goes on from an earlier one.
struct RoundStart {
  std::optional<ResumeRecord> record;
  std::optional<ResumePoint> resume;
};

// What every round of one download_file call shares.
struct Target {
  std::string role;
  std::string address;
  std::filesystem::path path;
  std::filesystem::path control;
  const HttpClient& client;
  const HttpHeaders& extra_headers;
  const RunContext& run;
  const DownloadLimits& limits;
  std::optional<ProgressSender> progress;
  ChecksumKind kind = ChecksumKind::None;
  std::optional<std::string>* checksum = nullptr;  // where the checksum found on the way goes
};

// Nothing to fetch: a range request for an empty file cannot be satisfied.
Result<std::string> create_empty(const Target& t) {
  remove_leftover(t.control, t.control.parent_path());
  auto created = FileStorage::create(t.path);
  if (!created) {
    return std::unexpected(created.error().with_message("download error"));
  }
  ProgressCounter counter(t.role, t.progress);
  // The file is whole already: a receiver that has gone misses nothing.
  (void)counter.flush();
  return t.path.string();
}

// Only a download of known size with a validator can go on later: without them the bytes on disk
// could belong to another version of the file.
RoundStart round_start(const Target& t, const Probe& found, bool first_round) {
  RoundStart start;
  const std::uint64_t total_size = found.size.value_or(0);
  const auto validator = if_range_validator(found.etag, found.last_modified);
  if (total_size == 0 || !validator) {
    remove_leftover(t.control, t.control.parent_path());
    return start;
  }
  ResumeRecord record{t.address, total_size, found.etag, found.last_modified, {}};
  for (const auto& range : plan_parts(total_size).ranges) {
    record.parts.push_back({range.start, range.end, range.start});
  }
  if (first_round) {
    std::error_code ec;
    if (auto parts = resume_parts(t.control, t.path, record); parts) {
      // Where the earlier run stopped, in as many parts as it had by then.
      record.parts = *parts;
      start.resume = ResumePoint{std::move(*parts), *validator};
    } else if (std::filesystem::exists(t.control, ec)) {
      KLOG_INFO(kTarget, "download {} again from zero: {}", t.role, parts.error().text());
    }
  }
  start.record = std::move(record);
  return start;
}

// What an earlier attempt already wrote counts as received.
void count_present(const Target& t, const ResumePoint& resume, std::uint64_t total_size,
                   ProgressCounter& counter) {
  std::uint64_t present = 0;
  for (const auto& part : resume.parts) {
    present += part.offset - part.start;
  }
  KLOG_INFO(kTarget, "resume download {} at {} of {} bytes", t.role, present, total_size);
  t.run.add_resumed(present);
  // A receiver that has gone stops the parts at their first chunk and the round's flush.
  (void)counter.add(present);
}

// The checksum follows the writes, starting where the parts start this time.
std::unique_ptr<StreamDigest> stream_digest(const Target& t, std::uint64_t total_size,
                                            const ResumePoint* resume) {
  if (t.kind == ChecksumKind::None || t.checksum == nullptr) {
    return nullptr;
  }
  std::vector<PartRange> ranges;
  std::vector<std::uint64_t> offsets;
  if (resume != nullptr) {
    for (const auto& part : resume->parts) {
      ranges.push_back({part.start, part.end});
      offsets.push_back(part.offset);
    }
  } else {
    ranges = plan_parts(total_size).ranges;
    for (const auto& range : ranges) {
      offsets.push_back(range.start);
    }
  }
  return std::make_unique<StreamDigest>(t.kind, t.path, std::move(ranges), offsets);
}

Result<void> transfer(const Target& t, std::uint64_t total_size, ProgressCounter& counter,
                      ResumeJournal* journal, const ResumePoint* resume) {
  if (journal != nullptr) {
    // Written before the first request, so that a run killed at any point can go on.
    if (resume == nullptr) {
      KESTREL_TRY(FileStorage::create(t.path));
    }
    // A control file that cannot be written costs only the chance to go on later (write_now
    // logs why); the download itself does not depend on it.
    (void)journal->write_now();
  }
  const auto digest = stream_digest(t, total_size, resume);
  TransferReport used;
  auto done =
      download_file_concurrent(t.client, t.address, t.extra_headers, t.path, total_size, counter,
                               t.run, t.limits, journal, resume, digest.get(), &used);
  if (used.most_parts > 0) {
    t.run.note_connections(t.role, used.most_parts);
  }
  KESTREL_TRY(std::move(done));
  if (digest) {
    *t.checksum = digest->result(total_size);
  }
  return {};
}

// A file that is not whole is of no use to anyone, unless a later attempt may go on with it.
Result<std::string> discard(const Target& t, Error cause, ResumeJournal* journal,
                            bool receiver_gone) {
  const std::string why = cause.detail.empty() ? cause.text() : cause.detail;
  // A cancelled run is not retried now, but the user's next install goes on from here.
  const bool resumable =
      retry_decision(cause) == RetryDecision::retry || cause.kind == ErrorKind::cancelled;
  if (journal != nullptr && resumable && !receiver_gone) {
    // The offsets on file never pass what is written, so an older control file left by a
    // failed write is still true, only shorter.
    (void)journal->write_now();
    KLOG_INFO(kTarget, "download {} to {:?} failed, partial file kept to go on later: {}", t.role,
              t.path.string(), why);
    return std::unexpected(std::move(cause));
  }
  if (journal != nullptr) {
    journal->remove();
  }
  remove_leftover(t.path, t.path.parent_path());
  KLOG_INFO(kTarget, "download {} to {:?} failed: {}", t.role, t.path.string(), why);
  return std::unexpected(std::move(cause));
}

Result<std::string> conclude(const Target& t, Result<void> ended, bool receiver_gone,
                             ResumeJournal* journal, std::uint64_t total_size) {
  if (!ended) {
    return discard(t, ended.error().with_message("download error"), journal, receiver_gone);
  }
  if (receiver_gone) {
    const std::string text = "progress channel closed: the receiver is gone";
    return discard(t, Error(text, ErrorKind::cancelled, text), journal, receiver_gone);
  }
  std::error_code ec;
  const auto written = std::filesystem::file_size(t.path, ec);
  if (ec) {
    return fail("download error", ErrorKind::internal,
                fmt::format("{}: {}", t.path.string(), ec.message()));
  }
  if (total_size > 0 && written != total_size) {
    return discard(t,
                   Error("download error", ErrorKind::size,
                         fmt::format("{} bytes written of {}: {}", written, total_size,
                                     redact_userinfo(t.address))),
                   journal, receiver_gone);
  }
  if (journal != nullptr) {
    journal->remove();
  }
  return t.path.string();
}

// A round per probe, and a second round only when a resumed request learns that the server's
// file changed.
Result<std::string> download_rounds(const Target& t) {
  for (bool first_round = true;; first_round = false) {
    auto found = probe(t.client, t.address, t.extra_headers, t.run, t.limits);
    if (!found) {
      return std::unexpected(found.error().with_message("download error"));
    }
    if (found->size && *found->size == 0) {
      return create_empty(t);
    }
    const std::uint64_t total_size = found->size.value_or(0);
    RoundStart start = round_start(t, *found, first_round);
    std::optional<ResumeJournal> journal;
    if (start.record) {
      journal.emplace(t.control, std::move(*start.record));
    }
    ResumeJournal* const journal_ptr = journal ? &*journal : nullptr;
    const ResumePoint* const resume = start.resume ? &*start.resume : nullptr;

    ProgressCounter counter(t.role, t.progress);
    if (resume != nullptr) {
      count_present(t, *resume, total_size, counter);
    }
    Result<void> ended = transfer(t, total_size, counter, journal_ptr, resume);
    const bool receiver_gone = !counter.flush();
    if (ended || !journal || !journal->changed() || !first_round) {
      return conclude(t, std::move(ended), receiver_gone, journal_ptr, total_size);
    }
    KLOG_INFO(kTarget, "the file of {} changed on the server; download again from zero", t.role);
    journal->remove();
  }
}

}  // namespace

Result<std::string> download_file(std::string_view role, std::string_view url, std::string_view dir,
                                  const HttpClient& client, const HttpHeaders& extra_headers,
                                  const RunContext& run, const DownloadLimits& limits) {
  auto file = KESTREL_TRY(
      download_file_hashed(role, url, dir, client, extra_headers, run, limits, ChecksumKind::None));
  return std::move(file.path);
}

Result<DownloadedFile> download_file_hashed(std::string_view role, std::string_view url,
                                            std::string_view dir, const HttpClient& client,
                                            const HttpHeaders& extra_headers, const RunContext& run,
                                            const DownloadLimits& limits, ChecksumKind kind) {
  auto name = get_file_name(url);
  if (!name) {
    KLOG_INFO(kTarget, "start download {} failed: {}", role, name.error().text());
    return std::unexpected(std::move(name.error()));
  }
  // Absolute, so that what the download leaves (its partial file, its control file) is removed
  // wherever the folder was named from: removal takes only paths under a named, absolute root.
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(std::filesystem::path(dir), ec) / *name;
  if (ec) {
    path = std::filesystem::path(dir) / *name;
  }
  KLOG_INFO(kTarget, "start download {} to {:?}", role, path.string());
  const std::filesystem::path control = control_path(path);
  DownloadedFile file;
  file.path = KESTREL_TRY(
      download_rounds(Target{std::string(role), std::string(url), std::move(path), control, client,
                             extra_headers, run, limits, run.progress(), kind, &file.checksum}));
  return file;
}

}  // namespace kestrel
