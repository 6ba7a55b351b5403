#include "download/part.h"

#include <fmt/format.h>

#include "core/log.h"
#include "download/part_plan.h"

namespace kestrel {

namespace {

constexpr const char* kTarget = "kestrel::download";

// What one attempt came to, decided here so the loop only has to act on it.
enum class Outcome { Finished, Retry, Fatal };

}  // namespace

Result<void> download_part(const HttpClient& client, const std::string& url,
                           const HttpHeaders& extra_headers, std::uint64_t start, std::uint64_t end,
                           const std::shared_ptr<FileStorage>& file,
                           Sender<std::uint64_t> byte_counts) {
  KLOG_DEBUG(kTarget, "start download {} part: {} {}", url, start, end);
  std::uint64_t offset = start;
  std::uint32_t retries = 0;

  while (retries < kPartAttempts) {
    // A bounded part whose every byte is in needs no further request (a 200 at offset 0 may
    // have delivered more than the part before its body broke).
    if (end != 0 && offset > end) {
      break;
    }
    HttpRequest request;
    request.url = url;
    request.headers.emplace_back("Range", range_header_value(offset, end));
    request.headers.insert(request.headers.end(), extra_headers.begin(), extra_headers.end());

    bool head_seen = false;
    std::optional<Error> refused;  // the response was not one to write
    std::optional<Error> fatal;    // the file or the channel failed
    std::uint64_t allowed = 0;

    auto on_head = [&](const HttpResponse& response) {
      head_seen = true;
      auto check =
          check_part_response(response.status, response.header("Content-Range"), offset, end);
      if (!check) {
        refused = std::move(check.error());
        return false;
      }
      allowed = *check;
      return true;
    };
    auto on_body = [&](std::string_view chunk) {
      bool overlong = false;
      if (chunk.size() > allowed) {
        chunk = chunk.substr(0, static_cast<std::size_t>(allowed));
        overlong = true;
      }
      if (!chunk.empty()) {
        if (auto written = file->write_at(offset, chunk); !written) {
          fatal = std::move(written.error());
          return false;
        }
        offset += chunk.size();
        allowed -= chunk.size();
        if (!byte_counts.send(chunk.size())) {
          fatal = Error("byte count channel closed");
          return false;
        }
      }
      if (overlong) {
        refused = Error("body longer than its Content-Range");
        return false;
      }
      return true;
    };

    auto response = client.stream(request, on_head, on_body);
    Outcome outcome = Outcome::Finished;
    std::string reason;
    if (fatal) {
      outcome = Outcome::Fatal;
    } else if (refused) {
      outcome = Outcome::Retry;
      reason = refused->text();
    } else if (!response) {
      outcome = Outcome::Retry;
      reason = response.error().text();
    }

    switch (outcome) {
      case Outcome::Fatal:
        return std::unexpected(std::move(*fatal));
      case Outcome::Finished:
        KLOG_DEBUG(kTarget, "end download {} part: {}-{}", url, start, end);
        return {};
      case Outcome::Retry:
        ++retries;
        // A send that failed before any answer is retried silently; anything that reached the
        // body stage is logged with where the next attempt resumes.
        if (head_seen) {
          KLOG_INFO(kTarget, "part retries {}, offset {}, download error: {}", retries, offset,
                    reason);
        }
        break;
    }
  }
  KLOG_DEBUG(kTarget, "end download {} part: {}-{}", url, start, end);
  return {};
}

}  // namespace kestrel
