#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "chunked_form.h"
#include "download/checksum.h"
#include "feed/config.h"
#include "feed/signature.h"
#include "kestrel/product_config.h"
#include "release_checks.h"
#include "signature_file.h"
#include "stream/chunk_codec.h"
#include "system/disk.h"
#include "system/owned_files.h"
#include "verbs.h"

namespace kestrel::feed_tool {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHelp =
    "Writes <dir>/latest-mac.yml (or <dir>/<channel>-mac.yml) for the archives (*.7z, *.zip) in "
    "<dir>, with their sizes,\n"
    "and a SHA-512 (Base64, 88 characters) for every archive: the application's \"sha512\" and\n"
    "each component's \"md5\" field (the installer reads any value there that is not 32\n"
    "characters long as a Base64 SHA-512).\n"
    "\n"
    "Roles come from the file names:\n"
    "  - the application archive is the one named by --app, else the only archive whose name\n"
    "    ends in \".app.7z\" or \".app.zip\" (for example \"TamriskClipway-1.2.0.app.7z\");\n"
    "  - every other archive is a component: \"<role>-<version>.7z\" gives that role and\n"
    "    version (the version is what follows the last \"-\" that precedes a digit, e.g.\n"
    "    \"node_modules-2.0.1.7z\"), and \"<role>.7z\" gives the role with the --version value.\n"
    "    The role is the component's folder name in the installation, so it must be a plain\n"
    "    name (no \"/\", not \".\" or \"..\") and not \"installer\". Components are listed in "
    "file\n"
    "    name order.\n"
    "\n"
    "Archive names may hold only letters, digits, \"-\", \".\", \"_\" and \"~\": the installer "
    "finds\n"
    "an offline feed's files by the url's last segment exactly as written.\n"
    "\n"
    "Options:\n"
    "  --version V    the product version the feed installs (required)\n"
    "  --base-url U   absolute address of the folder the archives are served from; each\n"
    "                 \"url\" becomes U + the file name. Without it the urls are bare file\n"
    "                 names, resolved against the feed's own address when it is fetched over\n"
    "                 HTTP(S). An offline feed (a local folder) needs absolute urls: give any\n"
    "                 --base-url; only the file name part is used then.\n"
    "  --app FILE     the application archive's file name in <dir>\n"
    "  --channel C    the release channel: writes <dir>/C-mac.yml (default \"latest\":\n"
    "                 latest-mac.yml). An installer built with \"channel\": \"C\" in its\n"
    "                 product file reads C-mac.yml. Lowercase letters, digits, \"-\" and \"_\".\n"
    "  --output FILE  where to write the feed instead of <dir>/<channel>-mac.yml\n"
    "  --dry-run      print the feed that would be written on standard output and every\n"
    "                 problem on standard error, and write nothing (with --sign the key is\n"
    "                 read but nothing is signed); exit status 1 when there is a problem\n"
    "  --sign KEY     also sign the written feed with this private key (PEM, from keygen) and\n"
    "                 write <feed>.sig beside it (see the sign verb)\n"
    "  --expires-days N  with --sign: days until the signature expires (1 to 3650; default 90)\n"
    "  --chunked      also write each archive's chunked form beside it (<stem>.kstream, the\n"
    "                 content as independently compressed chunks, and <stem>.kindex, their\n"
    "                 index) and list both in the feed: installers then unpack while they\n"
    "                 download, check every chunk before unpacking it and fetch only the\n"
    "                 chunks a user's disk does not already hold. Publish both files beside\n"
    "                 the archives; the archives stay listed for older installers\n"
    "  --chunk-level N  with --chunked: the zstd level, 1 to 19 (default 19, for releases)\n"
    "  --previous FEED  with --chunked: print how many bytes an update from the release of\n"
    "                 that (chunked) feed fetches, its index read from beside it\n"
    "\n"
    "Before anything is written, the archives go through the installer's checks (see the\n"
    "check verb): each is unpacked with the installer's own staging and checked as a run\n"
    "checks it, and tested with \"7z t\"; each problem is a line \"problem: <role>: <what>\"\n"
    "on standard error and nothing is written. Something named like an archive that is not a\n"
    "regular file (a FIFO, a folder) is refused, not left out.\n"
    "The feed is written under a fresh name and renamed over <dir>/<channel>-mac.yml (or the\n"
    "--output file): a link at that name is replaced, never written through. Only a device\n"
    "or pipe named by --output (--output /dev/stdout) is written to as it is.\n"
    "The written document is read back the way the installer reads it before the tool\n"
    "succeeds. Prints the path of the written file, and with --sign the signature file's path\n"
    "on a second line.\n";

// One component: file is the bare name inside the folder, and version is already settled, either
// from the name or from --version.
struct Archive {
  std::string file;
  std::string role;
  std::string version;
};

// The match is case-sensitive, so a file ending in ".ZIP" is left out of the feed without a
// message.
bool is_archive(const std::string& name) {
  return name.ends_with(".7z") || name.ends_with(".zip");
}

std::string stem_of(const std::string& name) {
  return name.substr(0, name.rfind('.'));
}

// "<role>-<version>" split at the last "-" that precedes a digit.
std::pair<std::string, std::optional<std::string>> split_role(const std::string& stem) {
  // Walks the dashes from right to left and takes the first one followed by a digit. In
  // "tool-1.2.0-beta" the last dash precedes "b", so the search moves on and gives "tool" and
  // "1.2.0-beta"; "tool-1.0-2" splits at its last dash into "tool-1.0" and "2". A dash at position
  // 0 does not split, as the role would be empty.
  for (std::size_t at = stem.rfind('-'); at != std::string::npos && at > 0;
       at = stem.rfind('-', at - 1)) {
    if (at + 1 < stem.size() && std::isdigit(static_cast<unsigned char>(stem[at + 1]))) {
      return {stem.substr(0, at), stem.substr(at + 1)};
    }
    if (at == 0) {
      break;
    }
  }
  return {stem, std::nullopt};
}

// The installer finds an offline feed's files by the last segment of their url as it stands,
// percent-encoding included, so only names that need no encoding work both ways.
bool is_url_safe_name(const std::string& name) {
  // Taking the character as unsigned matters: isalnum is undefined for negative values, which the
  // bytes of non-ASCII names would be where char is signed.
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

// A YAML double-quoted scalar; JSON's string escapes are valid YAML escapes.
std::string q(const std::string& text) {
  // The quotes keep a version such as 1.10 a string where plain YAML could read it as a number.
  // Non-ASCII text is kept as UTF-8, and the strict handler makes dump throw on invalid UTF-8
  // instead of altering the bytes.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// What the command line asks for, before anything is read from the folder.
struct MakeOptions {
  std::string dir;
  std::string channel = "latest";
  bool dry_run = false;
  std::string version;
  std::string base_url;
  std::string app_name;
  std::string output;
  std::string key_file;
  std::optional<int> expires_days;
  bool chunked = false;
  int chunk_level = kReleaseChunkLevel;
  std::string previous;  // an older feed: print what an update from it fetches
};

// Usage errors carry the words fail_with prints.
Result<MakeOptions> parse_make_args(std::span<const std::string> args) {
  MakeOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) {
        return false;
      }
      into = args[++i];
      return true;
    };
    if (args[i] == "--version") {
      if (!value(o.version))
        return fail("--version needs a value");
    } else if (args[i] == "--base-url") {
      if (!value(o.base_url))
        return fail("--base-url needs an address");
    } else if (args[i] == "--app") {
      if (!value(o.app_name))
        return fail("--app needs a file name");
    } else if (args[i] == "--channel") {
      if (!value(o.channel))
        return fail("--channel needs a name");
    } else if (args[i] == "--dry-run") {
      o.dry_run = true;
    } else if (args[i] == "--output") {
      if (!value(o.output))
        return fail("--output needs a file");
    } else if (args[i] == "--sign") {
      if (!value(o.key_file))
        return fail("--sign needs a private key file");
    } else if (args[i] == "--expires-days") {
      std::string days;
      o.expires_days = value(days) ? parse_expires_days(days) : std::nullopt;
      if (!o.expires_days)
        return fail("--expires-days needs a whole number of days from 1 to 3650");
    } else if (args[i] == "--chunked") {
      o.chunked = true;
    } else if (args[i] == "--chunk-level") {
      std::string level;
      if (!value(level) || level.empty() || level.size() > 2 ||
          !std::all_of(level.begin(), level.end(), ::isdigit) || std::stoi(level) < 1 ||
          std::stoi(level) > 19)
        return fail("--chunk-level needs a zstd level from 1 to 19");
      o.chunk_level = std::stoi(level);
    } else if (args[i] == "--previous") {
      if (!value(o.previous))
        return fail("--previous needs the feed of the release users have now");
    } else if (auto bad = take_operand(args[i], o.dir, "make takes one folder")) {
      return fail(*bad);
    }
  }
  return o;
}

