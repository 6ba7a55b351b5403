// Whole installation runs against a loopback nginx with a real feed and real 7z archives, in a
// temporary HOME.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/settings.h"
#include "download/component.h"
#include "feed/retrieval.h"
#include "install/application.h"
#include "install/archive.h"
#include "install/install.h"
#include "install/run_steps.h"
#include "integration/install/archive_fixtures.h"
#include "support/test_servers.h"
#include "system/disk.h"
#include "system/privileged.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::make_7z;
using test::read_file;
using test::RecordingApp;
using test::TempDir;
using test::tree;

// Builds small application and component archives in a temporary HOME, describes them in a
// generated feed, runs the installer on that feed and compares the bundle, the component folder,
// the record, the events and the log with what is expected. The RunInstall fixture holds the
// paths, settings and fake tools that its tests share. Archives have to exist before write_feed
// runs, because the feed takes its sizes and hashes from the files; a test that damages an archive
// first therefore gets past the hash check and reaches unpacking. The RunInstallPieces tests call
// single steps directly, without a feed.
constexpr std::string_view kName = "Tamrisk Clipway";
constexpr std::string_view kAppId = "com.tamrisk.clipway";

// Writes latest-mac.yml for the archives in `dir` with Python's hashlib as the oracle: the first
// file is the application archive (SHA-512 Base64), the others are components (MD5 hex), each
// role named after its archive.
void write_feed(const fs::path& dir, const std::string& app_archive,
                const std::vector<std::pair<std::string, std::string>>& components,
                const std::string& url_prefix, const std::string& md5_override = "") {
  // The script's argv order is the order of the run_ok call below. With no components the last
  // line, "componments:", is replaced by "componments: []", so the key holds an empty list and not
  // a YAML null. An md5_override is written for every component in place of its real hash, while
  // sizes stay true.
  const std::string script = R"PY(
import base64, hashlib, json, os, sys
d, app, comps, prefix, md5_override = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), sys.argv[4], sys.argv[5]
def data(name):
    with open(os.path.join(d, name), 'rb') as f:
        return f.read()
a = data(app)
out = ['version: 1.2.0', 'releaseDate: "2026-12-16"', 'files:',
       '  - url: %s%s' % (prefix, app),
       '    sha512: %s' % base64.b64encode(hashlib.sha512(a).digest()).decode(),
       '    size: %d' % len(a), 'componments:']
for role, name in comps:
    b = data(name)
    out += ['  - role: %s' % role, '    version: "1.0"', '    url: %s%s' % (prefix, name),
            '    md5: "%s"' % (md5_override or hashlib.md5(b).hexdigest()), '    size: %d' % len(b)]
if not comps:
    out[-1] = 'componments: []'
with open(os.path.join(d, 'latest-mac.yml'), 'w') as f:
    f.write('\n'.join(out) + '\n')
)PY";
  // Starts as an explicit array so that an empty component list dumps as "[]"; a default json
  // value would dump as "null", which the script could not loop over.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [role, name] : components) {
    // Each pair becomes a two-element array such as ["ffmpeg","ffmpeg-6.1.7z"], which the script
    // unpacks as role and name.
    list.push_back({role, name});
  }
  // With the default md5_override the fifth argument is an empty string, which Python treats as
  // false, so the real MD5 is used.
  test::run_ok(
      {"python3", "-c", script, dir.string(), app_archive, list.dump(), url_prefix, md5_override},
      dir);
}

// Stands in for the runner of privileged commands: it starts no process, reports a plain success
// and keeps the command, so a test can show that a run asked for no extra rights by finding calls
// empty.
class FakePrivileged : public ProcessRunner {
 public:
  Result<ProcessOutput> run(std::span<const std::string> argv, const ProcessOptions&) override {
    // The span does not own its strings, so they are copied; the caller's arguments may be gone by
    // the time a test looks at them.
    calls.emplace_back(argv.begin(), argv.end());
    return ProcessOutput{0, 0, false, "", ""};
  }
  std::vector<std::vector<std::string>> calls;
};

// Each test gets a fresh HOME with the feed in srv/feed and the unpacked sources in srv/src. Tests
// that serve the feed use srv as the server's root, which makes the feed's address path
// /feed/latest-mac.yml.
class RunInstall : public ::testing::Test {
 protected:
  Settings settings_ = product_settings();

  // CONFIG_MAP() is reached through a free function and is not part of the fixture, so it is
  // emptied here and again in TearDown; otherwise entries of one run could show up in the next
  // test. The CA file is set so that the https addresses of the loopback server can be verified.
  void SetUp() override {
    fs::create_directories(feed_);
    fs::create_directories(src_);
    settings_.ca_file = test::test_ca().ca_file.string();
    CONFIG_MAP().clear();
  }
  void TearDown() override { CONFIG_MAP().clear(); }

  // The application bundle, with a framework's link chain, as feed/TamriskClipway-1.2.0.7z.
  void make_app_archive(const std::string& file = "TamriskClipway-1.2.0.7z") {
    // The folder above the bundle is what gets packed from, so the archive's single top-level
    // entry is "Tamrisk Clipway.app".
    const fs::path app = src_ / "app" / (std::string(kName) + ".app");
    test::write_file(app / "Contents/MacOS/Tamrisk Clipway", "#!/bin/sh\n");
    test::write_file(app / "Contents/Info.plist", "<plist/>");
    const fs::path fw = app / "Contents/Frameworks/Clip.framework";
    test::write_file(fw / "Versions/A/Clip", "framework");
    // The links are made once, since this method may run several times in one test and creating an
    // existing link throws. They are relative: Clip leads to Versions/Current/Clip, and Current
    // leads to A, so reading Clip gives the content of Versions/A/Clip written above.
    if (!fs::exists(fw / "Versions/Current", ec_)) {
      fs::create_directory_symlink("A", fw / "Versions/Current");
      fs::create_symlink("Versions/Current/Clip", fw / "Clip");
    }
    make_7z(feed_ / file, src_ / "app", {std::string(kName) + ".app"});
  }
  void make_component(const std::string& file, const std::string& rel, const std::string& content) {
    const fs::path work = src_ / file;
    test::write_file(work / rel, content);
    make_7z(feed_ / file, work, {fs::path(rel).begin()->string()});
  }
  // The prefix decides how the feed names its files. An empty one gives bare names for a run over
  // HTTP. Offline tests pass an address under .invalid, a reserved top-level domain that does not
  // resolve, so a run can succeed only with the files beside the feed.
  void make_standard_feed(const std::string& prefix) {
    make_app_archive();
    make_component("ffmpeg-6.1.7z", "ffmpeg/bin/ffmpeg", "ff");
    // Packed under the name node_modules.asar_tmp but expected on disk as node_modules.asar, so
    // the standard feed also covers that renaming.
    make_component("node_modules-2.7z", "node_modules.asar_tmp", "asar");
    write_feed(feed_, "TamriskClipway-1.2.0.7z",
               {{"ffmpeg", "ffmpeg-6.1.7z"}, {"node_modules", "node_modules-2.7z"}}, prefix);
  }
  // Leaves install_dir and reinstall at their defaults; tests that need a chosen folder or a
  // repair set them on the returned value.
  AppInfo info(std::string feed_url) const {
    return AppInfo{"video",   "clipway",          std::string(kName), std::string(kAppId),
                   "tamrisk", std::move(feed_url)};
  }
  // Returns the payloads in the order they were sent and checks each event's name on the way. app_
  // lives as long as the test, so events of several runs in one test add up.
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& [event, payload] : app_.events()) {
      EXPECT_EQ(event, "install_state_changed");
      out.push_back(payload);
    }
    return out;
  }

  // Declared before the environment and path members because their initialisers read it; members
  // are built in declaration order and destroyed in reverse, so the folder also outlives the HOME
  // setting that points into it.
  TempDir home_{"kestrel-home"};
  test::ScopedEnv home_env_{"HOME", home_.path().string()};
  // A value from the developer's own session would move the data folder away from .local/share,
  // where data_ and comp_ expect it.
  test::ScopedEnv data_env_{"XDG_DATA_HOME", std::nullopt};
  fs::path feed_ = home_ / "srv/feed";
  fs::path src_ = home_ / "srv/src";
  fs::path data_ = home_ / ".local/share/Tamrisk Clipway";
  fs::path comp_ = data_ / "com.tamrisk.clipway";
  fs::path bundle_ = home_ / "Applications/Tamrisk Clipway.app";
  RecordingApp app_;
  FakePrivileged privileged_;
  // Built from privileged_, so it must stay declared after it.
  InstallTools tools_{default_archive_tool(), privileged_};
  std::error_code ec_;
};

