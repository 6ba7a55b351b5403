#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "core/settings.h"
#include "core/task.h"
#include "download/checksum.h"
#include "download/component.h"
#include "feed/config.h"
#include "feed/retrieval.h"
#include "feed/signature.h"
#include "log_redirect.h"
#include "net/http_client.h"
#include "transfer_display.h"
#include "verbs.h"

namespace kestrel::feed_tool {
namespace {

constexpr std::string_view kHelp =
    "Downloads every file of a feed (its components and the application package) into a\n"
    "temporary folder with the installer's own fetch and verification: three attempts with the\n"
    "\"?t={version}\" query, the MD5 or SHA-512 check, the fallback feed when the same wrong\n"
    "checksum comes back twice, and the alternate download host for \"dl.\" addresses. A local\n"
    "feed's files are copied from beside it and checked here. Prints, per file, its size, time,\n"
    "speed and verdict; the installer's log lines go to standard error.\n"
    "\n"
    "Options:\n"
    "  --fallback URL  the fallback feed consulted for a repeated wrong checksum (none by\n"
    "                  default)\n"
    "  --keep          keep the temporary folder and print its path\n"
    "\n"
    "With feed keys configured the feed's signature is verified first (a feed that fails it\n"
    "is not read), and a file that only matched the fallback feed's checksum counts as\n"
    "failed: the signed feed names a stale checksum.\n"
    "\n"
    "A failed file's verdict names the failure's kind and cause, as \"get\" prints them:\n"
    "\"FAILED (tls: ... (issuer: ...))\".\n"
    "\n"
    "Exit status: 0 only when every file was obtained and matched its checksum; a file without\n"
    "a checksum in the feed counts as not verified.\n";

struct Row {
  std::string role;
  std::uint64_t size = 0;
  double seconds = 0;
  std::string verdict;
  bool ok = false;
};

Row check_one(const Component& component, const std::filesystem::path& dir,
              const std::string& fallback, bool signed_feed) {
  auto [tx, rx] = make_channel<ProgressMessage>(100);
  auto drain = spawn([captured = std::move(rx)]() mutable {
    auto messages = std::move(captured);
    while (messages.receive()) {
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const LocalComponent got =
      download_componment(component, dir, fallback, std::move(tx), product_settings());
  (void)drain.join();
  Row row{component.role, 0,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), "",
          false};
  if (!got.path) {
    row.verdict = got.failure ? "FAILED (" + failure_cause(*got.failure) + ")"
                              : std::string("FAILED: not obtained");
    return row;
  }
  std::error_code ec;
  row.size = std::filesystem::file_size(*got.path, ec);
  if (got.md5.empty()) {
    row.verdict = "not verified: the feed gives no checksum";
    return row;
  }
  // Online the fetch has verified the file; a local feed's copy is checked here.
  if (!component.url.starts_with("http") && compute_checksum(*got.path, got.md5) != got.md5) {
    row.verdict = "FAILED: checksum does not match";
    return row;
  }
  if (got.md5 != component.md5 && signed_feed) {
    // The signed feed vouches for its checksums; one that only the fallback feed could replace
    // is a release mistake the installer would paper over.
    row.verdict = "FAILED (checksum: the signed feed's checksum " + shown(component.md5) +
                  " does not match; only the fallback feed's did)";
    return row;
  }
  row.ok = true;
  row.verdict =
      got.md5 == component.md5 ? "verified" : "verified (checksum from the fallback feed)";
  return row;
}

int check(std::span<const std::string> args) {
  std::string address;
  std::string fallback;
  bool keep = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--fallback") {
      if (i + 1 >= args.size()) {
        return fail_with("--fallback needs an address");
      }
      fallback = args[++i];
    } else if (args[i] == "--keep") {
      keep = true;
    } else if (args[i].starts_with("--")) {
      return fail_with("unknown option " + args[i]);
    } else if (address.empty()) {
      address = args[i];
    } else {
      return fail_with("check takes one feed address or file");
    }
  }
  if (address.empty()) {
    return fail_with("check needs a feed address or local file (see --help)");
  }

  std::string pattern = (std::filesystem::temp_directory_path() / "kestrel-check-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail_with("cannot create a temporary folder");
  }
  const std::filesystem::path dir = pattern;

  std::vector<Row> rows;
  auto loaded = with_logs_on_stderr([&]() -> Result<void> {
    Result<Config> config = fail("no feed");
    if (address.starts_with("http")) {
      auto client = create_http_client(product_settings());
      if (!client) {
        return std::unexpected(client.error());
      }
      config = parse_yml(**client, address, fallback, product_settings());
    } else {
      config = parse_yml_from_file(address, product_settings());
    }
    if (!config) {
      return std::unexpected(config.error());
    }
    auto keys = configured_feed_keys(product_settings());
    const bool signed_feed = keys && !keys->empty();
    for (const auto& component : config->componments) {
      rows.push_back(check_one(component, dir, fallback, signed_feed));
    }
    return {};
  });

  std::error_code ec;
  if (keep) {
    std::cout << "files in " << shown(dir.string()) << "\n";
  } else {
    std::filesystem::remove_all(dir, ec);
  }
  if (!loaded) {
    return fail_with(loaded.error().text() + ": FAILED (" + failure_cause(loaded.error()) + ")");
  }

  std::size_t width = 4;
  for (const auto& row : rows) {
    width = std::max(width, shown(row.role).size());
  }
  bool all_ok = true;
  std::cout << fmt::format("{:<{}}  {:>10}  {:>8}  {:>12}  {}\n", "role", width, "size", "time",
                           "speed", "verdict");
  for (const auto& row : rows) {
    all_ok = all_ok && row.ok;
    std::cout << fmt::format("{:<{}}  {:>10}  {:>7.2f}s  {:>12}  {}\n", shown(row.role), width,
                             human_bytes(static_cast<double>(row.size)), row.seconds,
                             human_speed(static_cast<double>(row.size), row.seconds), row.verdict);
  }
  return all_ok ? 0 : 1;
}

}  // namespace

KESTREL_FEED_VERB(check, "check", "check <feed address or local file> [--fallback URL] [--keep]",
                  "download and verify every file of a feed as the installer does", kHelp, check);

}  // namespace kestrel::feed_tool