// The options that only make sense together; the base address gains its final "/".
Result<void> check_make_options(MakeOptions& o) {
  if (o.dir.empty())
    return fail("make needs a folder of archives (see --help)");
  if (o.version.empty())
    return fail("make needs --version");
  if (!o.base_url.empty() && !o.base_url.starts_with("http"))
    return fail("--base-url must be an absolute http:// or https:// address");
  if (!is_channel_name(o.channel)) {
    return fail("--channel \"" + o.channel +
                "\" is not a channel name: use lowercase letters, digits, \"-\" and \"_\"");
  }
  if (!o.base_url.empty() && !o.base_url.ends_with("/"))
    o.base_url += "/";
  if (o.expires_days && o.key_file.empty())
    return fail("--expires-days goes with --sign");
  if (!o.previous.empty() && !o.chunked)
    return fail("--previous goes with --chunked");
  return {};
}

// A key that cannot sign must fail before the old feed is replaced.
Result<std::optional<SigningKey>> load_key(const MakeOptions& o) {
  // An empty optional is a success that means "do not sign"; a key that fails to load is an error,
  // so the two cannot be confused.
  if (o.key_file.empty())
    return std::optional<SigningKey>();
  auto loaded = SigningKey::load_pem(o.key_file);
  // The detail is folded into the text because make prints only the text of an error.
  if (!loaded)
    return fail(loaded.error().text() + ": " + loaded.error().detail);
  return std::optional<SigningKey>(std::move(*loaded));
}

