#include "download/part.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/log.h"
#include "download/part_plan.h"
#include "download/stream_digest.h"
#include "net/attempts.h"
#include "net/url.h"

namespace kestrel {

namespace {

constexpr const char* kTarget = "kestrel::download";

}  // namespace

HostRecord& host_record(const std::string& host) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<HostRecord>> records;
  std::lock_guard lock(mutex);
  auto& record = records[host];
  if (!record) {
    record = std::make_unique<HostRecord>();
  }
  return *record;
}

bool FailureStreak::another_attempt() {
  if (host_ != nullptr) {
    const auto completed = host_->completed.load(std::memory_order_relaxed);
    if (completed != seen_) {
      seen_ = completed;
      streak_ = 0;
    }
  }
  ++streak_;
  return streak_ < kPartAttempts;
}

DownloadLimits DownloadLimits::from(const Settings& settings,
                                    std::optional<std::uint64_t> max_size) {
  DownloadLimits limits;
  limits.max_size = max_size;
  limits.retry_delays = settings.retry_delays;
  return limits;
}

Error http_status_error(long status, const std::string& url) {
  const ErrorKind kind = status == 407 ? ErrorKind::proxy : ErrorKind::http;
  Error e(fmt::format("HTTP status {}", status), kind,
          fmt::format("HTTP status {}: {}", status, redact_userinfo(url)));
  e.status = static_cast<int>(status);
  e.host = host_of(url);
  return e;
}

Error http_status_error(const HttpResponse& response, const std::string& url) {
  Error e = http_status_error(response.status, url);
  e.retry_after = retry_after_of(response);
  return e;
}

