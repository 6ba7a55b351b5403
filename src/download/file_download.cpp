#include "download/file_download.h"

#include <charconv>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "core/task.h"
#include "download/segmented.h"
#include "net/retry_policy.h"
#include "net/url.h"

namespace kestrel {

namespace {

constexpr const char* kTarget = "kestrel::download";
constexpr int kProbeAttempts = 3;
constexpr std::size_t kByteCountCapacity = 100;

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

Result<std::uint64_t> probe_size(const HttpClient& client, const std::string& url,
                                 const HttpHeaders& extra_headers, const DownloadLimits& limits,
                                 StallClock* stall) {
  HttpRequest request;
  request.url = url;
  // What the feed's checksum does not cover must at least stay authenticated.
  request.https_only_redirects = true;
  request.headers = extra_headers;
  const std::string address = redact_userinfo(url);
  std::optional<Error> first_cause;
  for (int failures = 0; failures < kProbeAttempts;) {
    if (stall != nullptr && stall->bounded()) {
      request.idle_timeout = std::min(client.options().read_timeout, stall->left());
    }
    const auto started = std::chrono::steady_clock::now();
    // The probe only wants the headers; stopping there spares reading a body twice.
    auto response = client.stream(
        request, [](const HttpResponse&) { return false; }, [](std::string_view) { return false; });
    if (!response) {
      ++failures;
      KLOG_DEBUG(kTarget, "get total size error {}, retries: {}", address, failures);
      const Error& e = response.error();
      KLOG_INFO(kTarget, "request {} failed: {}", address, e.detail.empty() ? e.text() : e.detail);
      if (stall != nullptr) {
        stall->spend(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started));
      }
      if (!first_cause || first_cause->kind == ErrorKind::internal) {
        first_cause = e;
      }
      if (retry_decision(e.kind) != RetryDecision::retry || failures >= kProbeAttempts ||
          (stall != nullptr && stall->exhausted())) {
        break;
      }
      std::this_thread::sleep_for(retry_delay(limits.retry_delays, failures));
      continue;
    }
    if (response->status < 200 || response->status > 299) {
      KLOG_INFO(kTarget, "get total size of {}: status {}", address, response->status);
      return std::unexpected(http_status_error(response->status, url));
    }
    const auto length = response->header("Content-Length");
    std::int64_t size = 0;
    if (length) {
      const auto [ptr, ec] = std::from_chars(length->data(), length->data() + length->size(), size);
      if (ec != std::errc() || ptr != length->data() + length->size() || size < 0) {
        size = 0;
      }
    }
    if (limits.max_size && static_cast<std::uint64_t>(size) > *limits.max_size) {
      return fail("download larger than announced", ErrorKind::size,
                  fmt::format("Content-Length {} exceeds the size {}: {}", size, *limits.max_size,
                              address));
    }
    return static_cast<std::uint64_t>(size);
  }
  return std::unexpected(first_cause ? std::move(*first_cause)
                                     : Error("download error", ErrorKind::network));
}

std::int64_t probe_total_size(const HttpClient& client, const std::string& url,
                              const HttpHeaders& extra_headers) {
  auto size = probe_size(client, url, extra_headers, {}, nullptr);
  return size ? static_cast<std::int64_t>(*size) : -1;
}

Result<std::string> download_file(std::string_view role, std::string_view url, std::string_view dir,
                                  const HttpClient& client, const HttpHeaders& extra_headers,
                                  ProgressSender progress, const DownloadLimits& limits) {
  auto name = get_file_name(url);
  if (!name) {
    KLOG_INFO(kTarget, "start download {} failed: {}", role, name.error().text());
    return std::unexpected(std::move(name.error()));
  }
  const std::filesystem::path path = std::filesystem::path(dir) / *name;
  KLOG_INFO(kTarget, "start download {} to {:?}", role, path.string());

  const std::string address(url);
  StallClock stall(limits.stall_budget);
  auto total_size = probe_size(client, address, extra_headers, limits, &stall);
  if (!total_size) {
    return std::unexpected(total_size.error().with_message("download error"));
  }

  auto [counts_tx, counts_rx] = make_channel<std::uint64_t>(kByteCountCapacity);
  Task<Result<void>> engine =
      spawn(download_file_concurrent, std::cref(client), address, extra_headers, path, *total_size,
            std::move(counts_tx), std::cref(limits), &stall);

  const std::string label(role);
  auto relayed = relay_progress(std::move(counts_rx), label, progress);
  auto ended = engine.join();
  // A file that is not whole is of no use to anyone: it goes, and the cause is kept.
  auto discard = [&](Error cause) -> Result<std::string> {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    KLOG_INFO(kTarget, "download {} to {:?} failed: {}", role, path.string(),
              cause.detail.empty() ? cause.text() : cause.detail);
    return std::unexpected(std::move(cause));
  };
  if (!ended) {
    return discard(std::move(ended.error()));
  }
  if (!*ended) {
    return discard(ended->error().with_message("download error"));
  }
  if (!relayed) {
    return discard(Error(relayed.error().text(), ErrorKind::cancelled, relayed.error().text()));
  }
  std::error_code ec;
  const auto written = std::filesystem::file_size(path, ec);
  if (ec) {
    return fail("download error", ErrorKind::internal,
                fmt::format("{}: {}", path.string(), ec.message()));
  }
  if (*total_size > 0 && written != *total_size) {
    return discard(Error(
        "download error", ErrorKind::size,
        fmt::format("{} bytes written of {}: {}", written, *total_size, redact_userinfo(address))));
  }
  return path.string();
}

}  // namespace kestrel