// The archives' file names in the folder, sorted, each one usable in a url as it stands.
Result<std::vector<std::string>> list_archives(const MakeOptions& o) {
  const fs::path dir = o.dir;
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    return fail(o.dir + " is not a folder");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code type_ec;
    const std::string name = entry.path().filename().string();
    if (!is_archive(name))
      continue;
    // Left out, a FIFO or a folder of an archive's name would make a feed without that file.
    if (!entry.is_regular_file(type_ec)) {
      return fail("\"" + name + "\" in " + o.dir +
                  " is not a regular file: make reads only archives; move it away and try again");
    }
    names.push_back(name);
  }
  if (ec)
    return fail("cannot list " + o.dir + ": " + ec.message());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!is_url_safe_name(name)) {
      return fail("archive name \"" + name +
                  "\" needs percent-encoding in a url; rename it using only letters, "
                  "digits, \"-\", \".\", \"_\" and \"~\"");
    }
  }
  return names;
}

// The application archive: the one --app names, else the only "*.app.7z" or "*.app.zip".
Result<std::string> choose_app_archive(const std::vector<std::string>& names,
                                       const MakeOptions& o) {
  if (!o.app_name.empty()) {
    // The value is compared with bare file names, so a path to the archive does not match even
    // when it points into the folder.
    if (std::find(names.begin(), names.end(), o.app_name) == names.end())
      return fail("--app " + o.app_name + " is not an archive in " + o.dir);
    return o.app_name;
  }
  std::string app_name;
  for (const auto& name : names) {
    if (name.ends_with(".app.7z") || name.ends_with(".app.zip")) {
      // Two candidates are refused rather than picked by sort order. Once --app is given this
      // search is skipped, and another "*.app.7z" counts as a component: "Foo-1.2.0.app.7z" then
      // has the role "Foo" and the version "1.2.0.app".
      if (!app_name.empty()) {
        return fail("two application archives (" + app_name + ", " + name +
                    "): choose one with --app");
      }
      app_name = name;
    }
  }
  if (app_name.empty()) {
    return fail("no application archive (*.app.7z or *.app.zip) in " + o.dir +
                ": name one with --app");
  }
  return app_name;
}