namespace {

constexpr std::uint64_t kRoomCheckStep = 1 << 20;
constexpr std::uint64_t kReserveBytes = 16ull << 20;

// A body of unknown length may be written only while the disk keeps 5 % of its size plus 16 MiB
// free: an endless body must end as the server's fault, not fill the user's disk.
Result<void> check_room(const std::filesystem::path& file, std::uint64_t more,
                        const std::string& address) {
  struct statvfs disk {};
  if (::statvfs(file.parent_path().c_str(), &disk) != 0) {
    return {};  // nothing known; the write itself reports a full disk
  }
  const std::uint64_t unit = disk.f_frsize != 0 ? disk.f_frsize : disk.f_bsize;
  const std::uint64_t available = static_cast<std::uint64_t>(disk.f_bavail) * unit;
  const std::uint64_t reserve =
      static_cast<std::uint64_t>(disk.f_blocks) * unit / 20 + kReserveBytes;
  if (available >= reserve + more) {
    return {};
  }
  return fail("download larger than the disk allows", ErrorKind::size,
              fmt::format("the server sent a body of unknown length that would leave less than "
                          "{} bytes free on the disk: {}",
                          reserve, address));
}

// What every request of one part shares: where it writes, how far it got, and what bounds it.
struct PartState {
  const HttpClient& client;
  const std::string& url;
  const HttpHeaders& extra_headers;
  PartRange range;
  const std::shared_ptr<FileStorage>& file;
  const PartContext& context;
  const RunContext& run;
  const DownloadLimits& limits;
  std::uint64_t offset;                    // one past the last byte written
  std::optional<std::uint64_t> asked_end;  // the end the request in flight asked for
  std::string address;   // the url without userinfo, as the log and errors show it
  std::string pending;   // received, not written yet: it goes on at `offset`
  int range_faults = 0;  // answers whose Content-Range was not the range asked for
  bool range_fault_now = false;
  FailureStreak streak;
};

// One past the last byte received, written or not.
std::uint64_t reached(const PartState& part) {
  return part.offset + part.pending.size();
}

// The part's end as it is now: a split may have moved it closer.
std::optional<std::uint64_t> end_of(const PartState& part) {
  return part.context.live != nullptr ? part.context.live->end() : part.range.end;
}

// After two wrong Content-Ranges the part asks once for the whole file.
bool plain(const PartState& part) {
  return part.range_faults >= 2;
}

// What one response to a part's request brought: checked before any byte of it is written, then
// written chunk by chunk at the part's offset.
struct Exchange {
  bool head_seen = false;
  long status = 0;
  std::optional<Error> refused;  // the response was not one to write
  std::optional<Error> fatal;    // the file or the channel failed, or the size cap was passed
  std::uint64_t allowed = 0;     // body bytes the announced range still holds
  std::uint64_t unchecked = 0;   // bytes written since the free space was last looked at
  std::uint64_t skip = 0;        // bytes of a whole-file answer before the part's offset
  bool whole = false;            // a whole-file answer brought all of the part: it may stop
  bool whole_file = false;       // a 200 to a ranged request: the whole file, from 0
  bool at_end = false;           // the part reached its end, moved closer by a split meanwhile
};

HttpRequest part_request(PartState& part) {
  HttpRequest request;
  request.url = part.url;
  // What the feed's checksum does not cover must at least stay authenticated.
  request.https_only_redirects = true;
  part.asked_end = end_of(part);
  if (!plain(part)) {
    request.headers.emplace_back("Range", range_header_value(part.offset, part.asked_end));
  }
  if (part.context.if_range && !plain(part)) {
    request.headers.emplace_back("If-Range", *part.context.if_range);
  }
  request.headers.insert(request.headers.end(), part.extra_headers.begin(),
                         part.extra_headers.end());
  request.run = &part.run;
  return request;
}

// A 200 to a request with If-Range: the server's file is not the one the partial file holds.
std::optional<Error> resumed_file_changed(const PartState& part, const HttpResponse& response) {
  const auto& if_range = part.context.if_range;
  if (response.status != 200 || !if_range) {
    return std::nullopt;
  }
  // Asked without Range: the whole file is the answer, and only its validator tells whether it is
  // still the file the partial one holds.
  if (plain(part) &&
      (response.header("ETag") == if_range || response.header("Last-Modified") == if_range)) {
    return std::nullopt;
  }
  if (part.context.journal != nullptr) {
    part.context.journal->mark_changed();
  }
  return Error(
      "file changed on the server", ErrorKind::http,
      fmt::format("If-Range {} answered with the whole file: {}", *if_range, part.address));
}

// A body announced longer than the whole file may be never ends where it should.
std::optional<Error> announced_too_long(const PartState& part, const HttpResponse& response) {
  const auto& max_size = part.limits.max_size;
  const auto length = response.header("Content-Length");
  if (!max_size || !length) {
    return std::nullopt;
  }
  std::uint64_t announced = 0;
  const auto [ptr, ec] =
      std::from_chars(length->data(), length->data() + length->size(), announced);
  if (ec != std::errc() || announced <= *max_size - std::min(part.offset, *max_size)) {
    return std::nullopt;
  }
  return Error("download larger than announced", ErrorKind::size,
               fmt::format("Content-Length {} from offset {} exceeds the size {}: {}", announced,
                           part.offset, *max_size, part.address));
}

// False ends the request before any byte of the body is read.
bool check_response(PartState& part, Exchange& x, const HttpResponse& response) {
  x.head_seen = true;
  x.status = response.status;
  if (x.status != 200 && x.status != 206) {
    x.refused = http_status_error(response, part.url);
    return false;
  }
  if (auto changed = resumed_file_changed(part, response)) {
    x.fatal = std::move(changed);
    return false;
  }
  if (plain(part) && x.status == 200) {
    x.skip = part.offset;
    x.allowed = part.asked_end ? *part.asked_end + 1 - part.offset
                               : std::numeric_limits<std::uint64_t>::max();
  } else {
    auto check = check_part_response(response.status, response.header("Content-Range"), part.offset,
                                     part.asked_end);
    if (!check) {
      x.refused = Error(check.error().text(), ErrorKind::http,
                        fmt::format("{}: {}", check.error().text(), part.address));
      x.refused->status = static_cast<int>(x.status);
      part.range_fault_now = x.status == 206;
      return false;
    }
    x.allowed = *check;
    x.whole_file = x.status == 200;
  }
  if (auto too_long = announced_too_long(part, response)) {
    x.fatal = std::move(too_long);
    return false;
  }
  return true;
}

// Writes what was received and not written yet; only then do the control file and the checksum
// learn of it, so neither ever runs ahead of the file.
Result<void> flush_pending(PartState& part) {
  if (part.pending.empty()) {
    return {};
  }
  KESTREL_TRY(part.file->write_at(part.offset, part.pending));
  if (part.context.digest != nullptr) {
    part.context.digest->written(part.context.index, part.offset, part.pending);
  }
  part.offset += part.pending.size();
  part.pending.clear();
  if (part.context.journal != nullptr) {
    part.context.journal->advance(part.context.index, part.offset);
  }
  return {};
}

// Takes a chunk to be written at the part's offset and counts it; the failure that must stop the
// part, if any.
std::optional<Error> store(PartState& part, Exchange& x, std::string_view chunk) {
  if (!part.limits.max_size && x.unchecked + chunk.size() >= kRoomCheckStep) {
    if (auto room = check_room(part.file->path(), chunk.size() + kRoomCheckStep, part.address);
        !room) {
      return std::move(room.error());
    }
    x.unchecked = 0;
  } else if (!part.limits.max_size) {
    x.unchecked += chunk.size();
  }
  part.pending.append(chunk);
  x.allowed -= chunk.size();
  if (part.pending.size() >= kPartWriteSize) {
    if (auto written = flush_pending(part); !written) {
      return std::move(written.error());
    }
  }
  if (!part.context.progress->add(chunk.size())) {
    return Error("progress channel closed", ErrorKind::cancelled);
  }
  return std::nullopt;
}

// False stops the transfer: the chunk could not be stored, or the body runs past what may be
// written.
bool write_chunk(PartState& part, Exchange& x, std::string_view chunk) {
  if (x.skip > 0) {
    const auto skipped = static_cast<std::size_t>(std::min<std::uint64_t>(x.skip, chunk.size()));
    chunk.remove_prefix(skipped);
    x.skip -= skipped;
  }
  bool overlong = false;
  if (chunk.size() > x.allowed) {
    chunk = chunk.substr(0, static_cast<std::size_t>(x.allowed));
    overlong = true;
  }
  const auto& max_size = part.limits.max_size;
  if (max_size && (reached(part) > *max_size || chunk.size() > *max_size - reached(part))) {
    x.fatal = Error("download larger than announced", ErrorKind::size,
                    fmt::format("more than {} bytes received: {}", *max_size, part.address));
    return false;
  }
  if (part.context.live != nullptr && !chunk.empty()) {
    const auto fit = part.context.live->accept(reached(part), chunk.size(), x.whole_file);
    if (fit < chunk.size()) {
      chunk = chunk.substr(0, static_cast<std::size_t>(fit));
      x.at_end = true;
    }
  }
  if (!chunk.empty()) {
    if (auto failed = store(part, x, chunk)) {
      x.fatal = std::move(failed);
      return false;
    }
  }
  if (x.at_end) {
    return false;
  }
  if (overlong && plain(part)) {
    x.whole = true;
    return false;
  }
  if (overlong) {
    x.refused = Error("body longer than its Content-Range", ErrorKind::size,
                      fmt::format("body longer than its Content-Range: {}", part.address));
    return false;
  }
  return true;
}

// Why a request that the client ended as `response` did not complete the part; nothing when it
// did.
std::optional<Error> shortfall(const PartState& part, Exchange& x, Result<HttpResponse> response) {
  if (x.refused) {
    return std::move(x.refused);
  }
  if (x.whole || x.at_end) {
    return std::nullopt;
  }
  if (!response) {
    return std::move(response.error());
  }
  if (x.skip > 0) {
    return Error(
        "body ended early", ErrorKind::size,
        fmt::format("the whole file ended before offset {}: {}", part.offset, part.address));
  }
  if (const auto end = end_of(part); end && part.offset <= *end) {
    // The body ended cleanly but short of the range: the server's file is shorter than
    // announced, or the connection closed without telling.
    return Error("body ended early", ErrorKind::size,
                 fmt::format("body ended at offset {} before the part's end {}: {}", part.offset,
                             *end, part.address));
  }
  return std::nullopt;
}

// How the request ended, once the client returned `response`: the offset reached, or the
// failure, logged.
Result<std::uint64_t> outcome(const PartState& part, Exchange& x, Result<HttpResponse> response,
                              int attempt) {
  if (x.fatal) {
    const auto end = end_of(part);
    KLOG_INFO(kTarget, "part {}-{} of {} stopped: {}", part.range.start,
              end ? std::to_string(*end) : std::string(), part.address,
              x.fatal->detail.empty() ? x.fatal->text() : x.fatal->detail);
    return std::unexpected(std::move(*x.fatal));
  }
  std::optional<Error> failure = shortfall(part, x, std::move(response));
  if (!failure) {
    return part.offset;
  }
  if (x.status != 0) {
    KLOG_INFO(kTarget, "request {} answered HTTP status {}", part.address, x.status);
  }
  KLOG_INFO(kTarget, "request {} failed: {}", part.address,
            failure->detail.empty() ? failure->text() : failure->detail);
  // A send that failed before any answer is retried silently; anything that reached the body
  // stage is logged with where the next attempt resumes.
  if (x.head_seen) {
    KLOG_INFO(kTarget, "part retries {}, offset {}, download error: {}", attempt, part.offset,
              failure->text());
  }
  return std::unexpected(std::move(*failure));
}

// One request of a part, from the offset reached on. Succeeds with the offset reached when the
// range (or, open, the body) is complete.
Result<std::uint64_t> part_attempt(PartState& part, int attempt) {
  // A bounded part whose every byte is in needs no further request (a 200 at offset 0 may have
  // delivered more than the part before its body broke).
  if (const auto end = end_of(part); end && part.offset > *end) {
    return part.offset;
  }
  Exchange x;
  part.range_fault_now = false;
  auto response = part.client.stream(
      part_request(part), [&](const HttpResponse& head) { return check_response(part, x, head); },
      [&](std::string_view chunk) { return write_chunk(part, x, chunk); });
  // What arrived before the request ended is kept whatever ended it.
  if (auto flushed = flush_pending(part); !flushed && !x.fatal) {
    x.fatal = std::move(flushed.error());
  }
  auto ended = outcome(part, x, std::move(response), attempt);
  if (ended && part.context.host != nullptr) {
    part.context.host->completed.fetch_add(1, std::memory_order_relaxed);
  }
  return ended;
}

// Whether a failed request of the part is tried again: a fault the table calls retryable, or a
// wrong Content-Range (twice at most), as long as the part has not failed kPartAttempts times in
// a row while no other request to the host completed.
RetryDecision part_rule(PartState& part, const Error& failure) {
  if (part.range_fault_now) {
    ++part.range_faults;
    if (part.range_faults > 2) {
      return RetryDecision::next_source;
    }
    if (plain(part)) {
      KLOG_INFO(kTarget, "part {} of {}: wrong Content-Range again, asking for the whole file",
                part.range.start, part.address);
    }
  } else if (retry_decision(failure) != RetryDecision::retry) {
    return retry_decision(failure);
  }
  return part.streak.another_attempt() ? RetryDecision::retry : RetryDecision::next_source;
}

}  // namespace

