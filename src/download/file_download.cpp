#include "download/file_download.h"

#include <charconv>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "core/log.h"
#include "core/task.h"
#include "download/segmented.h"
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

std::int64_t probe_total_size(const HttpClient& client, const std::string& url,
                              const HttpHeaders& extra_headers) {
  HttpRequest request;
  request.url = url;
  request.headers = extra_headers;
  for (int failures = 0; failures < kProbeAttempts;) {
    // The probe only wants the headers; stopping there spares reading a body twice.
    auto response = client.stream(
        request, [](const HttpResponse&) { return false; }, [](std::string_view) { return false; });
    if (!response) {
      ++failures;
      KLOG_DEBUG(kTarget, "get total size error {}, retries: {}", url, failures);
      continue;
    }
    if (response->status < 200 || response->status > 299) {
      KLOG_INFO(kTarget, "get total size of {}: status {}", url, response->status);
      return -1;
    }
    const auto length = response->header("Content-Length");
    std::int64_t size = 0;
    if (length) {
      const auto [ptr, ec] = std::from_chars(length->data(), length->data() + length->size(), size);
      if (ec != std::errc() || ptr != length->data() + length->size()) {
        size = 0;
      }
    }
    return size;
  }
  return -1;
}

Result<std::string> download_file(std::string_view role, std::string_view url, std::string_view dir,
                                  const HttpClient& client, const HttpHeaders& extra_headers,
                                  ProgressSender progress) {
  auto name = get_file_name(url);
  if (!name) {
    KLOG_INFO(kTarget, "start download {} failed: {}", role, name.error().text());
    return std::unexpected(std::move(name.error()));
  }
  const std::filesystem::path path = std::filesystem::path(dir) / *name;
  KLOG_INFO(kTarget, "start download {} to {:?}", role, path.string());

  const std::string address(url);
  const std::int64_t total_size = probe_total_size(client, address, extra_headers);
  if (total_size < 0) {
    return fail("download error");
  }

  auto [counts_tx, counts_rx] = make_channel<std::uint64_t>(kByteCountCapacity);
  Task<Result<void>> engine =
      spawn(download_file_concurrent, std::cref(client), address, extra_headers, path,
            static_cast<std::uint64_t>(total_size), std::move(counts_tx));

  const std::string label(role);
  auto relayed = relay_progress(std::move(counts_rx), label, progress);
  auto ended = engine.join();
  if (!relayed) {
    return std::unexpected(std::move(relayed.error()));
  }
  if (!ended) {
    return std::unexpected(std::move(ended.error()));
  }
  if (!*ended) {
    // The engine's own failure shows as a missing file below; keep its reason in the log.
    KLOG_INFO(kTarget, "download {} to {:?}: {}", role, path.string(), ended->error().text());
  }
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return fail("download error");
  }
  return path.string();
}

}  // namespace kestrel