// Every other archive is a component whose role names its folder in the installation.
Result<std::vector<Archive>> component_archives(const std::vector<std::string>& names,
                                                const std::string& app_name,
                                                const std::string& version) {
  std::vector<Archive> components;
  for (const auto& name : names) {
    if (name == app_name)
      continue;
    auto [role, own_version] = split_role(stem_of(name));
    // The role becomes a folder name, so values that are empty or point elsewhere are refused.
    // kInstallerRole is refused because report_release_problems passes the application archive
    // under that role.
    if (role.empty() || role == "." || role == ".." || role.find('/') != std::string::npos ||
        role == kInstallerRole) {
      return fail("archive " + name + " gives the role \"" + role +
                  "\", which cannot be a component's folder name");
    }
    // Two versions of one component collide here: "lib-1.0.7z" and "lib-2.0.zip" both give "lib"
    // and would share one folder.
    for (const auto& other : components) {
      if (other.role == role)
        return fail("archives " + other.file + " and " + name + " give the same role " + role);
    }
    components.push_back({name, role, own_version.value_or(version)});
  }
  return components;
}

// A release the installer would refuse is not written: each problem on a line of its own.
bool report_release_problems(const fs::path& dir, const std::string& app_name,
                             const std::vector<Archive>& components) {
  std::vector<ReleaseArchive> archives{{std::string(kInstallerRole), dir / app_name}};
  for (const auto& c : components)
    archives.push_back({c.role, dir / c.file});
  const auto problems =
      with_logs_on_stderr([&] { return archive_problems(archives, product::kApplicationName); });
  for (const auto& problem : problems)
    std::cerr << "kestrel-feed: problem: " << shown(problem) << "\n";
  return !problems.empty();
}

// The "chunked:" block of a file entry, indented under it.
std::string chunked_yaml(const ChunkedFiles& c, const MakeOptions& o) {
  std::ostringstream yml;
  yml << "    chunked:\n"
      << "      format: " << kChunkedFormat << "\n"
      << "      stream: " << q(o.base_url + c.stream_file) << "\n"
      << "      streamSize: " << c.stream_size << "\n"
      << "      contentSize: " << c.content_size << "\n"
      << "      contentSha256: " << q(c.content_sha256) << "\n"
      << "      index: " << q(o.base_url + c.index_file) << "\n"
      << "      indexSize: " << c.index_size << "\n"
      << "      indexSha256: " << q(c.index_sha256) << "\n";
  return yml.str();
}

using ChunkedForms = std::map<std::string, ChunkedFiles>;  // by archive file name

std::string chunked_yaml_of(const ChunkedForms& forms, const std::string& file,
                            const MakeOptions& o) {
  const auto found = forms.find(file);
  return found == forms.end() ? std::string() : chunked_yaml(found->second, o);
}

