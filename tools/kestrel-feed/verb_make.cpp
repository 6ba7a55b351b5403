#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "download/checksum.h"
#include "feed/config.h"
#include "feed/signature.h"
#include "kestrel/product_config.h"
#include "release_checks.h"
#include "signature_file.h"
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
    "\n"
    "Before anything is written, the archives go through the installer's checks (see the\n"
    "check verb): the application archive's layout, the support archives' top-level entries\n"
    "and \"7z t\"; each problem is a line \"problem: <role>: <what>\" on standard error and\n"
    "nothing is written.\n"
    "The written document is read back the way the installer reads it before the tool\n"
    "succeeds. Prints the path of the written file, and with --sign the signature file's path\n"
    "on a second line.\n";

struct Archive {
  std::string file;
  std::string role;
  std::string version;
};

bool is_archive(const std::string& name) {
  return name.ends_with(".7z") || name.ends_with(".zip");
}

std::string stem_of(const std::string& name) {
  return name.substr(0, name.rfind('.'));
}

// "<role>-<version>" split at the last "-" that precedes a digit.
std::pair<std::string, std::optional<std::string>> split_role(const std::string& stem) {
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
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

// A YAML double-quoted scalar; JSON's string escapes are valid YAML escapes.
std::string q(const std::string& text) {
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
    } else if (args[i].starts_with("--")) {
      return fail("unknown option " + args[i]);
    } else if (o.dir.empty()) {
      o.dir = args[i];
    } else {
      return fail("make takes one folder");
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
  return {};
}

// A key that cannot sign must fail before the old feed is replaced.
Result<std::optional<SigningKey>> load_key(const MakeOptions& o) {
  if (o.key_file.empty())
    return std::optional<SigningKey>();
  auto loaded = SigningKey::load_pem(o.key_file);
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
    if (entry.is_regular_file(type_ec) && is_archive(name))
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
    if (std::find(names.begin(), names.end(), o.app_name) == names.end())
      return fail("--app " + o.app_name + " is not an archive in " + o.dir);
    return o.app_name;
  }
  std::string app_name;
  for (const auto& name : names) {
    if (name.ends_with(".app.7z") || name.ends_with(".app.zip")) {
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
    if (role.empty() || role == "." || role == ".." || role.find('/') != std::string::npos ||
        role == kInstallerRole) {
      return fail("archive " + name + " gives the role \"" + role +
                  "\", which cannot be a component's folder name");
    }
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

// The document's text, each archive with its size and Base64 SHA-512.
Result<std::string> feed_text(const fs::path& dir, const MakeOptions& o,
                              const std::string& app_name, const std::vector<Archive>& components) {
  auto app_sha = calc_sha512(dir / app_name, true);
  if (!app_sha)
    return fail(app_name + ": " + app_sha.error().text());
  std::ostringstream yml;
  yml << "version: " << q(o.version) << "\n"
      << "files:\n"
      << "  - url: " << q(o.base_url + app_name) << "\n"
      << "    sha512: " << q(*app_sha) << "\n"
      << "    size: " << fs::file_size(dir / app_name) << "\n";
  yml << "componments:" << (components.empty() ? " []\n" : "\n");
  for (const auto& c : components) {
    auto sha = calc_sha512(dir / c.file, true);
    if (!sha)
      return fail(c.file + ": " + sha.error().text());
    yml << "  - role: " << q(c.role) << "\n"
        << "    version: " << q(c.version) << "\n"
        << "    url: " << q(o.base_url + c.file) << "\n"
        << "    md5: " << q(*sha) << "\n"
        << "    size: " << fs::file_size(dir / c.file) << "\n";
  }
  auto check = with_logs_on_stderr([&] { return read_config(yml.str()); });
  if (!check)
    return fail("the written feed does not read back: " + check.error().text());
  return yml.str();
}

// The feed is often written where it is served: a full disk must leave the old feed whole, not
// half of the new one. A link is followed, so the file it names is the one replaced; a device or
// pipe (--output /dev/stdout) is written to as it is.
bool put_feed(const fs::path& out_path, const std::string& text) {
  std::error_code ec;
  fs::path target = fs::weakly_canonical(out_path, ec);
  if (ec)
    target = out_path;
  const auto type = fs::status(target, ec).type();
  if (type == fs::file_type::not_found || type == fs::file_type::regular)
    return replace_file(target, text).has_value();
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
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
  if (!put_feed(out_path, text))
    return fail_with("cannot write " + out_path.string());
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
  auto text = feed_text(dir, *options, *app_name, *components);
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
    "[--sign KEY [--expires-days N]] [--dry-run]",
    "write latest-mac.yml (or <channel>-mac.yml) for the archives in a folder", kHelp, make);

}  // namespace kestrel::feed_tool
