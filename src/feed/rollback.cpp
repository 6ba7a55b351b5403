/*
 * Decides whether a signed feed may be installed, given what the machine already holds, and keeps
 * the record that the decision partly rests on. check_not_older reads two small files in the data
 * directory, takes the higher of their versions and lets compare_versions judge the feed against
 * it; remember_signed_version raises the kept version and never lowers it. Nothing is held in
 * memory between calls, so each call reads the disk anew, and a file that gives no version simply
 * takes no part in the comparison.
 */
#include "feed/rollback.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "system/disk.h"
#include "system/owned_files.h"

namespace kestrel {
namespace {

constexpr std::string_view kTarget = "kestrel::parser";
// Both files are a few bytes; anything larger is not ours.
constexpr std::size_t kMaxRecordBytes = std::size_t{64} * 1024;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Compares digit strings of any length without converting them, so a long number cannot overflow.
// Once leading zeros are gone, the longer string is the larger number: "007" against "10" becomes
// "7" against "10" and gives -1. "00" becomes empty and so equals "0".
int compare_numbers(std::string_view a, std::string_view b) {
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size())
    return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

int compare_parts(std::string_view a, std::string_view b) {
  if (all_digits(a) && all_digits(b))
    return compare_numbers(a, b);
  // "10-beta" against "9": the leading numbers decide first.
  const auto a_digits = a.substr(0, std::min(a.find_first_not_of("0123456789"), a.size()));
  const auto b_digits = b.substr(0, std::min(b.find_first_not_of("0123456789"), b.size()));
  if (!a_digits.empty() && !b_digits.empty()) {
    if (const int n = compare_numbers(a_digits, b_digits); n != 0)
      return n;
    a.remove_prefix(a_digits.size());
    b.remove_prefix(b_digits.size());
    // A pre-release ("0-beta") comes before its release ("0").
    if (a.empty() != b.empty()) {
      // For "0-beta" against "0" the rests are "-beta" and "", so sign is -1 and the left side is
      // lower. A suffix without a dash, as in "0a", ranks above "0" instead.
      const std::string_view rest = a.empty() ? b : a;
      const int sign = rest.starts_with('-') ? -1 : 1;
      return a.empty() ? -sign : sign;
    }
  }
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

std::optional<std::string> read_small(const std::filesystem::path& path) {
  auto text = read_regular_file(path, kMaxRecordBytes);
  // A read error, absent content and text over the limit all look the same to the callers: no
  // record.
  if (!text || !*text || (*text)->size() > kMaxRecordBytes)
    return std::nullopt;
  return std::move(**text);
}

std::string trimmed(std::string text) {
  const auto end = text.find_last_not_of(" \t\r\n");
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

// The version the installed application's record names, when it names one.
std::optional<std::string> installed_version(const std::filesystem::path& data_dir) {
  auto text = read_small(data_dir / "app-extra-info.json");
  if (!text)
    return std::nullopt;
  // With exceptions off, text that is not JSON gives a discarded value, which then fails the
  // is_object test.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string())
    return std::nullopt;
  std::string version = doc["version"].get<std::string>();
  return version.empty() ? std::nullopt : std::optional(version);
}

std::optional<std::string> kept_signed_version(const std::filesystem::path& data_dir) {
  auto text = read_small(data_dir / kSignedVersionFile);
  if (!text)
    return std::nullopt;
  std::string version = trimmed(std::move(*text));
  return version.empty() ? std::nullopt : std::optional(version);
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  // A side that has run out supplies "0" until the other ends too: "1.2" against "1.2.1" finishes
  // with "0" against "1" and gives -1. The std::min calls keep remove_prefix within the text after
  // the last dot.
  while (!a.empty() || !b.empty()) {
    const auto a_end = std::min(a.find('.'), a.size());
    const auto b_end = std::min(b.find('.'), b.size());
    const std::string_view a_part = a.empty() ? "0" : a.substr(0, a_end);
    const std::string_view b_part = b.empty() ? "0" : b.substr(0, b_end);
    if (const int c = compare_parts(a_part, b_part); c != 0)
      return c;
    a.remove_prefix(std::min(a_end + 1, a.size()));
    b.remove_prefix(std::min(b_end + 1, b.size()));
  }
  return 0;
}

Result<void> check_not_older(std::string_view feed_version, const std::filesystem::path& data_dir,
                             bool allow_downgrade) {
  std::optional<std::string> highest;
  // With 1.9 installed and 1.10 kept, highest becomes 1.10, so a feed at 1.9.5 is refused while
  // 1.10 itself passes.
  for (auto candidate : {installed_version(data_dir), kept_signed_version(data_dir)}) {
    if (candidate && (!highest || compare_versions(*candidate, *highest) > 0))
      highest = candidate;
  }
  if (!highest || compare_versions(feed_version, *highest) >= 0)
    return {};
  if (allow_downgrade) {
    KLOG_INFO(kTarget, "feed version {} is older than the installed {}; the product allows it",
              feed_version, *highest);
    return {};
  }
  const std::string detail = "the feed offers version " + std::string(feed_version) +
                             ", older than the installed " + *highest +
                             " (a replayed or withdrawn release)";
  KLOG_INFO(kTarget, "feed refused: {}", detail);
  return fail("feed signature check failed", ErrorKind::signature, detail);
}

void remember_signed_version(std::string_view version, const std::filesystem::path& data_dir) {
  const auto kept = kept_signed_version(data_dir);
  if (kept && compare_versions(version, *kept) <= 0)
    return;
  // The newline added here is stripped again by trimmed when the file is read back.
  if (auto written =
          write_file_atomically(data_dir / kSignedVersionFile, std::string(version) + "\n");
      !written) {
    KLOG_INFO(kTarget, "cannot keep the signed feed version {}: {}", version,
              written.error().text());
  }
}

}  // namespace kestrel