// The document's text, each archive with its size and Base64 SHA-512 (and its chunked form).
Result<std::string> feed_text(const fs::path& dir, const MakeOptions& o,
                              const std::string& app_name, const std::vector<Archive>& components,
                              const ChunkedForms& chunked = {}) {
  auto app_sha = calc_sha512(dir / app_name, true);
  if (!app_sha)
    return fail(app_name + ": " + app_sha.error().text());
  std::ostringstream yml;
  yml << "version: " << q(o.version) << "\n"
      << "files:\n"
      << "  - url: " << q(o.base_url + app_name) << "\n"
      << "    sha512: " << q(*app_sha) << "\n"
      << "    size: " << fs::file_size(dir / app_name) << "\n"
      << chunked_yaml_of(chunked, app_name, o);
  yml << "componments:" << (components.empty() ? " []\n" : "\n");
  for (const auto& c : components) {
    auto sha = calc_sha512(dir / c.file, true);
    if (!sha)
      return fail(c.file + ": " + sha.error().text());
    yml << "  - role: " << q(c.role) << "\n"
        << "    version: " << q(c.version) << "\n"
        << "    url: " << q(o.base_url + c.file) << "\n"
        << "    md5: " << q(*sha) << "\n"
        << "    size: " << fs::file_size(dir / c.file) << "\n"
        << chunked_yaml_of(chunked, c.file, o);
  }
  auto check = with_logs_on_stderr([&] { return read_config(yml.str()); });
  if (!check)
    return fail("the written feed does not read back: " + check.error().text());
  return yml.str();
}

Result<std::string> read_text_file(const fs::path& path) {
  auto text = KESTREL_TRY(read_regular_file(path, kMaxFeedBytes));
  if (!text)
    return fail("cannot read " + path.string(), ErrorKind::internal, "no such file");
  return std::move(*text);
}

// What users of the release in `o.previous` fetch to update the application to this one: the
// index of the older release is found beside that feed, by the name its feed gives.
Result<void> print_update_cost(const MakeOptions& o, const ChunkedFiles& now, const fs::path& dir) {
  auto old_config = read_config(KESTREL_TRY(read_text_file(o.previous)));
  if (!old_config || old_config->files.empty() || !old_config->files.front().chunked)
    return fail("--previous " + o.previous + " lists no chunked form of the application",
                ErrorKind::internal, "make that release with --chunked first");
  const std::string old_index = old_config->files.front().chunked->index_url;
  const fs::path old_index_path =
      fs::path(o.previous).parent_path() / old_index.substr(old_index.rfind('/') + 1);
  const StreamIndex previous = KESTREL_TRY(read_index_file(old_index_path));
  const StreamIndex next = KESTREL_TRY(read_index_file(dir / now.index_file));
  const std::uint64_t bytes = update_bytes(previous, next);
  std::cerr << "kestrel-feed: an update from " << old_config->version << " fetches " << bytes
            << " of " << now.stream_size << " bytes of the application ("
            << (now.stream_size == 0 ? 0 : bytes * 100 / now.stream_size) << " %)\n";
  return {};
}

// With --chunked: each archive's chunked form beside it, and with --previous what an update from
// that release fetches, on standard error so that the feed's path stays alone on standard out.
Result<ChunkedForms> chunked_forms(const fs::path& dir, const MakeOptions& o,
                                   const std::string& app_name,
                                   const std::vector<Archive>& components) {
  ChunkedForms forms;
  if (!o.chunked)
    return forms;
  if (o.dry_run) {
    // A dry run writes nothing, chunked forms included: the feed it prints lists none.
    std::cerr << "kestrel-feed: --dry-run: the chunked forms are not written\n";
    return forms;
  }
  forms[app_name] =
      KESTREL_TRY(write_chunked_form(dir / app_name, ArchiveRole::application, o.chunk_level));
  for (const auto& c : components)
    forms[c.file] =
        KESTREL_TRY(write_chunked_form(dir / c.file, ArchiveRole::component, o.chunk_level));
  for (const auto& [file, form] : forms)
    std::cerr << "kestrel-feed: " << file << ": " << form.chunks << " chunks, " << form.stream_size
              << " bytes in " << form.stream_file << "\n";
  if (!o.previous.empty())
    KESTREL_TRY(print_update_cost(o, forms.at(app_name), dir));
  return forms;
}

