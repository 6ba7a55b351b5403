#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "chunked_form.h"
#include "core/redact.h"
#include "core/run.h"
#include "core/settings.h"
#include "core/task.h"
#include "download/checksum.h"
#include "download/component.h"
#include "feed/config.h"
#include "feed/retrieval.h"
#include "feed/signature.h"
#include "kestrel/product_config.h"
#include "log_redirect.h"
#include "net/http_client.h"
#include "net/url.h"
#include "release_checks.h"
#include "signature_file.h"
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
    "speed and verdict.\n"
    "\n"
    "The feed may be a folder: its <channel>-mac.yml (latest-mac.yml by default) is checked,\n"
    "so the folder that make has just written checks as it stands. A local feed's files are\n"
    "the files beside it: by the last name of an absolute address, as the installer reads an\n"
    "offline feed, or, for a feed that names them relative to itself (make without\n"
    "--base-url), at that place beside the feed, as a server would send them. Such a feed\n"
    "works when it is served; as an offline application/ folder beside the installer it needs\n"
    "absolute addresses, which a \"note:\" line after the table says.\n"
    "\n"
    "Then each archive is unpacked into a temporary folder with the installer's own staging\n"
    "and checked as an installer run checks it, so that check fails whenever a run would:\n"
    "each file's size against the feed; the application archive holds the bundle\n"
    "\"{name}.app\" with Contents/Info.plist and no link leading out of it (a README or\n"
    "LICENSE beside it is left out by the installer, not refused); each support archive holds\n"
    "its role's entry (\"{role}\" or \"{role}.asar\"), no link leading out of any of its\n"
    "top-level entries, and no top-level entry the installer refuses (another component's\n"
    "folder, installer-cache, the records, the journal, the lock) or another archive has;\n"
    "every archive unpacks (a path longer than the system allows does not) and tests\n"
    "(\"7z t\") without error. Where the feed lists a file's chunked form, its index and\n"
    "stream are fetched too, and every chunk and the whole stream must match the feed and\n"
    "the archive as it is now (a release re-packed after make --chunked does not). With\n"
    "--fallback, the fallback feed installs the same version, components, checksums and\n"
    "sizes. Each problem is one line \"problem: <role>: <what>\" after the table.\n"
    "\n"
    "Options:\n"
    "  --fallback URL  the fallback feed consulted for a repeated wrong checksum, and compared\n"
    "                  with the feed (none by default)\n"
    "  --key K         a public key (Base64 of 32 bytes) the feed must be signed with; may be\n"
    "                  given more than once. Without it, the keys built into this tool\n"
    "                  (product.json \"feedSigningKeys\"), if any.\n"
    "  --keep          keep the temporary folder and print its path\n"
    "  --channel C     for a folder: check C-mac.yml in it (default \"latest\")\n"
    "\n"
    "With feed keys configured the feed's signature is verified first (a feed that fails it\n"
    "is not read), and a file that only matched the fallback feed's checksum counts as\n"
    "failed: the signed feed names a stale checksum.\n"
    "\n"
    "A failed file's verdict names the failure's kind and cause, as \"get\" prints them:\n"
    "\"FAILED (tls: ... (issuer: ...))\".\n"
    "\n"
    "Exit status: 0 only when every file was obtained and matched its checksum and no check\n"
    "found a problem; a file without a checksum in the feed counts as not verified.\n";

// ok starts as false and is set only at the very end of check_one(), so every early return there
// counts as a failure. An empty path means that no file was obtained.
struct Row {
  std::string role;
  std::uint64_t size = 0;
  double seconds = 0;
  std::string verdict;
  bool ok = false;
  std::string path;  // the file obtained, when one was
};

