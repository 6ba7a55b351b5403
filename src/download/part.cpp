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
};

Result<std::uint64_t> PartAttempt::operator()(int attempt) {
  const std::optional<std::uint64_t> end = range.end;
  // A bounded part whose every byte is in needs no further request (a 200 at offset 0 may have
  // delivered more than the part before its body broke).
  if (end && offset > *end) {
    return offset;
  }
  ProgressCounter& progress = *context.progress;
  HttpRequest request;
  request.url = url;
  // What the feed's checksum does not cover must at least stay authenticated.
  request.https_only_redirects = true;
  request.headers.emplace_back("Range", range_header_value(offset, end));
  if (context.if_range) {
    request.headers.emplace_back("If-Range", *context.if_range);
  }
  request.headers.insert(request.headers.end(), extra_headers.begin(), extra_headers.end());
  request.clock = limits.clock.get();

  bool head_seen = false;
  long status = 0;
  std::optional<Error> refused;  // the response was not one to write
  std::optional<Error> fatal;    // the file or the channel failed, or the size cap was passed
  std::uint64_t allowed = 0;
  std::uint64_t unchecked = 0;  // bytes written since the free space was last looked at

  auto on_head = [&](const HttpResponse& response) {
    head_seen = true;
    status = response.status;
    if (status != 200 && status != 206) {
      refused = http_status_error(response, url);
      return false;
    }
    if (status == 200 && context.if_range) {
      if (context.journal != nullptr) {
        context.journal->mark_changed();
      }
      fatal = Error(
          "file changed on the server", ErrorKind::http,
          fmt::format("If-Range {} answered with the whole file: {}", *context.if_range, address));
      return false;
    }
    auto check =
        check_part_response(response.status, response.header("Content-Range"), offset, end);
    if (!check) {
      refused = Error(check.error().text(), ErrorKind::http,
                      fmt::format("{}: {}", check.error().text(), address));
      refused->status = static_cast<int>(status);
      return false;
    }
    allowed = *check;
    if (limits.max_size) {
      // A body announced longer than the whole file may be never ends where it should.
      if (auto length = response.header("Content-Length")) {
        std::uint64_t announced = 0;
        const auto [ptr, ec] =
            std::from_chars(length->data(), length->data() + length->size(), announced);
        if (ec == std::errc() &&
            announced > *limits.max_size - std::min(offset, *limits.max_size)) {
          fatal = Error("download larger than announced", ErrorKind::size,
                        fmt::format("Content-Length {} from offset {} exceeds the size {}: {}",
                                    announced, offset, *limits.max_size, address));
          return false;
        }
      }
    }
    return true;
  };
  auto on_body = [&](std::string_view chunk) {
    bool overlong = false;
    if (chunk.size() > allowed) {
      chunk = chunk.substr(0, static_cast<std::size_t>(allowed));
      overlong = true;
    }
    if (limits.max_size &&
        (offset > *limits.max_size || chunk.size() > *limits.max_size - offset)) {
      fatal = Error("download larger than announced", ErrorKind::size,
                    fmt::format("more than {} bytes received: {}", *limits.max_size, address));
      return false;
    }
    if (!chunk.empty()) {
      if (!limits.max_size && unchecked + chunk.size() >= kRoomCheckStep) {
        if (auto room = check_room(file->path(), chunk.size() + kRoomCheckStep, address); !room) {
          fatal = std::move(room.error());
          return false;
        }
        unchecked = 0;
      } else if (!limits.max_size) {
        unchecked += chunk.size();
      }
      if (auto written = file->write_at(offset, chunk); !written) {
        fatal = std::move(written.error());
        return false;
      }
      offset += chunk.size();
      allowed -= chunk.size();
      if (context.journal != nullptr) {
        context.journal->advance(context.index, offset);
      }
      if (!progress.add(chunk.size())) {
        fatal = Error("progress channel closed", ErrorKind::cancelled);
        return false;
      }
    }
    if (overlong) {
      refused = Error("body longer than its Content-Range", ErrorKind::size,
                      fmt::format("body longer than its Content-Range: {}", address));
      return false;
    }
    return true;
  };

  auto response = client.stream(request, on_head, on_body);
  if (fatal) {
    KLOG_INFO(kTarget, "part {}-{} of {} stopped: {}", range.start,
              end ? std::to_string(*end) : std::string(), address,
              fatal->detail.empty() ? fatal->text() : fatal->detail);
    return std::unexpected(std::move(*fatal));
  }
  std::optional<Error> failure = std::move(refused);
  if (!failure && !response) {
    failure = std::move(response.error());
  }
  if (!failure && end && offset <= *end) {
    // The body ended cleanly but short of the range: the server's file is shorter than
    // announced, or the connection closed without telling.
    failure = Error(
        "body ended early", ErrorKind::size,
        fmt::format("body ended at offset {} before the part's end {}: {}", offset, *end, address));
  }
  if (!failure) {
    return offset;
  }
  if (status != 0) {
    KLOG_INFO(kTarget, "request {} answered HTTP status {}", address, status);
  }
  KLOG_INFO(kTarget, "request {} failed: {}", address,
            failure->detail.empty() ? failure->text() : failure->detail);
  // A send that failed before any answer is retried silently; anything that reached the body
  // stage is logged with where the next attempt resumes.
  if (head_seen) {
    KLOG_INFO(kTarget, "part retries {}, offset {}, download error: {}", attempt, offset,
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
