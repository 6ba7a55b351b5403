// `kestrel-feed product`: every product folder passes the product schema and its rules, and each
// bad product file is refused with a line naming the file, the field and the rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/feed_tool.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::run_feed_tool;
using test::TempDir;

// The tests read the product folders of the source tree itself, so an edit to a shipped
// product.json can turn them red without any change to the tool.
const fs::path kProducts = fs::path(KESTREL_SOURCE_DIR) / "product";

// Splits at each newline and drops it. "a\nb\n" gives "a" and "b" with no empty entry after the
// last newline, a blank line in the middle is kept as "", and empty text gives no lines at all.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A last line without a newline makes find return npos. Clamping that to the text size ends
    // the loop, whereas npos + 1 would wrap to 0 and start over for ever.
    const auto end = std::min(text.find('\n', pos), text.size());
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

TEST(KestrelFeedProduct, EveryProductFolderPasses) {
  std::size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(kProducts)) {
    // Folders without a product.json are skipped and do not count towards the minimum at the end.
    if (!fs::exists(entry.path() / "product.json"))
      continue;
    ++folders;
    SCOPED_TRACE(entry.path().string());
    const auto r = run_feed_tool({"product", entry.path().string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // No warning either: a shipped folder carries no field that is on its way out.
    EXPECT_EQ(r.out, "");
  }
  // Without this floor a directory holding no product folders would pass, since the loop would
  // then have checked nothing.
  EXPECT_GE(folders, 2u) << "the product and the template";
}

// One change to a product file that passes, with the finding it must cause. Cases that expect no
// error leave field and rule empty, because check_spoilt reads only spoil.
struct BadCase {
  std::string name;
  // Runs on the parsed document before it is written back, so a case may edit the JSON, the files
  // around it, or both.
  std::function<void(json&, const fs::path&)> spoil;  // the document, and the copied folder
  std::string field;                                  // named on the error line
  std::string rule;                                   // a part of the rule's words
};

// Each case breaks one thing in the shipped document. The expected rule is only a fragment of the
// message, so the rest of the wording can change without touching this table.
std::vector<BadCase> bad_cases() {
  // The json& return type matters: a deduced return type would hand back a copy of the slide, and
  // the edits made through it would never reach the document.
  auto slide = [](json& d) -> json& { return d["appResource"]["glissa"][0]; };
  return {
      {"a version that is a number", [](json& d, auto&) { d["identity"]["version"] = 12; },
       "identity.version", "must be a string (found an integer)"},
      {"a version with words", [](json& d, auto&) { d["identity"]["version"] = "new"; },
       "identity.version", "a version such as 1.2.3"},
      {"no appId", [](json& d, auto&) { d["appInfo"].erase("appId"); }, "appInfo.appId",
       "is required but missing"},
      {"a theme with no stylesheet", [](json& d, auto&) { d["appResource"]["theme"] = "purple"; },
       "appResource.theme", "must be one of \"blue\", \"green\", \"orange\", \"cyan\""},
      {"a misspelt field", [&](json& d, auto&) { slide(d)["textColour"] = "#fff"; },
       "appResource.glissa[0].textColour", "is not a field of the product file"},
      {"a caption box off the slide", [&](json& d, auto&) { slide(d)["pos"]["left"] = -3; },
       "appResource.glissa[0].pos.left", "must be at least 0"},
      {"a colour that is not one", [&](json& d, auto&) { slide(d)["textColor"] = "green"; },
       "appResource.glissa[0].textColor", "a colour such as"},
      {"a host with a path", [](json& d, auto&) { d["hosts"]["bugReport"] = "https://x/y"; },
       "hosts.bugReport", "without a scheme or path"},
      {"a feed address that is not one",
       [](json& d, auto&) { d["appInfo"]["mac"]["feedURL"] = "dl.example.com/latest-mac.yml"; },
       "appInfo.mac.feedURL", "absolute http:// or https://"},
      {"a channel with capitals", [](json& d, auto&) { d["channel"] = "Beta"; }, "channel",
       "lowercase letters"},
      {"a signing key that is not one", [](json& d, auto&) { d["feedSigningKeys"] = {"AAAA"}; },
       "feedSigningKeys[0]", "32-byte Ed25519"},
      {"a retyped product name that differs",
       [](json& d, auto&) { d["identity"]["productName"] = "Acme Setup"; }, "identity.productName",
       "must be appInfo.name + \" Installer\""},
      {"a retyped bundle identifier that differs",
       [](json& d, auto&) { d["identity"]["bundleIdentifier"] = "com.acme.setup"; },
       "identity.bundleIdentifier", "must be appInfo.appId + \".installer\""},
      {"a slide picture that is not there and that the page cannot draw",
       [&](json& d, auto&) { slide(d)["image"] = "missing.jpg"; }, "appResource.glissa[0].image",
       "names missing.jpg, which is not in"},
      {"no icon and no logo to make it from",
       [](json&, const fs::path& dir) { fs::remove(dir / "logo.png"); }, "identity.icon",
       "no logo.png to make it from"},
      {"no English texts", [](json& d, auto&) { d["appResource"]["locale"].erase("en"); },
       "appResource.locale.en", "is required but missing"},
      {"a seed bundle that steps out",
       [](json& d, auto&) { d["seedBundles"] = {"/Applications/../etc/X.app"}; }, "seedBundles[0]",
       "must be a bundle"},
      {"a seed bundle relative to nothing known",
       [](json& d, auto&) {
         // The first path is acceptable and only the second is wrong, so the expected field
         // seedBundles[1] shows that the tool reports the index of the entry at fault.
         d["seedBundles"] = {"/Applications/A.app", "Apps/X.app"};
       },
       "seedBundles[1]", "must be a bundle"},
      {"a seed bundle that is not a bundle",
       [](json& d, auto&) { d["seedBundles"] = {"{home}/Applications/X"}; }, "seedBundles[0]",
       "must be a bundle"},
      {"a seed bundle with a quote", [](json& d, auto&) { d["seedBundles"] = {"/A/\"X.app"}; },
       "seedBundles[0]", "must be a bundle"},
  };
}

// A copy of the shipped product folder, spoilt by `c`, checked by the tool.
test::ProgramRun check_spoilt(const BadCase& c, const TempDir& dir) {
  const fs::path folder = dir / "acme";
  // The case works on a copy so that the source tree stays untouched. Without the recursive option
  // only the files directly in the folder would come along, and page/glissa would be left behind.
  fs::copy(kProducts / "tamrisk-clipway", folder, fs::copy_options::recursive);
  json document = json::parse(test::read_file(folder / "product.json"));
  c.spoil(document, folder);
  // The file is rewritten from the parsed document, so its layout and key order may differ from
  // the shipped one even where the case changed nothing.
  test::write_file(folder / "product.json", document.dump(2));
  return run_feed_tool({"product", folder.string()});
}

// A change the checker must take without a word: it passes and prints nothing.
void expect_no_finding(const BadCase& c) {
  SCOPED_TRACE(c.name);
  TempDir dir("kestrel-product");
  const auto r = check_spoilt(c, dir);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // The exit code alone is not enough here, because a warning also leaves it at 0. Only empty
  // output rules out both errors and warnings.
  EXPECT_EQ(r.out, "");
}

TEST(KestrelFeedProduct, EachBadFileIsRefusedNamingItsField) {
  for (const auto& c : bad_cases()) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps one case's damage out of the next, and fs::copy would fail
    // on files that are already there.
    TempDir dir("kestrel-product");
    const auto r = check_spoilt(c, dir);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    // The ": " after the field makes the match exact: a line about appResource.glissa[0].pos.left
    // does not satisfy a case that expects appResource.glissa[0].pos.
    const std::string prefix = (dir / "acme/product.json").string() + ": " + c.field + ": ";
    bool named = false;
    // One matching line is enough. Other lines are allowed, since a single change may break more
    // than one rule.
    for (const auto& line : lines_of(r.out))
      named = named || (line.starts_with(prefix) && line.find(c.rule) != std::string::npos);
    EXPECT_TRUE(named) << "expected a line starting " << prefix << " with " << c.rule << "\n"
                       << r.out;
  }
}