TEST_F(RunInstall, OnlineRunInstallsEverything) {
  // The feed names bare files, which the run has to find relative to the feed's own address, under
  // /feed/ on the server.
  make_standard_feed("");
  test::NginxOptions options;
  options.root = home_ / "srv";
  test::NginxServer nginx(options);
  ASSERT_TRUE(nginx.ok());
  // Points the product's feed host at the loopback server too, so a fallback request would not
  // leave the machine.
  settings_.feed_host = nginx.https_host();
  // The new archive has no such file, so it would survive if the new bundle were merged into the
  // old one instead of replacing it.
  test::write_file(bundle_ / "Contents/old-version-only.txt", "old");

  LogCapture log;
  auto result = run_install(info(nginx.https_url("/feed/latest-mac.yml")), app_, settings_, tools_);
  ASSERT_TRUE(result.has_value()) << result.error().text() << "\n" << log.text();

  // The bundle replaced the old copy, links and all.
  EXPECT_FALSE(fs::exists(bundle_ / "Contents/old-version-only.txt"));
  EXPECT_EQ(read_file(bundle_ / "Contents/Frameworks/Clip.framework/Clip"), "framework");
  // read_symlink shows that the link itself was unpacked; a copy of the folder in its place would
  // pass the content check above.
  EXPECT_EQ(fs::read_symlink(bundle_ / "Contents/Frameworks/Clip.framework/Versions/Current"), "A");
  EXPECT_EQ(tree(comp_), (std::vector<std::string>{"ffmpeg/bin/ffmpeg", "node_modules.asar"}));
  // Compared as exact text, which pins the key order and the absence of spaces as well as the
  // values. Sizes are taken from the archives and the md5 texts are read back from the record. The
  // path is a folder for ffmpeg and the .asar file for node_modules.
  EXPECT_EQ(read_file(data_ / "componments.json"),
            R"({"ffmpeg":{"role":"ffmpeg","version":"1.0","size":)" +
                std::to_string(fs::file_size(feed_ / "ffmpeg-6.1.7z")) + R"(,"md5":")" +
                nlohmann::json::parse(read_file(data_ / "componments.json"))["ffmpeg"]["md5"]
                    .get<std::string>() +
                R"(","path":")" + (comp_ / "ffmpeg").string() +
                R"("},"node_modules":{"role":"node_modules","version":"1.0","size":)" +
                std::to_string(fs::file_size(feed_ / "node_modules-2.7z")) + R"(,"md5":")" +
                nlohmann::json::parse(read_file(data_ / "componments.json"))["node_modules"]["md5"]
                    .get<std::string>() +
                R"(","path":")" + (comp_ / "node_modules.asar").string() + R"("}})");
  EXPECT_TRUE(tree(comp_ / "installer-cache").empty());

  // Events: Parsing, Downloading from 0 to 100, one Installing per component, then the installer.
  auto s = states();
  // Six is the least a full run can send: Parsing, the opening Downloading, one Downloading with
  // real counts and three Installing events. The check comes first because the lines below index
  // into s.
  ASSERT_GE(s.size(), 6u);
  EXPECT_EQ(s[0], R"({"state":"Parsing","role":null,"progress":null,"total_bytes":null})");
  // The opening event comes with a total of 0 and no resumed_bytes field, which is why the loop
  // below begins at index 2.
  EXPECT_EQ(s[1], R"({"state":"Downloading","role":null,"progress":0.0,"total_bytes":0})");
  // Progress is counted against all three archives, the application's included; the Installing
  // events further down use a smaller total.
  const std::uint64_t total = fs::file_size(feed_ / "TamriskClipway-1.2.0.7z") +
                              fs::file_size(feed_ / "ffmpeg-6.1.7z") +
                              fs::file_size(feed_ / "node_modules-2.7z");
  // Nothing was on disk before this run: every byte counted arrived now.
  const std::string tail = R"(,"total_bytes":)" + std::to_string(total) + R"(,"resumed_bytes":0})";
  std::vector<std::string> installing;
  // Sorts the remaining events: a Downloading one must carry the full total and resumed_bytes 0,
  // and anything else is kept for the exact checks on the Installing steps.
  for (std::size_t i = 2; i < s.size(); ++i) {
    if (s[i].find(R"("state":"Downloading")") != std::string::npos) {
      EXPECT_NE(s[i].find(tail), std::string::npos) << s[i];
    } else {
      installing.push_back(s[i]);
    }
  }
  // Searches the whole list because the number of intermediate progress events depends on timing,
  // while the final 100.0 has to be reported.
  EXPECT_NE(std::find(s.begin(), s.end(),
                      R"({"state":"Downloading","role":null,"progress":100.0)" + tail),
            s.end());
  // Covers the two component archives alone: the application archive is not part of the component
  // step's total.
  const std::uint64_t support =
      fs::file_size(feed_ / "ffmpeg-6.1.7z") + fs::file_size(feed_ / "node_modules-2.7z");
  ASSERT_EQ(installing.size(), 3u);
  // Every step after the downloads says the connections each took: one for these small files.
  const std::string connections = R"("connections":"ffmpeg 1, installer 1, node_modules 1"})";
  EXPECT_EQ(installing[0],
            R"({"state":"Installing","role":"ffmpeg","progress":0.0,"total_bytes":)" +
                std::to_string(support) + "," + connections);
  EXPECT_NE(installing[1].find(R"("role":"node_modules")"), std::string::npos);
  // The application step reports no measurable progress, so both progress and total_bytes are
  // null.
  EXPECT_EQ(installing[2],
            R"({"state":"Installing","role":"installer","progress":null,"total_bytes":null,)" +
                connections);
  EXPECT_EQ(s.back(), installing[2]);  // no progress event follows the run

  const std::string text = log.text();
  const fs::path cache = comp_ / "installer-cache";
  // Fragments to be found anywhere in the log. The command line is checked in two pieces, the
  // cache path and the "-o" target, because the staging folder's name ends in a part that differs
  // between runs. Both old-copy places are logged, whether or not a copy is there.
  for (const std::string& line : std::vector<std::string>{
           "[INFO][kestrel] get config finish, version: 1.2.0",
           "[DEBUG][kestrel] total download size: " + std::to_string(total),
           "[INFO][kestrel] Download finished",
           "[INFO][kestrel] write components.json",
           "[INFO][kestrel] try remove exist app /Applications/Tamrisk Clipway.app",
           "[INFO][kestrel] try remove exist app " + bundle_.string(),
           "[INFO][kestrel] run installer: [\"x\", \"-y\", \"" + cache.string() + "/",
           "\", \"-o" + home_.path().string() + "/Applications/.kestrel-staging-",
           "[INFO][kestrel] command exit status Some(0)",
           "[INFO][kestrel] installer completed",
           "[DEBUG][kestrel] Removed installer file",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // The old copy lay in HOME and was removed without going through the privileged runner.
  EXPECT_TRUE(privileged_.calls.empty());
}

// An offline application archive that is not the one the feed names (replaced after the feed was
// written) is refused before its content is trusted; nothing installed changes.
TEST_F(RunInstall, AnOfflineApplicationArchiveIsCheckedBeforeItIsUnpacked) {
  make_standard_feed("https://never.invalid/any/");
  const std::string feed = (feed_ / "latest-mac.yml").string();
  // A good installation first, so that there is a bundle and a record which the refused run could
  // damage.
  ASSERT_TRUE(run_install(info(feed), app_, settings_, tools_).has_value());
  const auto installed = tree(home_ / "Applications");
  const std::string records = read_file(data_ / "componments.json");
  // The feed is not written again after this change, so its SHA-512 and size still describe the
  // first archive. The new one is a well-formed 7z, so only the comparison with the feed can
  // refuse it.
  test::write_file(src_ / "app" / (std::string(kName) + ".app") / "Contents/extra", "tampered");
  make_7z(feed_ / "TamriskClipway-1.2.0.7z", src_ / "app", {std::string(kName) + ".app"});
  // The same release is installed already: only a repair reads the archive again.
  AppInfo repair = info(feed);
  repair.reinstall = true;
  auto result = run_install(repair, app_, settings_, tools_);
  ASSERT_FALSE(result.has_value());
  // The kind must be checksum and not archive, which shows that the refusal came from the hash or
  // size and not from unpacking.
  EXPECT_EQ(result.error().kind, ErrorKind::checksum) << result.error().text();
  EXPECT_EQ(tree(home_ / "Applications"), installed);
  EXPECT_EQ(read_file(data_ / "componments.json"), records);
}

TEST_F(RunInstall, OfflineRunFromAFeedFolder) {
  make_standard_feed("https://never.invalid/any/");
  LogCapture log;
  // An address that does not begin with "http" is taken as a local path. The archives' web
  // addresses cannot be reached, so success shows that they were picked up beside this file by
  // name.
  const std::string feed_file = (feed_ / "latest-mac.yml").string();
  auto result = run_install(info(feed_file), app_, settings_, tools_);
  ASSERT_TRUE(result.has_value()) << result.error().text() << "\n" << log.text();
  EXPECT_TRUE(log.contains("[INFO][kestrel] offline mode, use local yml " + feed_file));
  EXPECT_EQ(read_file(bundle_ / "Contents/Frameworks/Clip.framework/Clip"), "framework");
  EXPECT_EQ(tree(comp_), (std::vector<std::string>{"ffmpeg/bin/ffmpeg", "node_modules.asar"}));
  EXPECT_TRUE(fs::exists(data_ / "componments.json"));
}

TEST_F(RunInstall, OnlyTheApplicationArchiveWritesAnEmptyRecord) {
  make_app_archive();
  // No components: the feed then says "componments: []", and the run has to accept that as a
  // complete release.
  write_feed(feed_, "TamriskClipway-1.2.0.7z", {}, "https://never.invalid/");
  auto result = run_install(info((feed_ / "latest-mac.yml").string()), app_, settings_, tools_);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // An empty object is still written, so the record exists after every kind of successful run
  // tested here.
  EXPECT_EQ(read_file(data_ / "componments.json"), "{}");
  for (const auto& s : states()) {
    EXPECT_EQ(s.find(R"("state":"Installing","role":"ffmpeg")"), std::string::npos);
  }
}

TEST_F(RunInstall, FailuresCarryTheirTexts) {
  make_standard_feed("https://never.invalid/any/");
  test::NginxOptions options;
  options.root = home_ / "srv";
  test::NginxServer nginx(options);
  ASSERT_TRUE(nginx.ok());
  // The second attempt, at the product's feed host, goes to the same server and finds nothing
  // there either, so the failure below covers both requests.
  settings_.feed_host = nginx.https_host();

  {
    SCOPED_TRACE("feed missing online (and its fallback)");
    LogCapture log;
    auto result =
        run_install(info(nginx.https_url("/nothing/latest-mac.yml")), app_, settings_, tools_);
    ASSERT_FALSE(result.has_value());
    // The error carries just the short text for the user; the details follow the same words in the
    // log.
    EXPECT_EQ(result.error().text(), "Failed to parse yml");
    EXPECT_TRUE(log.contains("[ERROR][kestrel] Failed to parse yml: "));
  }
  {
    SCOPED_TRACE("offline feed file missing; HTTP in capitals is offline too");
    // The first is refused as online because of its capitals, the second because it is one letter
    // short of "http", the third because it is a plain path. All three are then opened as files
    // and do not exist.
    for (const std::string url : {"HTTPS://127.0.0.1/latest-mac.yml", "htt", "/no/such.yml"}) {
      LogCapture log;
      auto result = run_install(info(url), app_, settings_, tools_);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), "Failed to parse yml");
      EXPECT_TRUE(log.contains("[INFO][kestrel] offline mode, use local yml " + url)) << url;
    }
  }
}

