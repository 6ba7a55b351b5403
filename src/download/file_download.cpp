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
#include "net/attempts.h"
#include "net/url.h"

namespace kestrel {

namespace {

constexpr const char* kTarget = "kestrel::download";
constexpr int kProbeAttempts = 3;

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
                    const HttpHeaders& extra_headers, const DownloadLimits& limits) {
  HttpRequest request;
  request.url = url;
  // What the feed's checksum does not cover must at least stay authenticated.
  request.https_only_redirects = true;
  // One byte rather than the whole file: a server that honours ranges names the size in
  // Content-Range and sends nothing more, so no body is pushed at a connection about to close.
  request.headers.emplace_back("Range", "bytes=0-0");
  request.headers.insert(request.headers.end(), extra_headers.begin(), extra_headers.end());
  request.clock = limits.clock.get();
  AttemptPolicy policy;
  policy.max_attempts = kProbeAttempts;
  policy.delays = limits.retry_delays;
  policy.clock = limits.clock.get();
  policy.host = host_of(url).value_or("");
  // Only a failed send is tried again here; a status ends the probe and the caller's attempts
  // decide (and honour a Retry-After).
  policy.decide = [](const Error& e) {
    return e.kind == ErrorKind::http && e.status ? RetryDecision::next_source : retry_decision(e);
  };
  return run_attempts<Probe>(
      policy, [&](int attempt) { return probe_once(client, request, url, limits, attempt); });
}

}  // namespace

Result<std::optional<std::uint64_t>> probe_size(const HttpClient& client, const std::string& url,
                                                const HttpHeaders& extra_headers,
                                                const DownloadLimits& limits) {
  auto found = probe(client, url, extra_headers, limits);
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  return found->size;
}

namespace {

// How a round of a download starts. With a record, the round keeps a control file so that a
// later attempt can go on; with a resume point, this round goes on from an earlier one.
struct RoundStart {
  std::optional<ResumeRecord> record;
  std::optional<ResumePoint> resume;
};

// One call of download_file: a round per probe, and a second round only when a resumed request
// learns that the server's file changed.
class FileDownload {
 public:
  FileDownload(std::string role, std::string address, std::filesystem::path path,
               const HttpClient& client, const HttpHeaders& extra_headers, ProgressSender progress,
               const DownloadLimits& limits)
      : role_(std::move(role)),
        address_(std::move(address)),
        path_(std::move(path)),
        control_(control_path(path_)),
        client_(client),
        extra_headers_(extra_headers),
        progress_(std::move(progress)),
        limits_(limits) {}

  Result<std::string> run();

 private:
  Result<std::string> create_empty();
  RoundStart round_start(const Probe& found, bool first_round) const;
  // None: the server's file changed under a resumed request; the download starts again.
  std::optional<Result<std::string>> round(const Probe& found, bool first_round);
  void count_present(const ResumePoint& resume, std::uint64_t total_size,
                     ProgressCounter& counter) const;
  Result<void> transfer(std::uint64_t total_size, ProgressCounter& counter, ResumeJournal* journal,
                        const ResumePoint* resume);
  Result<std::string> conclude(Result<void> ended, bool receiver_gone, ResumeJournal* journal,
                               std::uint64_t total_size);
  Result<std::string> discard(Error cause, ResumeJournal* journal, bool receiver_gone);

  const std::string role_;
  const std::string address_;
  const std::filesystem::path path_;
  const std::filesystem::path control_;
  const HttpClient& client_;
  const HttpHeaders& extra_headers_;
  ProgressSender progress_;
  const DownloadLimits& limits_;
};

Result<std::string> FileDownload::run() {
  for (int round_number = 0;; ++round_number) {
    auto found = probe(client_, address_, extra_headers_, limits_);
    if (!found) {
      return std::unexpected(found.error().with_message("download error"));
    }
    if (found->size && *found->size == 0) {
      return create_empty();
    }
    if (auto ended = round(*found, round_number == 0)) {
      return std::move(*ended);
    }
  }
}

// Nothing to fetch: a range request for an empty file cannot be satisfied.
Result<std::string> FileDownload::create_empty() {
  remove_leftover(control_, control_.parent_path());
  auto created = FileStorage::create(path_);
  if (!created) {
    return std::unexpected(created.error().with_message("download error"));
  }
  ProgressCounter counter(role_, progress_);
  // The file is whole already: a receiver that has gone misses nothing.
  (void)counter.flush();
  return path_.string();
}

// Only a download of known size with a validator can go on later: without them the bytes on disk
// could belong to another version of the file.
RoundStart FileDownload::round_start(const Probe& found, bool first_round) const {
  RoundStart start;
  const std::uint64_t total_size = found.size.value_or(0);
  const auto validator = if_range_validator(found.etag, found.last_modified);
  if (total_size == 0 || !validator) {
    remove_leftover(control_, control_.parent_path());
    return start;
  }
  ResumeRecord record{address_, total_size, found.etag, found.last_modified, {}};
  for (const auto& range : plan_parts(total_size).ranges) {
    record.parts.push_back({range.start, range.end, range.start});
  }
  if (first_round) {
    std::error_code ec;
    if (auto offsets = resume_offsets(control_, path_, record); offsets) {
      for (std::size_t i = 0; i < offsets->size(); ++i) {
        record.parts[i].offset = (*offsets)[i];
      }
      start.resume = ResumePoint{std::move(*offsets), *validator};
    } else if (std::filesystem::exists(control_, ec)) {
      KLOG_INFO(kTarget, "download {} again from zero: {}", role_, offsets.error().text());
    }
  }
  start.record = std::move(record);
  return start;
}

std::optional<Result<std::string>> FileDownload::round(const Probe& found, bool first_round) {
  const std::uint64_t total_size = found.size.value_or(0);
  RoundStart start = round_start(found, first_round);
  std::optional<ResumeJournal> journal;
  if (start.record) {
    journal.emplace(control_, std::move(*start.record));
  }
  ResumeJournal* const journal_ptr = journal ? &*journal : nullptr;
  const ResumePoint* const resume = start.resume ? &*start.resume : nullptr;

  ProgressCounter counter(role_, progress_);
  if (resume != nullptr) {
    count_present(*resume, total_size, counter);
  }
  Result<void> ended = transfer(total_size, counter, journal_ptr, resume);
  const bool receiver_gone = !counter.flush();
  if (!ended && journal && journal->changed() && first_round) {
    KLOG_INFO(kTarget, "the file of {} changed on the server; download again from zero", role_);
    journal->remove();
    return std::nullopt;
  }
  return conclude(std::move(ended), receiver_gone, journal_ptr, total_size);
}

// What an earlier attempt already wrote counts as received.
void FileDownload::count_present(const ResumePoint& resume, std::uint64_t total_size,
                                 ProgressCounter& counter) const {
  const auto ranges = plan_parts(total_size).ranges;
  std::uint64_t present = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    present += resume.offsets[i] - ranges[i].start;
  }
  KLOG_INFO(kTarget, "resume download {} at {} of {} bytes", role_, present, total_size);
  // A receiver that has gone stops the parts at their first chunk and the round's flush.
  (void)counter.add(present);
}