// Whether --output names a device or a pipe (--output /dev/stdout), written to as it is; anything
// else is a file replaced as a whole.
bool is_stream_output(const fs::path& path) {
  const std::string text = path.lexically_normal().string();
  if (text.starts_with("/dev/") || text.starts_with("/proc/"))
    return true;
  std::error_code ec;
  const auto type = fs::symlink_status(path, ec).type();
  return type == fs::file_type::character || type == fs::file_type::block ||
         type == fs::file_type::fifo || type == fs::file_type::socket;
}

// The feed is often written where it is served: a full disk must leave the old feed whole, not
// half of the new one, and a link or a hard link planted at its name must not carry the write to
// another file. So the feed is written under a fresh name, opened exclusively, and renamed over
// the name: a link there is replaced, its target untouched. Only a device or a pipe that --output
// names explicitly is written to as it is.
Result<void> put_feed(const fs::path& out_path, const std::string& text, bool explicit_output) {
  if (!explicit_output || !is_stream_output(out_path))
    return write_file_atomically(out_path, text);
  std::ofstream out(out_path, std::ios::binary);
  out << text;
  out.close();
  if (!out)
    return fail("cannot write " + out_path.string());
  return {};
}

// What a dry run shows: the feed on standard output, where it would go on standard error.
int show_dry_run(const fs::path& out_path, const std::string& text, bool signs, bool problems) {
  std::cout << text;
  std::cerr << "kestrel-feed: dry run: would write " << shown(out_path.string())
            << (signs ? " and its .sig" : "") << "; nothing was written\n";
  return problems ? 1 : 0;
}

// Writes the feed, then its signature; prints each path written.
int write_feed(const fs::path& out_path, const std::string& text,
               const std::optional<SigningKey>& key, const MakeOptions& o) {
  if (auto put = put_feed(out_path, text, !o.output.empty()); !put) {
    return fail_with("cannot write " + out_path.string() + ": " +
                     (put.error().detail.empty() ? put.error().text() : put.error().detail));
  }
  std::cout << out_path.string() << "\n";
  if (key) {
    auto written =
        write_signature(out_path, text, *key, o.expires_days.value_or(kDefaultExpiresDays));
    if (!written)
      return fail_with(written.error().text() + ": " + written.error().detail);
    std::cout << written->path.string() << "\n";
  }
  return 0;
}

int make(std::span<const std::string> args) {
  auto options = parse_make_args(args);
  if (!options)
    return fail_with(options.error().text());
  if (auto ok = check_make_options(*options); !ok)
    return fail_with(ok.error().text());
  auto key = load_key(*options);
  if (!key)
    return fail_with(key.error().text());
  auto names = list_archives(*options);
  if (!names)
    return fail_with(names.error().text());
  auto app_name = choose_app_archive(*names, *options);
  if (!app_name)
    return fail_with(app_name.error().text());
  auto components = component_archives(*names, *app_name, options->version);
  if (!components)
    return fail_with(components.error().text());
  const fs::path dir = options->dir;
  const bool problems = report_release_problems(dir, *app_name, *components);
  if (problems && !options->dry_run)
    return 1;
  auto chunked = chunked_forms(dir, *options, *app_name, *components);
  if (!chunked)
    return fail_with(chunked.error().text() + ": " + chunked.error().detail);
  auto text = feed_text(dir, *options, *app_name, *components, *chunked);
  if (!text)
    return fail_with(text.error().text());
  const fs::path out_path =
      options->output.empty() ? dir / feed_file_name(options->channel) : fs::path(options->output);
  if (options->dry_run)
    return show_dry_run(out_path, *text, key->has_value(), problems);
  return write_feed(out_path, *text, *key, *options);
}

}  // namespace

KESTREL_FEED_VERB(
    make, "make",
    "make <dir> --version V [--base-url U] [--app FILE] [--channel C] [--output FILE] "
    "[--sign KEY [--expires-days N]] [--dry-run] [--chunked [--chunk-level N] [--previous FEED]]",
    "write latest-mac.yml (or <channel>-mac.yml) for the archives in a folder", kHelp, make);

}  // namespace kestrel::feed_tool