TEST_F(RunInstall, AComponentNotObtainedFailsBeforeAnythingIsUnpacked) {
  make_app_archive();
  make_component("ffmpeg-6.1.7z", "ffmpeg/bin/ffmpeg", "ff");
  make_component("node_modules-2.7z", "node_modules.asar_tmp", "asar");
  // The override gives both components an MD5 that their files do not have, while the application
  // archive keeps its true SHA-512. The failure can therefore come only from the components.
  write_feed(feed_, "TamriskClipway-1.2.0.7z",
             {{"ffmpeg", "ffmpeg-6.1.7z"}, {"node_modules", "node_modules-2.7z"}}, "",
             "0123456789abcdef0123456789abcdef");
  test::NginxOptions options;
  options.root = home_ / "srv";
  test::NginxServer nginx(options);
  ASSERT_TRUE(nginx.ok());
  settings_.feed_host = nginx.https_host();
  // A second try at the alternate host also stays on the loopback server and gets the same bytes
  // with the same wrong MD5.
  settings_.alternate_download_host = nginx.https_host();

  auto result = run_install(info(nginx.https_url("/feed/latest-mac.yml")), app_, settings_, tools_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Download failed");
  // The application archive was fine, yet nothing of it may be unpacked while a component is still
  // missing; the same goes for the record and for the component folder.
  EXPECT_FALSE(fs::exists(bundle_));
  EXPECT_FALSE(fs::exists(data_ / "componments.json"));
  EXPECT_FALSE(fs::exists(comp_ / "ffmpeg"));
}

// The application archive: a link out of the Applications folder fails the run and is removed;
// a damaged archive fails with the tool's exit code.
TEST_F(RunInstall, ApplicationArchiveFailures) {
  const fs::path app = src_ / "evil" / (std::string(kName) + ".app");
  test::write_file(app / "Contents/MacOS/x", "x");
  // The target is counted from Contents: the four steps up go to the bundle, Applications, HOME
  // and the folder above HOME, so the link ends outside the Applications folder.
  fs::create_directory_symlink("../../../../srv", app / "Contents/escape");
  make_7z(feed_ / "evil.7z", src_ / "evil", {std::string(kName) + ".app"});
  write_feed(feed_, "evil.7z", {}, "https://never.invalid/");
  auto result = run_install(info((feed_ / "latest-mac.yml").string()), app_, settings_, tools_);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().text().find("unsafe symbolic link in archive: Tamrisk Clipway.app/"
                                       "Contents/escape -> ../../../../srv"),
            std::string::npos)
      << result.error().text();
  // symlink_status looks at the link itself. A plain exists would follow it and also answer false
  // for a link that is there but leads nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(bundle_ / "Contents/escape")));

  make_app_archive("damaged.7z");
  // Cut before write_feed, so the feed's size and hash match the shortened file and the run gets
  // as far as the archive tool, whose exit code 2 means a fatal error.
  fs::resize_file(feed_ / "damaged.7z", fs::file_size(feed_ / "damaged.7z") - 30);
  write_feed(feed_, "damaged.7z", {}, "https://never.invalid/");
  LogCapture log;
  auto damaged = run_install(info((feed_ / "latest-mac.yml").string()), app_, settings_, tools_);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().text(), "exec 7z error, error code Some(2)");
  EXPECT_TRUE(log.contains("[INFO][kestrel] 7z output: "));
  EXPECT_TRUE(log.contains("[ERROR][kestrel] Failed to run installer"));
}