Row check_one(const Component& component, const std::filesystem::path& dir,
              const std::string& fallback, bool signed_feed, const Settings& settings) {
  auto [tx, rx] = make_channel<ProgressMessage>(100);
  auto drain = spawn([captured = std::move(rx)]() mutable {
    auto messages = std::move(captured);
    while (messages.receive()) {
    }
  });
  const auto start = std::chrono::steady_clock::now();
  RunContext run(run_clock_limits(settings));
  run.report_progress_to(std::move(tx));
  const auto fetched = download_componment(component, dir, fallback, run, settings);
  run.report_progress_to(std::nullopt);
  // The drain only empties the channel: the fetch's own result says whether the file arrived.
  (void)drain.join();
  Row row;
  row.role = component.role;
  row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!fetched) {
    row.verdict = "FAILED (" + failure_cause(fetched.error()) + ")";
    return row;
  }
  const LocalComponent& got = *fetched;
  std::error_code ec;
  row.size = std::filesystem::file_size(*got.path, ec);
  row.path = *got.path;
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

// A local feed file's bytes, bounded as the installer bounds them.
Result<std::string> read_local_feed(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec)
    return fail("cannot read " + path.string() + ": " + ec.message());
  if (size > kMaxFeedBytes)
    return fail("feed document is larger than " + std::to_string(kMaxFeedBytes) + " bytes");
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail())
    return fail("cannot read " + path.string());
  return text;
}

// True when some address of the feed is not absolute, so the installer's offline reading (which
// takes the last name of an absolute address) cannot place it.
bool names_files_relatively(const Config& config) {
  auto relative = [](const std::string& url) { return !Url::parse(url).has_value(); };
  return (!config.files.empty() && relative(config.files.front().url)) ||
         std::any_of(config.componments.begin(), config.componments.end(),
                     [&](const Component& c) { return relative(c.url); });
}

// Percent-encodes everything of a path but unreserved characters and "/", so that it can stand as
// the path of an address and be read back by percent_decode.
std::string percent_encode_path(const std::string& path) {
  std::string out;
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The placeholder host a relative feed is completed against; never contacted.
constexpr std::string_view kLocalHost = "local-feed.invalid";

// A feed that names its files relative to itself, completed as a client of a server in its folder
// would complete it, every address then turned back into the file it names. The signature and the
// installer's completion checks apply as they do online.
Result<Config> complete_relative_feed(const std::filesystem::path& path, const Settings& settings) {
  auto read = read_local_feed(path);
  if (!read)
    return std::unexpected(read.error());
  const std::string& text = *read;
  auto keys = configured_feed_keys(settings);
  if (!keys)
    return std::unexpected(keys.error());
  if (!keys->empty()) {
    auto verified =
        check_feed_signature(text, read_bytes(signature_path(path)), *keys, path.string());
    if (!verified)
      return std::unexpected(verified.error());
  }
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  const std::string base =
      "https://" + std::string(kLocalHost) + percent_encode_path(absolute.string());
  auto config = complete_fetched_config(text, base, "", !keys->empty());
  if (!config)
    return config;
  auto local = [&](std::string& address) {
    auto url = Url::parse(address);
    if (url && url->host() == kLocalHost) {
      address = percent_decode(url->path());
    } else if (auto name = get_filename_from_url(address)) {
      address = (absolute.parent_path() / *name).string();  // the installer's offline rule
    }
  };
  for (auto& c : config->componments) {
    local(c.url);
    if (c.chunked) {
      local(c.chunked->stream_url);
      local(c.chunked->index_url);
    }
  }
  return config;
}

// The installer's offline reading leaves out the chunked forms (the archives are at hand): check
// reads them back from the document, each file beside the feed by its address's last name.
Result<Config> with_local_chunked_forms(Config config, const std::filesystem::path& path) {
  const std::string text = KESTREL_TRY(read_local_feed(path));
  const Config raw = KESTREL_TRY(read_config(text));
  auto local = [&](std::string& address) {
    if (auto name = get_filename_from_url(address))
      address = (path.parent_path() / *name).string();
  };
  for (auto& c : config.componments) {
    std::optional<ChunkedForm> form;
    if (c.role == kInstallerRole && !raw.files.empty()) {
      form = raw.files.front().chunked;
    } else if (const Component* listed = find_component(raw, c.role)) {
      form = listed->chunked;
    }
    if (form) {
      local(form->stream_url);
      local(form->index_url);
    }
    c.chunked = std::move(form);
  }
  return config;
}

// Whether a local feed names some file relative to itself; false when it cannot be read, so that
// the installer's own reading reports what is wrong with it.
bool local_feed_names_files_relatively(const std::string& path) {
  auto text = read_local_feed(path);
  if (!text)
    return false;
  auto shape = read_config(*text);
  return shape && names_files_relatively(*shape);
}

Result<Config> load_feed(const std::string& address, const std::string& fallback,
                         const Settings& settings) {
  if (!address.starts_with("http") && local_feed_names_files_relatively(address))
    return complete_relative_feed(address, settings);
  if (!address.starts_with("http"))
    return with_local_chunked_forms(KESTREL_TRY(parse_yml_from_file(address, settings)), address);
  const auto client = KESTREL_TRY(create_http_client(settings));
  const RunContext run(run_clock_limits(settings));
  return parse_yml(*client, address, fallback, settings, run);
}

// One file of a chunked form obtained as the installer obtains files (fetched online, copied from
// beside a local feed) into `dir`; its own sizes and hashes are checked against the feed by
// check_chunked_form.
Result<std::filesystem::path> obtain_chunked_file(const Component& of, const std::string& url,
                                                  std::uint64_t size,
                                                  const std::filesystem::path& dir,
                                                  const Settings& settings) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return fail("cannot create " + dir.string() + ": " + ec.message());
  const RunContext run(run_clock_limits(settings));
  const Component file{of.role, of.version, url, "", size, std::nullopt};
  const LocalComponent got = KESTREL_TRY(download_componment(file, dir, "", run, settings));
  return std::filesystem::path(*got.path);
}

