#include "download/part.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "core/log.h"
#include "download/part_plan.h"
#include "net/attempts.h"
#include "net/url.h"

namespace kestrel {

namespace {

constexpr const char* kTarget = "kestrel::download";

}  // namespace

DownloadLimits DownloadLimits::from(const Settings& settings,
                                    std::optional<std::uint64_t> max_size) {
  DownloadLimits limits;
  limits.max_size = max_size;
  limits.retry_delays = settings.retry_delays;
  limits.clock = run_clock_for(settings);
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

// One request of a part, from `offset` on. Succeeds with the offset reached when the range (or,
// open, the body) is complete; fails with why, the fatal failures (the file, the channel, the size
// cap) marked so no retry is made.
struct PartAttempt {
  const HttpClient& client;
  const std::string& url;
  const HttpHeaders& extra_headers;
  PartRange range;
  const std::shared_ptr<FileStorage>& file;
  const PartContext& context;
  const DownloadLimits& limits;
  std::uint64_t& offset;
  std::string address;

  Result<std::uint64_t> operator()(int attempt);
  HttpRequest request() const;
};

// One response to a part's request: checked before any byte of it is written (the response
// check), then written chunk by chunk at the part's offset (the part writer).
class PartExchange {
 public:
  explicit PartExchange(PartAttempt& part) : part_(part) {}

  bool check_response(const HttpResponse& response);
  bool write_chunk(std::string_view chunk);
  // How the request ended, once the client returned `response`.
  Result<std::uint64_t> outcome(Result<HttpResponse> response, int attempt);

 private:
  std::optional<Error> resumed_file_changed(const HttpResponse& response) const;
  std::optional<Error> announced_too_long(const HttpResponse& response) const;
  std::optional<Error> store(std::string_view chunk);

  PartAttempt& part_;
  bool head_seen_ = false;
  long status_ = 0;
  std::optional<Error> refused_;  // the response was not one to write
  std::optional<Error> fatal_;    // the file or the channel failed, or the size cap was passed
  std::uint64_t allowed_ = 0;
  std::uint64_t unchecked_ = 0;  // bytes written since the free space was last looked at
};

HttpRequest PartAttempt::request() const {
  HttpRequest request;
  request.url = url;
  // What the feed's checksum does not cover must at least stay authenticated.
  request.https_only_redirects = true;
  request.headers.emplace_back("Range", range_header_value(offset, range.end));
  if (context.if_range) {
    request.headers.emplace_back("If-Range", *context.if_range);
  }
  request.headers.insert(request.headers.end(), extra_headers.begin(), extra_headers.end());
  request.clock = limits.clock.get();
  return request;
}

Result<std::uint64_t> PartAttempt::operator()(int attempt) {
  // A bounded part whose every byte is in needs no further request (a 200 at offset 0 may have
  // delivered more than the part before its body broke).
  if (range.end && offset > *range.end) {
    return offset;
  }
  PartExchange exchange(*this);
  auto response = client.stream(
      request(), [&](const HttpResponse& head) { return exchange.check_response(head); },
      [&](std::string_view chunk) { return exchange.write_chunk(chunk); });
  return exchange.outcome(std::move(response), attempt);
}

// A 200 to a request with If-Range: the server's file is not the one the partial file holds.
std::optional<Error> PartExchange::resumed_file_changed(const HttpResponse& response) const {
  const auto& if_range = part_.context.if_range;
  if (response.status != 200 || !if_range) {
    return std::nullopt;
  }
  if (part_.context.journal != nullptr) {
    part_.context.journal->mark_changed();
  }
  return Error(
      "file changed on the server", ErrorKind::http,
      fmt::format("If-Range {} answered with the whole file: {}", *if_range, part_.address));
}

// A body announced longer than the whole file may be never ends where it should.
std::optional<Error> PartExchange::announced_too_long(const HttpResponse& response) const {
  const auto& max_size = part_.limits.max_size;
  const auto length = response.header("Content-Length");
  if (!max_size || !length) {
    return std::nullopt;
  }
  std::uint64_t announced = 0;
  const auto [ptr, ec] =
      std::from_chars(length->data(), length->data() + length->size(), announced);
  const std::uint64_t offset = part_.offset;
  if (ec != std::errc() || announced <= *max_size - std::min(offset, *max_size)) {
    return std::nullopt;
  }
  return Error("download larger than announced", ErrorKind::size,
               fmt::format("Content-Length {} from offset {} exceeds the size {}: {}", announced,
                           offset, *max_size, part_.address));
}

bool PartExchange::check_response(const HttpResponse& response) {
  head_seen_ = true;
  status_ = response.status;
  if (status_ != 200 && status_ != 206) {
    refused_ = http_status_error(response, part_.url);
    return false;
  }
  if (auto changed = resumed_file_changed(response)) {
    fatal_ = std::move(changed);
    return false;
  }
  auto check = check_part_response(response.status, response.header("Content-Range"), part_.offset,
                                   part_.range.end);
  if (!check) {
    refused_ = Error(check.error().text(), ErrorKind::http,
                     fmt::format("{}: {}", check.error().text(), part_.address));
    refused_->status = static_cast<int>(status_);
    return false;
  }
  allowed_ = *check;
  if (auto too_long = announced_too_long(response)) {
    fatal_ = std::move(too_long);
    return false;
  }
  return true;
}

// Writes a chunk at the part's offset and counts it; the failure that must stop the part, if any.
std::optional<Error> PartExchange::store(std::string_view chunk) {
  const auto& limits = part_.limits;
  if (!limits.max_size && unchecked_ + chunk.size() >= kRoomCheckStep) {
    if (auto room = check_room(part_.file->path(), chunk.size() + kRoomCheckStep, part_.address);
        !room) {
      return std::move(room.error());
    }
    unchecked_ = 0;
  } else if (!limits.max_size) {
    unchecked_ += chunk.size();
  }
  if (auto written = part_.file->write_at(part_.offset, chunk); !written) {
    return std::move(written.error());
  }
  part_.offset += chunk.size();
  allowed_ -= chunk.size();
  if (part_.context.journal != nullptr) {
    part_.context.journal->advance(part_.context.index, part_.offset);
  }
  if (!part_.context.progress->add(chunk.size())) {
    return Error("progress channel closed", ErrorKind::cancelled);
  }
  return std::nullopt;
}

bool PartExchange::write_chunk(std::string_view chunk) {
  bool overlong = false;
  if (chunk.size() > allowed_) {
    chunk = chunk.substr(0, static_cast<std::size_t>(allowed_));
    overlong = true;
  }
  const auto& max_size = part_.limits.max_size;
  const std::uint64_t offset = part_.offset;
  if (max_size && (offset > *max_size || chunk.size() > *max_size - offset)) {
    fatal_ = Error("download larger than announced", ErrorKind::size,
                   fmt::format("more than {} bytes received: {}", *max_size, part_.address));
    return false;
  }
  if (!chunk.empty()) {
    if (auto failed = store(chunk)) {
      fatal_ = std::move(failed);
      return false;
    }
  }
  if (overlong) {
    refused_ = Error("body longer than its Content-Range", ErrorKind::size,
                     fmt::format("body longer than its Content-Range: {}", part_.address));
    return false;
  }
  return true;
}

Result<std::uint64_t> PartExchange::outcome(Result<HttpResponse> response, int attempt) {
  const auto& end = part_.range.end;
  const std::string& address = part_.address;
  if (fatal_) {
    KLOG_INFO(kTarget, "part {}-{} of {} stopped: {}", part_.range.start,
              end ? std::to_string(*end) : std::string(), address,
              fatal_->detail.empty() ? fatal_->text() : fatal_->detail);
    return std::unexpected(std::move(*fatal_));
  }
  std::optional<Error> failure = std::move(refused_);
  if (!failure && !response) {
    failure = std::move(response.error());
  }
  if (!failure && end && part_.offset <= *end) {
    // The body ended cleanly but short of the range: the server's file is shorter than
    // announced, or the connection closed without telling.
    failure = Error("body ended early", ErrorKind::size,
                    fmt::format("body ended at offset {} before the part's end {}: {}",
                                part_.offset, *end, address));
  }
  if (!failure) {
    return part_.offset;
  }
  if (status_ != 0) {
    KLOG_INFO(kTarget, "request {} answered HTTP status {}", address, status_);
  }
  KLOG_INFO(kTarget, "request {} failed: {}", address,
            failure->detail.empty() ? failure->text() : failure->detail);
  // A send that failed before any answer is retried silently; anything that reached the body
  // stage is logged with where the next attempt resumes.
  if (head_seen_) {
    KLOG_INFO(kTarget, "part retries {}, offset {}, download error: {}", attempt, part_.offset,
              failure->text());
  }
  return std::unexpected(std::move(*failure));
}

}  // namespace

Result<std::uint64_t> download_part(const HttpClient& client, const std::string& url,
                                    const HttpHeaders& extra_headers, PartRange range,
                                    const std::shared_ptr<FileStorage>& file,
                                    const PartContext& context, const DownloadLimits& limits) {
  const std::string end_text = range.end ? std::to_string(*range.end) : std::string();
  KLOG_DEBUG(kTarget, "start download {} part: {} {}", url, range.start, end_text);
  std::uint64_t offset = context.resume_offset.value_or(range.start);
  // Whatever way the part ends, the control file learns how far it got.
  struct Ended {
    const PartContext& context;
    const std::uint64_t& offset;
    ~Ended() {
      if (context.journal != nullptr) {
        context.journal->part_ended(context.index, offset);
      }
    }
  } ended{context, offset};

  AttemptPolicy policy;
  policy.max_attempts = static_cast<int>(kPartAttempts);
  policy.delays = limits.retry_delays;
  policy.clock = limits.clock.get();
  policy.host = host_of(url).value_or("");
  PartAttempt attempt{client, url,    extra_headers,       range, file, context,
                      limits, offset, redact_userinfo(url)};
  auto reached = run_attempts<std::uint64_t>(policy, std::ref(attempt));
  // A bounded part whose every byte is in is complete even when the request that brought them
  // broke afterwards (a 200 at offset 0 delivers more than the part).
  if (!reached && range.end && offset > *range.end &&
      retry_decision(reached.error()) == RetryDecision::retry) {
    reached = offset;
  }
  KLOG_DEBUG(kTarget, "end download {} part: {}-{}", url, range.start, end_text);
  return reached;
}

}  // namespace kestrel