// Counterpart of the two "retyped ... that differs" cases: the same fields, now holding exactly
// the values the rules derive, bring warnings instead of errors.
TEST(KestrelFeedProduct, RetypedDerivedNamesAreStillReadWithAWarning) {
  TempDir dir("kestrel-product");
  const BadCase retyped{"retyped and equal",
                        [](json& d, auto&) {
                          d["identity"]["productName"] = "Tamrisk Clipway Installer";
                          d["identity"]["bundleIdentifier"] = "com.tamrisk.clipway.installer";
                        },
                        "", ""};
  const auto r = check_spoilt(retyped, dir);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const auto lines = lines_of(r.out);
  // One warning is expected for each of the two retyped fields. The assertion stops the test here
  // on a wrong count, before the lines are looked at.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  for (const auto& line : lines)
    EXPECT_TRUE(line.find(": warning: identity.") != std::string::npos) << line;
}

// The welcome and slide pictures are drawn from the theme when the page is built: a theme
// change and .png slides the folder does not hold are nothing to warn about.
TEST(KestrelFeedProduct, AThemeChangeAndDrawnSlidesAreNoFinding) {
  expect_no_finding({"orange",
                     [](json& d, const fs::path& folder) {
                       d["appResource"]["theme"] = "orange";
                       // The name ends in .png, unlike missing.jpg in bad_cases, which is refused
                       // because the folder does not hold it.
                       d["appResource"]["glissa"][0]["image"] = "drawn-by-the-page.png";
                       fs::remove_all(folder / "page" / "glissa");
                     },
                     "", ""});
}

TEST(KestrelFeedProduct, TheSeedBundlePathsAMakerMayWritePass) {
  expect_no_finding({"seed bundles",
                     [](json& d, auto&) {
                       // Four accepted forms: an absolute path, a {home} path with a non-ASCII
                       // letter, a bare bundle name, and a name that begins with two dots. The
                       // last one shows that only a whole ".." step is refused, as in
                       // "/Applications/../etc/X.app", and not every name starting that way.
                       d["seedBundles"] = {"/Applications/Tamrisk Other.app",
                                           "{home}/Applications/Tamrisk Ünder.app",
                                           "Tamrisk Third.app", "/opt/maker/..app"};
                     },
                     "", ""});
}

TEST(KestrelFeedProduct, AFileThatIsNotJsonIsOneLine) {
  TempDir dir("kestrel-product");
  // The document breaks off after its first key. The tool is given the path of the file here,
  // while the other tests give it the folder.
  const auto file = dir.write("p/product.json", "{\"identity\": ");
  const auto r = run_feed_tool({"product", file.string()});
  EXPECT_EQ(r.exit_code, 1);
  // Comparing the whole output shows that no field errors follow once the text cannot be parsed.
  EXPECT_EQ(r.out, file.string() + ": is not valid JSON\n");
}

}  // namespace
}  // namespace kestrel