// A tool killed half-way (out of memory, a signal from outside) leaves a partial bundle, so the
// run fails instead of reporting success.
TEST_F(RunInstall, ToolEndedBySignalFailsTheRun) {
  // The script kills its own shell with SIGKILL, so the process ends without an exit code: the log
  // shows None and the error names the signal instead.
  const fs::path tool = home_.write("bin/7z", "#!/bin/sh\nkill -9 $$\n");
  fs::permissions(tool, fs::perms::owner_all);
  // The content does not matter, as the script ignores its arguments; the file is there to show
  // below that a failed run does not delete its archive.
  const fs::path archive = home_.write("cache/app.7z", "7z");
  LogCapture log;
  auto result = run_installer(ArchiveTool{tool}, archive, (home_ / "Applications/").string());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "exec 7z error, ended by signal 9");
  EXPECT_TRUE(log.contains("[INFO][kestrel] command exit status None"));
  EXPECT_TRUE(fs::exists(archive));
}

// Each broken application archive is fed to a run over a good installation: the run fails with
// the right kind and leaves the installed application, its components and their record as they
// were (the components of the same feed may be replaced, and recorded), with no staging folder
// behind.
TEST_F(RunInstall, BrokenApplicationArchivesLeaveTheInstalledCopyIntact) {
  make_standard_feed("https://never.invalid/any/");
  // Only the path is fixed. write_feed overwrites this file for each case, so the later runs
  // through good_feed read the feed of a broken archive.
  const std::string good_feed = (feed_ / "latest-mac.yml").string();
  ASSERT_TRUE(run_install(info(good_feed), app_, settings_, tools_).has_value());
  const auto installed = tree(bundle_);

  const std::string app_name = std::string(kName) + ".app";
  // make writes the broken archive to the path it is given; kind is the error the run must end
  // with.
  struct Case {
    const char* name;
    std::function<void(const fs::path& archive)> make;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"corrupt",
       [&](const fs::path& a) {
         make_app_archive(a.filename().string());
         std::string bytes = read_file(a);
         // Keeps the first 40 bytes, which cover the 32-byte signature header of a 7z file, and
         // changes bytes 40, 47, 54 and so on. XOR with a value other than zero changes each byte
         // it touches, so the file still looks like 7z but its data is wrong.
         for (std::size_t i = 40; i < bytes.size(); i += 7) {
           bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
         }
         test::write_file(a, bytes);
       },
       ErrorKind::archive},
      {"truncated",
       [&](const fs::path& a) {
         make_app_archive(a.filename().string());
         fs::resize_file(a, fs::file_size(a) / 2);
       },
       ErrorKind::archive},
      {"empty",
       [&](const fs::path& a) {
         // Gives a valid archive with no entries, by packing one file and then deleting it from
         // the archive.
         fs::create_directories(src_ / "empty");
         test::write_file(src_ / "empty/readme.txt", "nothing");
         make_7z(a, src_ / "empty", {"readme.txt"});
         test::run_ok({"7z", "d", a.string(), "readme.txt"}, src_);
       },
       ErrorKind::archive},
      {"wrong top folder",
       [&](const fs::path& a) {
         // A complete bundle, but under another name than the product's, so it must not be put in
         // the product's place.
         test::write_file(src_ / "other/Other.app/Contents/Info.plist", "<plist/>");
         make_7z(a, src_ / "other", {"Other.app"});
       },
       ErrorKind::archive},
      {"a README where the bundle should be",
       [&](const fs::path& a) {
         test::write_file(src_ / "readme-only/README.md", "x");
         make_7z(a, src_ / "readme-only", {"README.md"});
       },
       ErrorKind::archive},
      {"no Info.plist",
       [&](const fs::path& a) {
         // The top folder has the right name, but without Contents/Info.plist it does not count as
         // a bundle.
         test::write_file(src_ / "bare" / app_name / "Contents/MacOS/x", "x");
         make_7z(a, src_ / "bare", {app_name});
       },
       ErrorKind::archive},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name for each case, so no archive is built on top of the one before.
    const std::string file = "broken-" + std::to_string(n++) + ".7z";
    c.make(feed_ / file);
    make_component("ffmpeg-6.1.7z", "ffmpeg/bin/ffmpeg", "ff");
    make_component("node_modules-2.7z", "node_modules.asar_tmp", "asar");
    // Written after the archive was broken, so the feed's hash matches it. That is why the cases
    // expect the kind archive and not checksum.
    write_feed(feed_, file, {{"ffmpeg", "ffmpeg-6.1.7z"}, {"node_modules", "node_modules-2.7z"}},
               "https://never.invalid/any/");
    LogCapture log;
    auto result = run_install(info(good_feed), app_, settings_, tools_);
    ASSERT_FALSE(result.has_value()) << log.text();
    EXPECT_EQ(result.error().kind, c.kind) << result.error().text();
    EXPECT_EQ(tree(bundle_), installed);
    EXPECT_EQ(tree(comp_ / "ffmpeg"), (std::vector<std::string>{"bin/ffmpeg"}));
    EXPECT_EQ(read_file(comp_ / "node_modules.asar"), "asar");
    // The components of this feed were unpacked before the application failed; the record
    // names what lies on disk.
    const auto now = nlohmann::json::parse(read_file(data_ / "componments.json"));
    EXPECT_EQ(now["ffmpeg"]["path"], (comp_ / "ffmpeg").string());
    EXPECT_EQ(now["node_modules"]["path"], (comp_ / "node_modules.asar").string());
    // A staging folder left by the failed run would show up here as a second entry beside the
    // bundle.
    for (const auto& entry : fs::directory_iterator(home_ / "Applications")) {
      EXPECT_EQ(entry.path().filename().string(), app_name) << "left behind: " << entry.path();
    }
  }
}

