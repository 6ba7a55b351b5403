#include <chrono>
#include <filesystem>
#include <iostream>

#include "core/settings.h"
#include "core/task.h"
#include "download/file_download.h"
#include "log_redirect.h"
#include "net/http_client.h"
#include "transfer_display.h"
#include "verbs.h"

namespace kestrel::feed_tool {
namespace {

constexpr std::string_view kHelp =
    "Downloads one address into a folder with the installer's own engine: the file is named\n"
    "after the address's last path segment (lower-cased), files over 8 MiB come in up to four\n"
    "ranged parts at once, and a broken part resumes where it stopped. Prints the file's path\n"
    "on standard output. Progress goes to standard error: a bar with the speed on a terminal,\n"
    "one plain line per second otherwise. The content is not verified (see \"check\").\n"
    "\n"
    "Options:\n"
    "  --timeout SECONDS  connect and read timeout (default 90, as for the installer's\n"
    "                     component downloads)\n"
    "  --quiet            no progress display\n"
    "\n"
    "Exit status: 0 when every byte of the file was written (and its length is the one the\n"
    "server announced), 1 otherwise; an incomplete file is deleted and the cause printed.\n";

int get(std::span<const std::string> args) {
  std::vector<std::string> positional;
  const Settings settings = product_settings();
  std::chrono::milliseconds timeout = settings.component_timeout;
  bool quiet = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--timeout") {
      if (i + 1 >= args.size()) {
        return fail_with("--timeout needs a number of seconds");
      }
      try {
        const double seconds = std::stod(args[++i]);
        if (!(seconds > 0)) {
          throw std::invalid_argument("not positive");
        }
        timeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
      } catch (const std::exception&) {
        return fail_with("--timeout needs a positive number of seconds, not " + args[i]);
      }
    } else if (args[i] == "--quiet") {
      quiet = true;
    } else if (args[i].starts_with("--")) {
      return fail_with("unknown option " + args[i]);
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 2) {
    return fail_with("get needs an address and a folder: get <url> <dir> (see --help)");
  }
  const std::string& url = positional[0];
  const std::string& dir = positional[1];
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return fail_with("no such folder: " + dir);
  }

  auto path = with_logs_on_stderr([&]() -> Result<std::string> {
    auto client = create_http_client(settings, timeout);
    if (!client) {
      return std::unexpected(client.error());
    }
    auto name = get_file_name(url);
    if (!name) {
      return std::unexpected(name.error());
    }
    // The total for the bar costs one more header-only request; only a terminal shows it.
    std::optional<std::uint64_t> total;
    if (!quiet && ::isatty(2) == 1) {
      if (const auto size = probe_total_size(**client, url, {}); size > 0) {
        total = static_cast<std::uint64_t>(size);
      }
    }
    auto [tx, rx] = make_channel<ProgressMessage>(100);
    auto display = spawn([captured = std::move(rx), label = *name, total, quiet]() mutable {
      auto messages = std::move(captured);
      ProgressDisplay bar(label, total);
      while (auto m = messages.receive()) {
        if (!quiet) {
          bar.update(m->second);
        }
      }
      if (!quiet) {
        bar.finish();
      }
    });
    auto result =
        download_file(*name, url, dir, **client, {}, std::move(tx), DownloadLimits::from(settings));
    (void)display.join();
    return result;
  });
  if (!path) {
    // The same words as check's verdict for a file, so the two can be compared line by line.
    const Error& e = path.error();
    return fail_with(e.text() + ": FAILED (" + failure_cause(e) + ")");
  }
  std::cout << shown(*path) << "\n";
  return 0;
}

}  // namespace

KESTREL_FEED_VERB(get, "get", "get <url> <dir> [--timeout SECONDS] [--quiet]",
                  "download one address with the installer's engine", kHelp, get);

}  // namespace kestrel::feed_tool