// The archive under the name the feed gives it, beside nothing else, for the messages of the
// chunked check: a hard link to the copy checked, else a copy of it.
Result<std::filesystem::path> archive_by_its_name(const Component& c, const std::string& copy,
                                                  const std::filesystem::path& dir) {
  std::string name = get_filename_from_url(c.url).value_or("");
  if (name.empty())
    name = std::filesystem::path(c.url).filename().string();
  if (name.empty() || name == "." || name == "..")
    name = c.role;
  const std::filesystem::path path = dir / percent_decode(name);
  std::error_code ec;
  std::filesystem::create_hard_link(copy, path, ec);
  if (ec && !std::filesystem::copy_file(copy, path, ec))
    return fail("cannot place " + path.string() + ": " + ec.message());
  return path;
}

// The chunked form of one file read back against the archive the feed lists beside it.
Result<void> check_one_chunked_form(const Component& c, const std::string& copy,
                                    const std::filesystem::path& dir, const Settings& settings) {
  const ChunkedForm& form = *c.chunked;
  const auto stream = KESTREL_TRY(
      obtain_chunked_file(c, form.stream_url, form.stream_size, dir / "stream", settings));
  const auto index =
      KESTREL_TRY(obtain_chunked_file(c, form.index_url, form.index_size, dir / "index", settings));
  const auto archive = KESTREL_TRY(archive_by_its_name(c, copy, dir));
  ChunkedFiles expected;
  // Absolute paths: the files lie where they were obtained, not beside the archive.
  expected.stream_file = stream.string();
  expected.index_file = index.string();
  expected.stream_size = form.stream_size;
  expected.index_size = form.index_size;
  expected.content_size = form.content_size;
  expected.content_sha256 = form.content_sha256;
  expected.index_sha256 = form.index_sha256;
  const ArchiveRole role =
      c.role == kInstallerRole ? ArchiveRole::application : ArchiveRole::component;
  return check_chunked_form(archive, role, expected);
}

