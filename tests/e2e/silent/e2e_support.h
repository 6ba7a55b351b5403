// Pieces of the end-to-end tests: the namespace set-up that lets the real binary reach loopback
// servers under its build-time host names, the receiver that stands in for the statistics and
// bug-report services, the binary itself, and archive and feed builders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_servers.h"

namespace kestrel::e2e {

namespace fs = std::filesystem;

// Why the tests cannot run here, or nothing once /etc/hosts and the CA bundle have been replaced
// inside this process's private mount namespace (done once).
std::optional<std::string> isolation_problem();

// HTTPS on 127.0.0.1:443 for every build-time host, recording each request: the statistics
// endpoint and the upload answer 200, the bug-report configuration points the upload at
// https://bugreport.tamrisk.example/upload.
class Receiver {
 public:
  explicit Receiver(nlohmann::json extra_routes = nlohmann::json::object());
  ~Receiver();
  bool ok() const { return ok_; }
  std::vector<test::RecordedRequest> requests() const;
  std::vector<nlohmann::json> statistics() const;  // the posted records, in arrival order
  std::vector<test::RecordedRequest> uploads() const;

 private:
  test::TempDir dir_{"kestrel-receiver"};
  test::ChildProcess process_;
  bool ok_ = false;
};

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// The real `kestrel` with HOME = home, a PATH whose xdg-open only records its arguments in
// home/opened.txt, and no inherited feed or trace variables. Killed after two minutes.
RunResult run_kestrel(const fs::path& home, const std::vector<std::string>& args);

// "$HOME/Library/Logs/com.tamrisk.clipway.installer/Tamrisk Clipway Installer.log".
fs::path log_file(const fs::path& home);
// "$HOME/.local/share/Tamrisk Clipway".
fs::path data_dir(const fs::path& home);

// 7z archive of the entries of `folder` (stored with their names relative to it, symbolic links
// as links).
void make_7z(const fs::path& folder, const fs::path& archive);
// ZIP archive written entry by entry, names as given ("../x", "/abs/x"); a target makes the entry
// a symbolic link.
struct ZipEntry {
  std::string name;
  std::string content;
  bool symlink = false;
};
void make_zip(const std::vector<ZipEntry>& entries, const fs::path& archive);

std::string md5_hex(const fs::path& file);
std::string sha512_base64(const fs::path& file);

struct FeedComponent {
  std::string role;
  std::string version;
  std::string file;  // in the feed folder
};
// Writes folder/latest-mac.yml with the archives at base_url + their file names.
void write_feed(const fs::path& folder, const std::string& version, const std::string& app_file,
                const std::vector<FeedComponent>& components, const std::string& base_url);

// A small application bundle "Tamrisk Clipway.app" under `root`, with a framework whose
// Versions/Current and top-level links form the usual chain.
void make_app_bundle(const fs::path& root);

// Every regular file and link below `dir`, relative, sorted.
std::vector<std::string> tree(const fs::path& dir);

}  // namespace kestrel::e2e