// What real support archives hold beside the role's folder is installed, each top-level entry as
// a whole: the unpacked half of an asar, a README, a single file named after the role. An entry
// that would replace the cache, another component's folder or the installer's own files fails the
// component (kind archive) and nothing installed changes.
TEST_F(RunInstall, SupportArchivesKeepEveryEntryButTheInstallersOwn) {
  make_app_archive();
  make_component("node_modules-2.7z", "node_modules.asar", "asar");
  {
    // The work folder that make_component used, so node_modules.asar is already in it and only the
    // unpacked half has to be added before packing again.
    const fs::path work = src_ / "node_modules-2.7z";
    test::write_file(work / "node_modules.asar.unpacked/native/addon.node", "native");
    make_7z(feed_ / "node_modules-2.7z", work, {"node_modules.asar", "node_modules.asar.unpacked"});
  }
  make_component("ffmpeg-6.1.7z", "ffmpeg/bin/ffmpeg", "ff");
  {
    const fs::path work = src_ / "ffmpeg-6.1.7z";
    test::write_file(work / "README.md", "read me");
    make_7z(feed_ / "ffmpeg-6.1.7z", work, {"ffmpeg", "README.md"});
  }
  // A component that is a single file: the entry has the role's name and no folder around it.
  make_component("helper-1.7z", "helper", "#!/bin/sh\n");
  write_feed(feed_, "TamriskClipway-1.2.0.7z",
             {{"node_modules", "node_modules-2.7z"},
              {"ffmpeg", "ffmpeg-6.1.7z"},
              {"helper", "helper-1.7z"}},
             "https://never.invalid/");
  const std::string feed = (feed_ / "latest-mac.yml").string();
  LogCapture log;
  auto result = run_install(info(feed), app_, settings_, tools_);
  ASSERT_TRUE(result.has_value()) << result.error().text() << "\n" << log.text();
  // Entries beside the role's own folder land directly in the component folder, as README.md from
  // the ffmpeg archive does.
  EXPECT_EQ(tree(comp_), (std::vector<std::string>{
                             "README.md", "ffmpeg/bin/ffmpeg", "helper", "node_modules.asar",
                             "node_modules.asar.unpacked/native/addon.node"}));
  const auto records = nlohmann::json::parse(read_file(data_ / "componments.json"));
  EXPECT_EQ(records["node_modules"]["path"], (comp_ / "node_modules.asar").string());
  EXPECT_EQ(records["helper"]["path"], (comp_ / "helper").string());
  const std::string installed_records = read_file(data_ / "componments.json");

  // entries are top-level names packed together with a valid ffmpeg folder; refused is the quoted
  // name that the error text must contain.
  struct Case {
    const char* name;
    std::vector<std::string> entries;  // beside "ffmpeg"
    std::string refused;
  };
  const std::vector<Case> cases = {
      {"the download cache", {"installer-cache"}, "\"installer-cache\""},
      {"another component's folder", {"helper"}, "\"helper\""},
      {"another component's asar", {"node_modules.asar"}, "\"node_modules.asar\""},
      {"the installer's own files", {".kestrel-staging-x"}, "\".kestrel-staging-x\""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path work = src_ / ("sneaky-" + std::to_string(n));
    // Differs from the installed "ff", so the check below would notice if the good part of a
    // refused archive had been put in place.
    test::write_file(work / "ffmpeg/bin/ffmpeg", "ff2");
    std::vector<std::string> top{"ffmpeg"};
    for (const auto& entry : c.entries) {
      // Each extra entry is made as a folder holding one file, even where the installed thing of
      // that name is a file; the name alone has to be enough for the refusal.
      test::write_file(work / entry / "x", "overwritten");
      top.push_back(entry);
    }
    const std::string file = "ffmpeg-sneaky-" + std::to_string(n++) + ".7z";
    make_7z(feed_ / file, work, top);
    // The component under test stands between two good ones, so the run has to leave those as they
    // were too.
    write_feed(feed_, "TamriskClipway-1.2.0.7z",
               {{"node_modules", "node_modules-2.7z"}, {"ffmpeg", file}, {"helper", "helper-1.7z"}},
               "https://never.invalid/");
    auto refused = run_install(info(feed), app_, settings_, tools_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::archive);
    EXPECT_NE(refused.error().text().find(c.refused), std::string::npos) << refused.error().text();
    EXPECT_EQ(read_file(comp_ / "ffmpeg/bin/ffmpeg"), "ff");
    EXPECT_EQ(read_file(comp_ / "helper"), "#!/bin/sh\n");
    EXPECT_EQ(read_file(data_ / "componments.json"), installed_records);
    // "overwritten" is the content of each extra entry, so finding it in the cache would mean that
    // an archive had written there.
    for (const auto& cached : tree(comp_ / "installer-cache")) {
      EXPECT_NE(read_file(comp_ / "installer-cache" / cached), "overwritten") << cached;
    }
  }
}

// Broken support archives over an installed copy: every component's previous version stays (the
// good one listed before the broken one too: the run is all or nothing), the record is the one
// of the earlier run, and nothing outside the component folders changes.
TEST_F(RunInstall, BrokenSupportArchivesLeaveTheInstalledComponent) {
  make_standard_feed("https://never.invalid/any/");
  const std::string feed = (feed_ / "latest-mac.yml").string();
  ASSERT_TRUE(run_install(info(feed), app_, settings_, tools_).has_value());
  const auto old_records = nlohmann::json::parse(read_file(data_ / "componments.json"));
  const auto app_tree = tree(home_ / "Applications");
  // A newer node_modules with other content, listed before the broken ffmpeg in each feed. If the
  // run replaced components one at a time, "asar 3" would be on disk after the failure.
  make_component("node_modules-3.7z", "node_modules.asar_tmp", "asar 3");

  struct Case {
    const char* name;
    std::function<void(const fs::path& archive)> make;
  };
  const std::vector<Case> cases = {
      {"corrupt",
       [&](const fs::path& a) {
         make_component(a.filename().string(), "ffmpeg/bin/ffmpeg", test::pattern_bytes(50000));
         std::string bytes = read_file(a);
         for (std::size_t i = 40; i < bytes.size(); i += 7) {
           bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
         }
         test::write_file(a, bytes);
       }},
      {"truncated",
       [&](const fs::path& a) {
         make_component(a.filename().string(), "ffmpeg/bin/ffmpeg", test::pattern_bytes(50000));
         fs::resize_file(a, fs::file_size(a) / 2);
       }},
      {"empty",
       [&](const fs::path& a) {
         test::write_file(src_ / "empty/readme.txt", "nothing");
         make_7z(a, src_ / "empty", {"readme.txt"});
         test::run_ok({"7z", "d", a.string(), "readme.txt"}, src_);
       }},
      {"zero bytes", [&](const fs::path& a) { test::write_file(a, ""); }},
      {"only files outside the folder",
       [&](const fs::path& a) {
         // None of these entries is the ffmpeg folder. One has the name of another component's
         // file and one the name of the application archive, to show that neither reaches the
         // place its name suggests.
         const fs::path work = src_ / "outside";
         test::write_file(work / "bin/ffmpeg", "loose");
         test::write_file(work / "node_modules.asar", "hijacked");
         test::write_file(work / "TamriskClipway-1.2.0.7z", "overwritten");
         make_7z(a, work, {"bin", "node_modules.asar", "TamriskClipway-1.2.0.7z"});
       }},
      {"only the download cache",
       [&](const fs::path& a) {
         // The entries have the names of downloads that belong to this same run, so unpacking them
         // in place would replace archives the run relies on.
         const fs::path work = src_ / "cache-only";
         test::write_file(work / "installer-cache/TamriskClipway-1.2.0.7z", "overwritten");
         test::write_file(work / "installer-cache/node_modules-3.7z", "overwritten");
         make_7z(a, work, {"installer-cache"});
       }},
      {"the folder as a link",
       [&](const fs::path& a) {
         // The role's folder is a link, followed by a file below it. Seen from the component
         // folder, four steps up is HOME, so following the link while unpacking would write
         // HOME/bin/ffmpeg.
         test::make_zip_entries(a, {{"ffmpeg", "->../../../.."}, {"ffmpeg/bin/ffmpeg", "x"}});
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = "ffmpeg-broken-" + std::to_string(n++) + ".7z";
    c.make(feed_ / file);
    // Comes after the archive is made, so even the file of zero bytes has a matching size and hash
    // and fails as an archive, not as a download.
    write_feed(feed_, "TamriskClipway-1.2.0.7z",
               {{"node_modules", "node_modules-3.7z"}, {"ffmpeg", file}},
               "https://never.invalid/any/");
    LogCapture log;
    auto result = run_install(info(feed), app_, settings_, tools_);
    ASSERT_FALSE(result.has_value()) << log.text();
    EXPECT_EQ(result.error().kind, ErrorKind::archive) << result.error().text();

    EXPECT_EQ(tree(comp_ / "ffmpeg"), (std::vector<std::string>{"bin/ffmpeg"}));
    EXPECT_EQ(read_file(comp_ / "ffmpeg/bin/ffmpeg"), "ff");
    // Still the first run's content, although node_modules-3.7z was good and came first in the
    // feed.
    EXPECT_EQ(read_file(comp_ / "node_modules.asar"), "asar");
    // Only the component folders, the download cache and the record live in the component
    // folder; the cache holds the downloads as they came (never content of an archive).
    for (const auto& entry : fs::directory_iterator(comp_)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "ffmpeg" || name == "node_modules.asar" || name == "installer-cache")
          << "left behind: " << name;
    }
    for (const auto& cached : tree(comp_ / "installer-cache")) {
      EXPECT_NE(read_file(comp_ / "installer-cache" / cached), "overwritten") << cached;
    }
    // The lock file is allowed because it stays in the data folder after a run; anything else here
    // would have come out of an archive.
    for (const auto& entry : fs::directory_iterator(data_)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "com.tamrisk.clipway" || name == "componments.json" ||
                  name == ".install.lock")
          << "written beside the components: " << name;
    }
    EXPECT_EQ(tree(home_ / "Applications"), app_tree);

    // The record: the earlier run's, true to the disk.
    const std::string text = read_file(data_ / "componments.json");
    // With exceptions turned off, a broken record gives a discarded value, so the test can print
    // the text it found instead of ending in a parse error.
    const auto records = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(records.is_discarded()) << text;
    EXPECT_EQ(records, old_records);
  }
}

// A second installer of the same product fails at once while the first holds the lock.
TEST_F(RunInstall, ASecondRunIsBusyWhileTheFirstHoldsTheLock) {
  make_standard_feed("https://never.invalid/any/");
  // The lock file needs its folder, which no run has created yet in this test.
  fs::create_directories(data_);
  auto held = lock_exclusively(data_ / ".install.lock");
  ASSERT_TRUE(held.has_value()) << held.error().text();
  auto result = run_install(info((feed_ / "latest-mac.yml").string()), app_, settings_, tools_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::busy);
  EXPECT_EQ(result.error().text(), "Another installation is running");
  // The lock is tried before the first event, so a refused run does not even report Parsing.
  EXPECT_TRUE(app_.events().empty());
  EXPECT_FALSE(fs::exists(bundle_));
  { auto released = std::move(*held); }
  // The block above moved the lock into a local that was destroyed at its end; the same call now
  // succeeds, which shows that the refusal came from the lock alone.
  EXPECT_TRUE(
      run_install(info((feed_ / "latest-mac.yml").string()), app_, settings_, tools_).has_value());
}

// A process running from the installed copy stops the run before anything is touched.
TEST_F(RunInstall, ARunningApplicationIsNotReplaced) {
  make_standard_feed("https://never.invalid/any/");
  const std::string feed = (feed_ / "latest-mac.yml").string();
  ASSERT_TRUE(run_install(info(feed), app_, settings_, tools_).has_value());
  // A copy inside the bundle, so that the running process's executable path lies in the installed
  // application.
  const fs::path sleeper = bundle_ / "Contents/MacOS/sleep";
  fs::copy_file("/bin/sleep", sleeper);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child goes straight to exec. If that fails it leaves through _exit, because returning
  // would run the fixture's cleanup on the HOME that the parent still uses.
  if (pid == 0) {
    ::execl(sleeper.c_str(), "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The child's executable is the copy once exec has happened.
  for (;;) {
    std::error_code ec;
    // Until exec has happened this link names the test program itself. The error code overload
    // gives an empty path on a failed read, so the loop just tries again.
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == sleeper) {
      break;
    }
    ::sched_yield();
  }
  const auto before = tree(bundle_);
  // The result is kept and the child is stopped and reaped before anything is asserted, since a
  // failing ASSERT returns at once and would leave the sleeper running.
  auto result = run_install(info(feed), app_, settings_, tools_);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::app_running);
  EXPECT_EQ(result.error().text(), "Tamrisk Clipway is running. Please quit it and press Retry.");
  EXPECT_EQ(tree(bundle_), before);
}

// The folder chosen on the setup view receives the bundle through a staging folder of its own,
// and the older copies in the usual places go once it is in place; without a choice nothing
// changes. A chosen folder that is the default one under another name keeps the new bundle.
TEST_F(RunInstall, TheChosenFolderReceivesTheBundle) {
  make_standard_feed("https://never.invalid/any/");
  const std::string app_name = std::string(kName) + ".app";
  // An empty chosen leaves install_dir unset. gone lists old copies in places other than the
  // target, so it is empty where the new bundle takes the old one's place.
  struct Case {
    const char* name;
    std::optional<fs::path> chosen;  // relative to HOME
    std::function<void()> prepare;   // the copies already there
    std::vector<fs::path> gone;      // old copies removed, relative to HOME
    fs::path installed;              // relative to HOME
  };
  const std::vector<Case> cases = {
      {"default",
       std::nullopt,
       [&] { test::write_file(bundle_ / "Contents/old.txt", "old"); },
       {},
       "Applications/" + app_name},
      {"new folder",
       fs::path("Tools/My Apps"),
       [&] { test::write_file(bundle_ / "Contents/old.txt", "old"); },
       {"Applications/" + app_name},
       "Tools/My Apps/" + app_name},
      {"folder with an older copy",
       fs::path("Tools/My Apps"),
       [&] {
         test::write_file(bundle_ / "Contents/old.txt", "old");
         test::write_file(home_ / "Tools/My Apps" / app_name / "Contents/old.txt", "old");
       },
       {"Applications/" + app_name},
       "Tools/My Apps/" + app_name},
      {"link to the default folder",
       fs::path("Linked"),
       [&] {
         // Applications and Linked are one folder here, so the usual old-copy path and the new
         // bundle are the same thing. Removing old copies by path alone would delete what was just
         // installed.
         fs::create_directories(home_ / "Applications");
         fs::create_directory_symlink(home_ / "Applications", home_ / "Linked");
         test::write_file(bundle_ / "Contents/old.txt", "old");
       },
       {},
       "Linked/" + app_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left. remove_all on a link deletes the link and not its target,
    // so Linked goes even when Applications has already been removed.
    for (const char* dir : {"Applications", "Tools", "Linked"}) {
      fs::remove_all(home_ / dir);
    }
    c.prepare();
    AppInfo with = info((feed_ / "latest-mac.yml").string());
    if (c.chosen) {
      with.install_dir = home_ / *c.chosen;
    }
    LogCapture log;
    auto result = run_install(with, app_, settings_, tools_);
    ASSERT_TRUE(result.has_value()) << result.error().text() << "\n" << log.text();
    const fs::path installed = home_ / c.installed;
    EXPECT_EQ(read_file(installed / "Contents/Frameworks/Clip.framework/Clip"), "framework");
    EXPECT_FALSE(fs::exists(installed / "Contents/old.txt"));
    for (const auto& old : c.gone) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / old))) << old;
    }
    // The path as it was chosen, with the link unresolved: the staging folder is created in the
    // very folder that receives the bundle, and the log has to show it under that name.
    const fs::path folder = installed.parent_path();
    EXPECT_TRUE(log.contains("\", \"-o" + folder.string() + "/.kestrel-staging-")) << log.text();
    EXPECT_TRUE(log.contains("try remove exist app /Applications/" + app_name));
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_EQ(entry.path().filename().string(), app_name) << "left behind: " << entry.path();
    }
  }
}