// Every chunked form the feed lists, checked chunk by chunk against its archive as obtained.
std::vector<std::string> chunked_problems(const Config& config, const std::vector<Row>& rows,
                                          const std::filesystem::path& dir,
                                          const Settings& settings) {
  std::vector<std::string> problems;
  for (std::size_t i = 0; i < rows.size() && i < config.componments.size(); ++i) {
    const Component& c = config.componments[i];
    if (!c.chunked || rows[i].path.empty())
      continue;
    const auto folder = dir / ".chunked" / std::to_string(i);
    if (auto checked = check_one_chunked_form(c, rows[i].path, folder, settings); !checked) {
      const Error& e = checked.error();
      problems.push_back(c.role + ": " + e.text() +
                         (e.detail.empty() ? "" : " (" + e.detail + ")"));
    }
  }
  return problems;
}

// What the installer would refuse or do differently, beyond each file's own checksum.
std::vector<std::string> release_problems(const Config& config, const std::vector<Row>& rows,
                                          const std::string& fallback, const Settings& settings) {
  std::vector<std::string> problems;
  std::vector<ReleaseArchive> archives;
  // check() adds one row per component in the feed's order, so the same index names the same
  // component in both lists.
  for (std::size_t i = 0; i < rows.size() && i < config.componments.size(); ++i) {
    const Component& c = config.componments[i];
    // A file that was not obtained already has a failed row; listing it here would only repeat the
    // failure.
    if (rows[i].path.empty())
      continue;
    if (rows[i].size != c.size) {
      problems.push_back(c.role + ": the server sends " + std::to_string(rows[i].size) +
                         " bytes, the feed says " + std::to_string(c.size));
    }
    archives.push_back({c.role, rows[i].path});
  }
  auto found = archive_problems(archives, product::kApplicationName);
  problems.insert(problems.end(), found.begin(), found.end());
  if (!fallback.empty()) {
    // Loaded with an empty fallback of its own, so the comparison is with this feed and no
    // substitute. A failure to load it becomes a problem line and leaves the other findings in
    // place.
    auto other = load_feed(fallback, "", settings);
    if (!other) {
      problems.push_back("fallback: " + other.error().text() + " (" + failure_cause(other.error()) +
                         ")");
    } else {
      auto differ = fallback_problems(config, *other);
      problems.insert(problems.end(), differ.begin(), differ.end());
    }
  }
  return problems;
}

struct CheckOptions {
  std::string address;
  std::string channel = "latest";
  std::string fallback;
  std::vector<std::string> key_texts;
  bool keep = false;
};

// Usage errors carry the words fail_with prints.
Result<CheckOptions> parse_check_args(std::span<const std::string> args) {
  CheckOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--fallback") {
      if (i + 1 >= args.size())
        return fail("--fallback needs an address");
      o.fallback = args[++i];
    } else if (args[i] == "--key") {
      if (i + 1 >= args.size())
        return fail("--key needs a Base64 public key");
      o.key_texts.push_back(args[++i]);
    } else if (args[i] == "--channel") {
      if (i + 1 >= args.size())
        return fail("--channel needs a name");
      o.channel = args[++i];
      if (!is_channel_name(o.channel))
        return fail("--channel \"" + o.channel + "\" is not a channel name");
    } else if (args[i] == "--keep") {
      o.keep = true;
    } else if (auto bad =
                   take_operand(args[i], o.address, "check takes one feed address or file")) {
      return fail(*bad);
    }
  }
  if (o.address.empty())
    return fail("check needs a feed address or local file (see --help)");
  std::error_code ec;
  if (!o.address.starts_with("http") && std::filesystem::is_directory(o.address, ec))
    o.address = (std::filesystem::path(o.address) / feed_file_name(o.channel)).string();
  return o;
}