Result<std::uint64_t> download_part(const HttpClient& client, const std::string& url,
                                    const HttpHeaders& extra_headers, PartRange range,
                                    const std::shared_ptr<FileStorage>& file,
                                    const PartContext& context, const RunContext& run,
                                    const DownloadLimits& limits) {
  const std::string end_text = range.end ? std::to_string(*range.end) : std::string();
  KLOG_DEBUG(kTarget, "start download {} part: {} {}", url, range.start, end_text);
  PartState part{client,
                 url,
                 extra_headers,
                 range,
                 file,
                 context,
                 run,
                 limits,
                 context.resume_offset.value_or(range.start),
                 range.end,
                 redact_userinfo(url),
                 {},
                 0,
                 false,
                 FailureStreak(context.host)};
  part.pending.reserve(kPartWriteSize + kPartWriteSize / 4);
  // Whatever way the part ends, the control file learns how far it got.
  struct Ended {
    const PartState& part;
    ~Ended() {
      if (part.context.journal != nullptr) {
        part.context.journal->part_ended(part.context.index, part.offset);
      }
    }
  } ended{part};

  AttemptPolicy policy;
  policy.max_attempts = static_cast<int>(kMaxPartRequests);
  policy.delays = limits.retry_delays;
  policy.run = &run;
  policy.host = host_of(url).value_or("");
  policy.jitter = true;
  policy.decide = [&part](const Error& failure, std::span<const Error>) {
    return part_rule(part, failure);
  };
  auto reached =
      run_attempts<std::uint64_t>(policy, [&part](int n) { return part_attempt(part, n); });
  // A bounded part whose every byte is in is complete even when the request that brought them
  // broke afterwards (a 200 at offset 0 delivers more than the part).
  const auto end = end_of(part);
  if (!reached && end && part.offset > *end &&
      retry_decision(reached.error()) == RetryDecision::retry) {
    reached = part.offset;
  }
  KLOG_DEBUG(kTarget, "end download {} part: {}-{}", url, range.start, end_text);
  return reached;
}

}  // namespace kestrel