Result<void> FileDownload::transfer(std::uint64_t total_size, ProgressCounter& counter,
                                    ResumeJournal* journal, const ResumePoint* resume) {
  if (journal != nullptr) {
    // Written before the first request, so that a run killed at any point can go on.
    if (resume == nullptr) {
      auto created = FileStorage::create(path_);
      if (!created) {
        return std::unexpected(std::move(created.error()));
      }
    }
    // A control file that cannot be written costs only the chance to go on later (write_now
    // logs why); the download itself does not depend on it.
    (void)journal->write_now();
  }
  return download_file_concurrent(client_, address_, extra_headers_, path_, total_size, counter,
                                  limits_, journal, resume);
}

Result<std::string> FileDownload::conclude(Result<void> ended, bool receiver_gone,
                                           ResumeJournal* journal, std::uint64_t total_size) {
  if (!ended) {
    return discard(ended.error().with_message("download error"), journal, receiver_gone);
  }
  if (receiver_gone) {
    const std::string text = "progress channel closed: the receiver is gone";
    return discard(Error(text, ErrorKind::cancelled, text), journal, receiver_gone);
  }
  std::error_code ec;
  const auto written = std::filesystem::file_size(path_, ec);
  if (ec) {
    return fail("download error", ErrorKind::internal,
                fmt::format("{}: {}", path_.string(), ec.message()));
  }
  if (total_size > 0 && written != total_size) {
    return discard(Error("download error", ErrorKind::size,
                         fmt::format("{} bytes written of {}: {}", written, total_size,
                                     redact_userinfo(address_))),
                   journal, receiver_gone);
  }
  if (journal != nullptr) {
    journal->remove();
  }
  return path_.string();
}

// A file that is not whole is of no use to anyone, unless a later attempt may go on with it.
Result<std::string> FileDownload::discard(Error cause, ResumeJournal* journal, bool receiver_gone) {
  const std::string why = cause.detail.empty() ? cause.text() : cause.detail;
  if (journal != nullptr && retry_decision(cause) == RetryDecision::retry && !receiver_gone) {
    // The offsets on file never pass what is written, so an older control file left by a
    // failed write is still true, only shorter.
    (void)journal->write_now();
    KLOG_INFO(kTarget, "download {} to {:?} failed, partial file kept to go on later: {}", role_,
              path_.string(), why);
    return std::unexpected(std::move(cause));
  }
  if (journal != nullptr) {
    journal->remove();
  }
  remove_leftover(path_, path_.parent_path());
  KLOG_INFO(kTarget, "download {} to {:?} failed: {}", role_, path_.string(), why);
  return std::unexpected(std::move(cause));
}

}  // namespace

Result<std::string> download_file(std::string_view role, std::string_view url, std::string_view dir,
                                  const HttpClient& client, const HttpHeaders& extra_headers,
                                  ProgressSender progress, const DownloadLimits& limits) {
  auto name = get_file_name(url);
  if (!name) {
    KLOG_INFO(kTarget, "start download {} failed: {}", role, name.error().text());
    return std::unexpected(std::move(name.error()));
  }
  std::filesystem::path path = std::filesystem::path(dir) / *name;
  KLOG_INFO(kTarget, "start download {} to {:?}", role, path.string());
  return FileDownload(std::string(role), std::string(url), std::move(path), client, extra_headers,
                      std::move(progress), limits)
      .run();
}

}  // namespace kestrel
