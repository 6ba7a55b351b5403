/*
 * Fetches one address into an existing folder and prints the resulting path, with usage errors
 * caught before any network work. The arguments become a GetOptions, which fetch combines with the
 * product settings to build the client, the run and the download limits. During the download,
 * progress messages travel through a channel to a spawned display task. That channel has to be
 * closed before the task is joined, because the display loop ends only when no more messages can
 * come.
 */
#include <charconv>
#include <chrono>
#include <filesystem>
#include <iostream>

#include "core/run.h"
#include "core/settings.h"
#include "core/task.h"
#include "download/file_download.h"
#include "download/host_connections.h"
#include "log_redirect.h"
#include "net/http_client.h"
#include "transfer_display.h"
#include "verbs.h"

namespace kestrel::feed_tool {
namespace {

// The numbers here are plain text: a change to kMaxPartsPerFile or to the settings' component
// timeout has to be repeated here, and the 1 to 8 range also in parse_get_args' messages.
constexpr std::string_view kHelp =
    "Downloads one address into a folder with the installer's own engine: the file is named\n"
    "after the address's last path segment (lower-cased), files over 8 MiB come in up to four\n"
    "ranged parts at once (up to eight where the server caps each connection), and a broken\n"
    "part resumes where it stopped. Prints the file's absolute path on standard output.\n"
    "Progress goes to standard error: a bar with the speed on a terminal,\n"
    "one plain line per second otherwise. The content is not verified (see \"check\").\n"
    "\n"
    "Options:\n"
    "  --timeout SECONDS  connect and read timeout (default 90, as for the installer's\n"
    "                     component downloads)\n"
    "  --connections N    at most N connections for the file, 1 to 8 (default 8; more than\n"
    "                     four only where the server caps each connection)\n"
    "  --quiet            no progress display\n"
    "\n"
    "Exit status: 0 when every byte of the file was written (and its length is the one the\n"
    "server announced), 1 otherwise; an incomplete file is deleted and the cause printed.\n";

// The zero timeout is only a placeholder: parse_get_args puts the settings' component timeout
// there before it reads any option.
struct GetOptions {
  std::string url;
  std::string dir;
  std::chrono::milliseconds timeout{};
  std::size_t connections = kMaxPartsPerFile;
  bool quiet = false;
};

// Whole and finite seconds up to a day: a longer wait is a typing mistake, and a larger number
// would not fit the millisecond count.
std::optional<std::chrono::milliseconds> parse_timeout(std::string_view text) {
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Comparing end with the end of the text refuses trailing characters, as in "30s". Writing
  // !(seconds > 0) instead of seconds <= 0 also refuses "nan", which from_chars accepts, and the
  // upper bound catches "inf".
  if (ec != std::errc() || end != text.data() + text.size() || !(seconds > 0) || seconds > 86400) {
    return std::nullopt;
  }
  // Fractions are kept down to the millisecond: "1.5" gives 1500.
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// from_chars takes no minus sign for an unsigned type, so "-1" fails as a parse error, while "0"
// and "9" parse and are then refused by the range.
std::optional<std::size_t> parse_connections(std::string_view text) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > kMaxPartsPerFile) {
    return std::nullopt;
  }
  return n;
}

// Usage errors carry the words fail_with prints.
Result<GetOptions> parse_get_args(std::span<const std::string> args, const Settings& settings) {
  GetOptions o;
  o.timeout = settings.component_timeout;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--timeout") {
      if (i + 1 >= args.size())
        return fail("--timeout needs a number of seconds");
      // The increment consumes the value, so args[i] in the message below is the value and no
      // longer the option. The next argument is taken whatever it looks like: "--timeout --quiet"
      // reports "--quiet" as the bad number.
      auto timeout = parse_timeout(args[++i]);
      if (!timeout)
        return fail("--timeout needs a positive number of seconds, not " + args[i]);
      o.timeout = *timeout;
    } else if (args[i] == "--connections") {
      if (i + 1 >= args.size())
        return fail("--connections needs a number from 1 to 8");
      auto connections = parse_connections(args[++i]);
      if (!connections)
        return fail("--connections needs a number from 1 to 8, not " + args[i]);
      o.connections = *connections;
    } else if (args[i] == "--quiet") {
      o.quiet = true;
    } else if (args[i].starts_with("--")) {
      return fail("unknown option " + args[i]);
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 2)
    return fail("get needs an address and a folder: get <url> <dir> (see --help)");
  o.url = positional[0];
  o.dir = positional[1];
  // With an error code the check does not throw: a path that cannot be examined is reported like a
  // missing folder.
  std::error_code ec;
  if (!std::filesystem::is_directory(o.dir, ec))
    return fail("no such folder: " + o.dir);
  return o;
}