TEST(RunInstallPieces, OldCopyCandidatesNameEachPlaceOnce) {
  TempDir home{"kestrel-home"};
  test::ScopedEnv home_env{"HOME", home.path().string()};
  const std::string name(kName);
  // The expected order is the system-wide place, the one in HOME and then the chosen folder, if it
  // adds a new place.
  const std::string usual = (home / "Applications" / (name + ".app")).string();
  const std::string system = "/Applications/" + name + ".app";
  struct Case {
    std::optional<fs::path> chosen;
    std::vector<std::string> expected;
  };
  // Choosing HOME/Apps gives a third path. HOME/Applications, with or without a slash at the end,
  // joins to the same bundle path as the usual place, so it is not listed twice.
  const Case cases[] = {
      {std::nullopt, {system, usual}},
      {home / "Apps", {system, usual, (home / "Apps" / (name + ".app")).string()}},
      {home / "Applications", {system, usual}},
      {home / "Applications/", {system, usual}},
      {fs::path("/Applications"), {system, usual}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(old_app_candidates(name, c.chosen), c.expected) << c.chosen.value_or("(none)");
  }
}

// A chosen folder that takes no new entry fails with kind permission before anything is
// touched: the archive, the older copy and the folder stay as they were. The steps after the
// downloads get the application archive as its download hands it over.
class UnwritableChosenFolder : public RunInstall {
 protected:
  // The base class creates feed_ and src_, so its SetUp has to run before the archive is made. The
  // read-only folder is still writable here; the test that needs it changes that itself.
  void SetUp() override {
    RunInstall::SetUp();
    make_app_archive();
    test::write_file(bundle_ / "Contents/old.txt", "old");
    before_ = tree(home_ / "Applications");
    test::write_file(home_ / "plain-file", "x");
    fs::create_directories(read_only_);
  }
  // The failure's kind, or "ok".
  std::string install_into(const fs::path& chosen) {
    // A single hand-made download with the role installer that points at the archive in the feed
    // folder, so neither a feed nor a server takes part.
    std::vector<FeedDownload> downloads;
    downloads.push_back({LocalComponent{"installer", "1.2.0", "", archive_.string(), 0},
                         std::nullopt, std::nullopt});
    // The step is called without the earlier part of a run, so the cache folder it is given is
    // made here.
    fs::create_directories(comp_ / "installer-cache");
    auto result =
        install_downloaded(tools_, std::move(downloads), {data_, comp_, comp_ / "installer-cache"},
                           std::string(kName), app_, chosen);
    // Returned as text so that a child process can send the same value through a pipe.
    return result ? std::string("ok") : std::string(to_string(result.error().kind));
  }
  // The archive has to survive so that the user can choose another folder and try again, and the
  // missing record shows that the component step had not written anything either.
  void expect_untouched() {
    EXPECT_EQ(tree(home_ / "Applications"), before_);
    EXPECT_EQ(read_file(bundle_ / "Contents/old.txt"), "old");
    EXPECT_TRUE(fs::exists(archive_));
    EXPECT_EQ(read_file(home_ / "plain-file"), "x");
    EXPECT_FALSE(fs::exists(data_ / "componments.json"));
  }
  fs::path archive_ = feed_ / "TamriskClipway-1.2.0.7z";
  fs::path read_only_ = home_ / "ReadOnly";
  std::vector<std::string> before_;
};

TEST_F(UnwritableChosenFolder, UnderAPlainFile) {
  // The parent of the chosen folder is a regular file, so the folder cannot be created, not even
  // by root. The kind must be permission all the same.
  EXPECT_EQ(install_into(home_ / "plain-file/Apps"), "permission");
  expect_untouched();
}

// Root ignores permission bits: the folder is then made read-only by a read-only bind mount in a
// private mount namespace of a child process, which runs the step and reports the kind.
TEST_F(UnwritableChosenFolder, ReadOnly) {
  if (::geteuid() != 0) {
    // Read and execute without write: the folder can be opened and listed but takes no new entry.
    fs::permissions(read_only_, fs::perms::owner_read | fs::perms::owner_exec);
    const std::string kind = install_into(read_only_);
    // Restored before the checks, so the temporary HOME can be cleaned up whatever they find.
    fs::permissions(read_only_, fs::perms::owner_all);
    EXPECT_EQ(kind, "permission");
  } else {
    // Memory is no longer shared after the fork, so the child's result comes back through this
    // pipe.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      const char* dir = read_only_.c_str();
      // The order matters. The new namespace comes first, then all mounts are made private so that
      // nothing spreads to the host. The folder is bound onto itself to become a mount of its own,
      // and a second call makes that mount read-only, because the first bind ignores the flag. If
      // a step fails, the child exits with 77.
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(dir, dir, nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, dir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        ::_exit(77);
      }
      // Only the mounts are private to the child. It works on the same files as the parent, so
      // expect_untouched in the parent still sees anything this call might have changed.
      const std::string kind = install_into(read_only_);
      (void)!::write(fds[1], kind.data(), kind.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string kind;
    char buffer[64];
    // Reads until the child's end of the pipe is closed; the parent closed its own write end
    // above, or the loop would wait forever. The bytes have no terminator, so exactly n of them
    // are appended.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
      kind.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 77 means that the mounts could not be set up, as in a container without the needed rights,
    // so the test is skipped and not failed. WEXITSTATUS has a meaning only after a normal exit,
    // hence the first condition.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
      GTEST_SKIP() << "no mount namespace for a read-only folder here";
    }
    EXPECT_EQ(kind, "permission");
  }
  expect_untouched();
  // Not even a staging folder may have been created while trying.
  EXPECT_TRUE(fs::is_empty(read_only_));
}

TEST(RunInstallPieces, OnlineMeansBeginsWithLowercaseHttp) {
  // Only the first four characters count, in lower case: "httpfoo" is online although it is no
  // address, while "htt" and the empty string are too short to match.
  for (const auto& [url, online] : std::vector<std::pair<std::string, bool>>{
           {"http", true},
           {"https://h/latest-mac.yml", true},
           {"httpfoo", true},
           {"htt", false},
           {"", false},
           {"HTTP://h/x", false},
           {"/Volumes/feed/latest-mac.yml", false},
       }) {
    EXPECT_EQ(is_online_address(url), online) << url;
  }
}

TEST(RunInstallPieces, ProgressKeepsTheLatestCountPerKeyAndCapsAtTheTotal) {
  struct Case {
    std::uint64_t total;
    std::vector<std::pair<std::string, std::uint64_t>> messages;
    std::vector<std::string> progress;
  };
  // With a total of 256, a=64 gives 25.0, b=32 makes 96 or 37.5, and a=128 makes 160 or 62.5. Then
  // a=0 takes its share back, leaving 32 or 12.5, and b=999 is capped at 100.0. A total of 0 gives
  // null instead of a division by zero. The last digits of 33.33333333333333 come from dividing
  // before multiplying by 100.
  const std::vector<Case> cases = {
      {256,
       {{"a", 64}, {"b", 32}, {"a", 128}, {"a", 0}, {"b", 999}},
       {"25.0", "37.5", "62.5", "12.5", "100.0"}},
      {0, {{"a", 0}}, {"null"}},
      {3, {{"a", 1}}, {"33.33333333333333"}},
  };
  for (const auto& c : cases) {
    RecordingApp app;
    // There is room for 100 messages, so the sends do not wait for the receiver, which starts only
    // afterwards on this same thread. The sender is destroyed before that, which closes the
    // channel and lets collect_progress return.
    auto [sender, receiver] = make_channel<std::pair<std::string, std::uint64_t>>(100);
    for (const auto& m : c.messages) {
      sender.send(m);
    }
    { auto gone = std::move(sender); }
    // With an interval of zero no message is held back, so the test can expect exactly one event
    // for each.
    collect_progress(std::move(receiver), app, c.total, std::chrono::milliseconds(0));
    auto events = app.events();
    ASSERT_EQ(events.size(), c.progress.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].second, R"({"state":"Downloading","role":null,"progress":)" +
                                      c.progress[i] + R"(,"total_bytes":)" +
                                      std::to_string(c.total) + "}");
    }
  }
}

