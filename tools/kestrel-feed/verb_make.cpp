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
    "Writes <dir>/latest-mac.yml for the archives (*.7z, *.zip) in <dir>, with their sizes,\n"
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
    "  --output FILE  where to write the feed instead of <dir>/latest-mac.yml\n"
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

int make(std::span<const std::string> args) {
  std::string dir_arg;
  std::string version;
  std::string base_url;
  std::string app_name;
  std::string output;
  std::string key_file;
  std::optional<int> expires_days;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) {
        return false;
      }
      into = args[++i];
      return true;
    };
    if (args[i] == "--version") {
      if (!value(version))
        return fail_with("--version needs a value");
    } else if (args[i] == "--base-url") {
      if (!value(base_url))
        return fail_with("--base-url needs an address");
    } else if (args[i] == "--app") {
      if (!value(app_name))
        return fail_with("--app needs a file name");
    } else if (args[i] == "--output") {
      if (!value(output))
        return fail_with("--output needs a file");
    } else if (args[i] == "--sign") {
      if (!value(key_file))
        return fail_with("--sign needs a private key file");
    } else if (args[i] == "--expires-days") {
      std::string days;
      if (!value(days) || !(expires_days = parse_expires_days(days)))
        return fail_with("--expires-days needs a whole number of days from 1 to 3650");
    } else if (args[i].starts_with("--")) {
      return fail_with("unknown option " + args[i]);
    } else if (dir_arg.empty()) {
      dir_arg = args[i];
    } else {
      return fail_with("make takes one folder");
    }
  }
  if (dir_arg.empty())
    return fail_with("make needs a folder of archives (see --help)");
  if (version.empty())
    return fail_with("make needs --version");
  if (!base_url.empty() && !base_url.starts_with("http")) {
    return fail_with("--base-url must be an absolute http:// or https:// address");
  }
  if (!base_url.empty() && !base_url.ends_with("/"))
    base_url += "/";
  if (expires_days && key_file.empty())
    return fail_with("--expires-days goes with --sign");
  // A key that cannot sign must fail before the old feed is replaced.
  std::optional<SigningKey> key;
  if (!key_file.empty()) {
    auto loaded = SigningKey::load_pem(key_file);
    if (!loaded)
      return fail_with(loaded.error().text() + ": " + loaded.error().detail);
    key = std::move(*loaded);
  }

  const fs::path dir = dir_arg;
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    return fail_with(dir_arg + " is not a folder");

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code type_ec;
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file(type_ec) && is_archive(name))
      names.push_back(name);
  }
  if (ec)
    return fail_with("cannot list " + dir_arg + ": " + ec.message());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!is_url_safe_name(name)) {
      return fail_with("archive name \"" + name +
                       "\" needs percent-encoding in a url; rename it using only letters, "
                       "digits, \"-\", \".\", \"_\" and \"~\"");
    }
  }

  if (app_name.empty()) {
    for (const auto& name : names) {
      if (name.ends_with(".app.7z") || name.ends_with(".app.zip")) {
        if (!app_name.empty()) {
          return fail_with("two application archives (" + app_name + ", " + name +
                           "): choose one with --app");
        }
        app_name = name;
      }
    }
    if (app_name.empty()) {
      return fail_with("no application archive (*.app.7z or *.app.zip) in " + dir_arg +
                       ": name one with --app");
    }
  } else if (std::find(names.begin(), names.end(), app_name) == names.end()) {
    return fail_with("--app " + app_name + " is not an archive in " + dir_arg);
  }

  std::vector<Archive> components;
  for (const auto& name : names) {
    if (name == app_name)
      continue;
    auto [role, own_version] = split_role(stem_of(name));
    if (role.empty() || role == "." || role == ".." || role.find('/') != std::string::npos ||
        role == kInstallerRole) {
      return fail_with("archive " + name + " gives the role \"" + role +
                       "\", which cannot be a component's folder name");
    }
    for (const auto& other : components) {
      if (other.role == role) {
        return fail_with("archives " + other.file + " and " + name + " give the same role " + role);
      }
    }
    components.push_back({name, role, own_version.value_or(version)});
  }

  // A release the installer would refuse is not written: each problem on a line of its own.
  std::vector<ReleaseArchive> archives{{std::string(kInstallerRole), dir / app_name}};
  for (const auto& c : components)
    archives.push_back({c.role, dir / c.file});
  const auto problems =
      with_logs_on_stderr([&] { return archive_problems(archives, product::kApplicationName); });
  if (!problems.empty()) {
    for (const auto& problem : problems)
      std::cerr << "kestrel-feed: problem: " << shown(problem) << "\n";
    return 1;
  }

  auto app_sha = calc_sha512(dir / app_name, true);
  if (!app_sha)
    return fail_with(app_name + ": " + app_sha.error().text());
  std::ostringstream yml;
  yml << "version: " << q(version) << "\n"
      << "files:\n"
      << "  - url: " << q(base_url + app_name) << "\n"
      << "    sha512: " << q(*app_sha) << "\n"
      << "    size: " << fs::file_size(dir / app_name) << "\n";
  yml << "componments:" << (components.empty() ? " []\n" : "\n");
  for (const auto& c : components) {
    auto sha = calc_sha512(dir / c.file, true);
    if (!sha)
      return fail_with(c.file + ": " + sha.error().text());
    yml << "  - role: " << q(c.role) << "\n"
        << "    version: " << q(c.version) << "\n"
        << "    url: " << q(base_url + c.file) << "\n"
        << "    md5: " << q(*sha) << "\n"
        << "    size: " << fs::file_size(dir / c.file) << "\n";
  }

  auto check = with_logs_on_stderr([&] { return read_config(yml.str()); });
  if (!check)
    return fail_with("the written feed does not read back: " + check.error().text());

  const fs::path out_path = output.empty() ? dir / "latest-mac.yml" : fs::path(output);
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out << yml.str();
  out.close();
  if (!out)
    return fail_with("cannot write " + out_path.string());
  std::cout << out_path.string() << "\n";
  if (key) {
    auto written =
        write_signature(out_path, yml.str(), *key, expires_days.value_or(kDefaultExpiresDays));
    if (!written)
      return fail_with(written.error().text() + ": " + written.error().detail);
    std::cout << written->path.string() << "\n";
  }
  return 0;
}

}  // namespace

KESTREL_FEED_VERB(make, "make",
                  "make <dir> --version V [--base-url U] [--app FILE] [--output FILE] [--sign KEY "
                  "[--expires-days N]]",
                  "write latest-mac.yml for the archives in a folder", kHelp, make);

}  // namespace kestrel::feed_tool