// The bar's total costs one more header-only request; only a terminal shows it.
std::optional<std::uint64_t> bar_total(const HttpClient& client, const GetOptions& o,
                                       const RunContext& run) {
  if (o.quiet || ::isatty(2) != 1)
    return std::nullopt;
  // Three cases end without a total: the probe failed, it gave no size, or the size is zero. None
  // of them stops the download.
  if (const auto size = probe_size(client, o.url, {}, run); size && *size && **size > 0)
    return **size;
  return std::nullopt;
}

// Shows the progress messages until the download closes the channel.
Task<void> spawn_display(Receiver<ProgressMessage> rx, std::string label,
                         std::optional<std::uint64_t> total, bool quiet) {
  // The lambda is mutable because it moves the receiver out of its capture into a local, which is
  // then destroyed when the body ends.
  return spawn([captured = std::move(rx), label = std::move(label), total, quiet]() mutable {
    auto messages = std::move(captured);
    ProgressDisplay bar(label, total);
    // Messages are received even when quiet, so they do not pile up in the channel; only the
    // drawing is skipped.
    while (auto m = messages.receive()) {
      if (!quiet)
        bar.update(m->second);
    }
    if (!quiet)
      bar.finish();
  });
}

// The downloaded file's path.
Result<std::string> fetch(const GetOptions& o, const Settings& settings) {
  // Both early returns come before the display task is spawned, so neither leaves a task waiting
  // on an open channel.
  const auto client = KESTREL_TRY(create_http_client(settings, o.timeout));
  const auto name = KESTREL_TRY(get_file_name(o.url));
  RunContext run(run_clock_limits(settings));
  auto [tx, rx] = make_channel<ProgressMessage>(100);
  auto display = spawn_display(std::move(rx), name, bar_total(*client, o, run), o.quiet);
  run.report_progress_to(std::move(tx));
  DownloadLimits limits = DownloadLimits::from(settings);
  limits.connections.max_parts_per_file = o.connections;
  // The result is kept, not unwrapped with KESTREL_TRY, so that a failed download also reaches the
  // closing and joining below.
  auto result = download_file(name, o.url, o.dir, *client, {}, run, limits);
  // Gives up the sender that run holds; with it still open, the display would keep waiting for
  // messages and the join would not return.
  run.report_progress_to(std::nullopt);
  // The display only shows progress: whether the file arrived is the download's own result.
  (void)display.join();
  return result;
}

int get(std::span<const std::string> args) {
  const Settings settings = product_settings();
  auto options = parse_get_args(args, settings);
  if (!options)
    return fail_with(options.error().text());
  auto path = with_logs_on_stderr([&] { return fetch(*options, settings); });
  if (!path) {
    // The same words as check's verdict for a file, so the two can be compared line by line.
    const Error& e = path.error();
    return fail_with(e.text() + ": FAILED (" + failure_cause(e) + ")");
  }
  std::cout << shown(*path) << "\n";
  return 0;
}

}  // namespace

KESTREL_FEED_VERB(get, "get", "get <url> <dir> [--timeout SECONDS] [--connections N] [--quiet]",
                  "download one address with the installer's engine", kHelp, get);

}  // namespace kestrel::feed_tool