TEST(RunInstallPieces, OldCopiesAreRemovedWithoutPromptWhenPossible) {
  FakePrivileged fake;
  TempDir dir;
  const fs::path old_copy = dir / "Applications/Tamrisk Clipway.app";
  test::write_file(old_copy / "Contents/Info.plist", "x");
  // A link inside the old copy, so that removal is also tried on a bundle that is not made of
  // plain files and folders alone.
  fs::create_directory_symlink("Contents", old_copy / "link");
  // The first path does not exist; it has to be passed over without stopping the removal of the
  // second.
  const std::vector<std::string> candidates{(dir / "missing.app").string(), old_copy.string()};
  remove_existing_apps(fake, candidates);
  EXPECT_FALSE(fs::exists(old_copy));
  EXPECT_TRUE(fake.calls.empty());

  // Extra rights are tied to paths that begin with /Applications/. The same folder name further
  // along a path in a home folder does not count, and "/Applic" checks a path shorter than that
  // prefix.
  EXPECT_TRUE(needs_admin_removal("/Applications/Tamrisk Clipway.app"));
  EXPECT_FALSE(needs_admin_removal("/home/u/Applications/Tamrisk Clipway.app"));
  EXPECT_FALSE(needs_admin_removal("/Applic"));
}

}  // namespace
}  // namespace kestrel