// The product's settings, with the keys given on the command line in place of the built-in ones.
Result<Settings> check_settings(const CheckOptions& o) {
  Settings settings = product_settings();
  if (!o.key_texts.empty()) {
    if (auto keys = parse_feed_keys(o.key_texts); !keys)
      return fail(keys.error().text() + " (" + keys.error().detail + ")");
    settings.feed_signing_keys = o.key_texts;
  }
  return settings;
}

struct CheckOutcome {
  std::vector<Row> rows;
  std::vector<std::string> problems;
  bool relative_local_feed = false;
};

// Fetches every file of the feed into `dir` and checks the release as the installer would.
Result<void> check_release(const CheckOptions& o, const Settings& settings,
                           const std::filesystem::path& dir, CheckOutcome& outcome) {
  const Config config = KESTREL_TRY(load_feed(o.address, o.fallback, settings));
  const bool signed_feed = !settings.feed_signing_keys.empty();
  for (const auto& component : config.componments)
    outcome.rows.push_back(check_one(component, dir, o.fallback, signed_feed, settings));
  outcome.problems = release_problems(config, outcome.rows, o.fallback, settings);
  auto chunked = chunked_problems(config, outcome.rows, dir, settings);
  outcome.problems.insert(outcome.problems.end(), chunked.begin(), chunked.end());
  return {};
}

// The table of files, then the problems; 0 only when every file verified and nothing is wrong.
int print_outcome(const CheckOutcome& outcome) {
  std::size_t width = 4;
  for (const auto& row : outcome.rows)
    width = std::max(width, shown(row.role).size());
  bool all_ok = true;
  std::cout << fmt::format("{:<{}}  {:>10}  {:>8}  {:>12}  {}\n", "role", width, "size", "time",
                           "speed", "verdict");
  for (const auto& row : outcome.rows) {
    all_ok = all_ok && row.ok;
    std::cout << fmt::format("{:<{}}  {:>10}  {:>7.2f}s  {:>12}  {}\n", shown(row.role), width,
                             human_bytes(static_cast<double>(row.size)), row.seconds,
                             human_speed(static_cast<double>(row.size), row.seconds), row.verdict);
  }
  for (const auto& problem : outcome.problems)
    std::cout << "problem: " << shown(redact_userinfo_in_text(problem)) << "\n";
  if (outcome.relative_local_feed) {
    std::cout << "note: the feed names its files relative to itself: served over HTTP(S) it\n"
                 "note: works as checked; as an offline application/ folder beside the installer\n"
                 "note: it needs absolute addresses (make it with --base-url)\n";
  }
  return all_ok && outcome.problems.empty() ? 0 : 1;
}

int check(std::span<const std::string> args) {
  auto options = parse_check_args(args);
  if (!options)
    return fail_with(options.error().text());
  auto settings = check_settings(*options);
  if (!settings)
    return fail_with(settings.error().text());

  std::string pattern = (std::filesystem::temp_directory_path() / "kestrel-check-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return fail_with("cannot create a temporary folder");
  const std::filesystem::path dir = pattern;

  CheckOutcome outcome;
  outcome.relative_local_feed =
      !options->address.starts_with("http") && local_feed_names_files_relatively(options->address);
  auto loaded =
      with_logs_on_stderr([&] { return check_release(*options, *settings, dir, outcome); });
  if (options->keep) {
    std::cout << "files in " << shown(dir.string()) << "\n";
  } else {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  if (!loaded)
    return fail_with(loaded.error().text() + ": FAILED (" + failure_cause(loaded.error()) + ")");
  return print_outcome(outcome);
}

}  // namespace

KESTREL_FEED_VERB(check, "check",
                  "check <feed address, local file or folder> [--channel C] [--fallback URL] "
                  "[--key K]... [--keep]",
                  "download and verify every file of a feed as the installer does", kHelp, check);

}  // namespace kestrel::feed_tool
