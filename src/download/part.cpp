#include "download/part.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "download/part_plan.h"
#include "net/retry_policy.h"
#include "net/url.h"

namespace kestrel {

namespace {

constexpr const char* kTarget = "kestrel::download";
using Clock = std::chrono::steady_clock;

}  // namespace

DownloadLimits DownloadLimits::from(const Settings& settings,
                                    std::optional<std::uint64_t> max_size) {
  DownloadLimits limits;
  limits.max_size = max_size;
  limits.retry_delays = settings.retry_delays;
  limits.stall_budget = settings.stall_budget;
  limits.low_speed_limit = settings.low_speed_limit;
  limits.low_speed_window = settings.low_speed_window;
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

long http_status_of(const Error& e) {
  constexpr std::string_view prefix = "HTTP status ";
  if (e.kind != ErrorKind::http || !e.detail.starts_with(prefix)) {
    return 0;
  }
  return std::strtol(e.detail.c_str() + prefix.size(), nullptr, 10);
}

Result<std::uint64_t> download_part(const HttpClient& client, const std::string& url,
                                    const HttpHeaders& extra_headers, PartRange range,
                                    const std::shared_ptr<FileStorage>& file,
                                    const PartContext& context, const DownloadLimits& limits,
                                    StallClock* stall) {
  const std::uint64_t start = range.start;
  const std::optional<std::uint64_t> end = range.end;
  const std::string end_text = end ? std::to_string(*end) : std::string();
  KLOG_DEBUG(kTarget, "start download {} part: {} {}", url, start, end_text);
  std::uint64_t offset = context.resume_offset.value_or(start);
  ProgressCounter& progress = *context.progress;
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
  std::uint32_t retries = 0;
  std::optional<Error> first_cause;  // the first specific reason an attempt failed
  const std::string address = redact_userinfo(url);

  while (retries < kPartAttempts) {
    // A bounded part whose every byte is in needs no further request (a 200 at offset 0 may
    // have delivered more than the part before its body broke).
    if (end && offset > *end) {
      break;
    }
    if (stall != nullptr && stall->exhausted()) {
      Error e(
          "download stalled", ErrorKind::timeout,
          fmt::format("no data for {} ms over all attempts: {}", stall->budget().count(), address));
      return std::unexpected(first_cause && first_cause->kind == ErrorKind::timeout
                                 ? std::move(*first_cause)
                                 : std::move(e));
    }
    HttpRequest request;
    request.url = url;
    // What the feed's checksum does not cover must at least stay authenticated.
    request.https_only_redirects = true;
    request.headers.emplace_back("Range", range_header_value(offset, end));
    if (context.if_range) {
      request.headers.emplace_back("If-Range", *context.if_range);
    }
    request.headers.insert(request.headers.end(), extra_headers.begin(), extra_headers.end());
    if (stall != nullptr && stall->bounded()) {
      const auto read_timeout = client.options().read_timeout;
      request.idle_timeout = std::min(read_timeout, stall->left());
    }
    request.low_speed_limit = limits.low_speed_limit;
    request.low_speed_window = limits.low_speed_window;

    bool head_seen = false;
    long status = 0;
    std::optional<Error> refused;  // the response was not one to write
    std::optional<Error> fatal;    // the file or the channel failed, or the size cap was passed
    std::uint64_t allowed = 0;
    auto last_byte = Clock::now();

    auto on_head = [&](const HttpResponse& response) {
      head_seen = true;
      status = response.status;
      if (status != 200 && status != 206) {
        refused = http_status_error(status, url);
        return false;
      }
      if (status == 200 && context.if_range) {
        if (context.journal != nullptr) {
          context.journal->mark_changed();
        }
        fatal = Error("file changed on the server", ErrorKind::http,
                      fmt::format("If-Range {} answered with the whole file: {}", *context.if_range,
                                  address));
        return false;
      }
      auto check =
          check_part_response(response.status, response.header("Content-Range"), offset, end);
      if (!check) {
        refused = Error(check.error().text(), ErrorKind::http,
                        fmt::format("{}: {}", check.error().text(), address));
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
      last_byte = Clock::now();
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

    const auto attempt_started = Clock::now();
    last_byte = attempt_started;
    auto response = client.stream(request, on_head, on_body);
    if (fatal) {
      KLOG_INFO(kTarget, "part {}-{} of {} stopped: {}", start, end_text, address,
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
      failure = Error("body ended early", ErrorKind::size,
                      fmt::format("body ended at offset {} before the part's end {}: {}", offset,
                                  *end, address));
    }
    if (!failure) {
      KLOG_DEBUG(kTarget, "end download {} part: {}-{}", url, start, end_text);
      return offset;
    }
    if (stall != nullptr) {
      stall->spend(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_byte));
    }
    ++retries;
    if (status != 0) {
      KLOG_INFO(kTarget, "request {} answered HTTP status {}", address, status);
    }
    KLOG_INFO(kTarget, "request {} failed: {}", address,
              failure->detail.empty() ? failure->text() : failure->detail);
    // A send that failed before any answer is retried silently; anything that reached the
    // body stage is logged with where the next attempt resumes.
    if (head_seen) {
      KLOG_INFO(kTarget, "part retries {}, offset {}, download error: {}", retries, offset,
                failure->text());
    }
    const RetryDecision decision = retry_decision(failure->kind, status);
    if (!first_cause || first_cause->kind == ErrorKind::internal) {
      first_cause = failure;
    }
    if (decision != RetryDecision::retry) {
      return std::unexpected(std::move(*failure));
    }
    if (retries < kPartAttempts) {
      std::this_thread::sleep_for(retry_delay(limits.retry_delays, retries));
    }
  }
  if (end && offset > *end) {
    KLOG_DEBUG(kTarget, "end download {} part: {}-{}", url, start, end_text);
    return offset;
  }
  KLOG_DEBUG(kTarget, "end download {} part: {}-{}", url, start, end_text);
  return std::unexpected(first_cause ? std::move(*first_cause)
                                     : Error("download incomplete", ErrorKind::network));
}

}  // namespace kestrel
