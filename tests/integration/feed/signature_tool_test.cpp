// kestrel-feed keygen, sign, verify and make --sign, run as the release engineers run them, with
// keys made by the keygen verb and the openssl command line as an independent signer.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>

#include <nlohmann/json.hpp>

#include "feed/signature.h"
#include "integration/install/archive_fixtures.h"
#include "support/feed_tool.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::run_feed_tool;
using test::TempDir;
using test::write_file;

// Runs the feed tool's signing verbs end to end: it generates keys, signs feeds, and checks the
// results with the tool's own verify verb, the library and the openssl command. The fixture makes
// two key pairs for each test, and files pass from one verb to the next through its temporary
// folder. Verification is table-driven: content_cases and expiry_cases build rows around one feed
// text, and VerifyTable writes each row to disk and runs verify on it. The refusal checks in the
// keygen, sign and make tests also compare files with a copy read beforehand, so a refused command
// must leave them unchanged.
struct GeneratedKey {
  fs::path pem;
  std::string public_key;
  std::string id;
};

GeneratedKey keygen(const fs::path& dir) {
  auto r = run_feed_tool({"keygen", dir.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::smatch m;
  // regex_match must cover the whole output, so one extra or missing line fails it. 43 Base64
  // characters and one "=" are 11 groups of four, 33 bytes less one of padding, which gives the 32
  // bytes of an Ed25519 public key.
  static const std::regex kOut(
      "private key: (.*)\npublic key: ([A-Za-z0-9+/]{43}=)\nkey id:     ([0-9a-f]{16})\n");
  EXPECT_TRUE(std::regex_match(r.out, m, kOut)) << r.out;
  // The expectation above records a failure but does not return, so a failed match leaves here
  // with empty strings.
  if (m.empty())
    return {};
  // The match holds iterators into r.out, so the pieces are copied out before r goes away.
  return {m[1].str(), m[2].str(), m[3].str()};
}

// EVP_DecodeBlock writes three bytes for every four characters and turns padding into zero bytes,
// so the tail is cut by hand. An 88-character signature gives 66 bytes, and its "==" takes off
// two, leaving 64. The text must be padded to a multiple of four and hold no line breaks.
std::string decode(const std::string& text) {
  std::string raw(text.size() / 4 * 3, '\0');
  EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                  reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(text.size()));
  return raw.substr(0, raw.size() - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
}

// Each started group of three bytes becomes four characters: 64 bytes give (64 + 2) / 3 = 22
// groups, so 88 characters. EVP_EncodeBlock also writes a closing NUL, which falls on the string's
// own terminator and not past its storage.
std::string encode(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  return out;
}

const std::string kFeed =
    "version: \"1.2.0\"\nfiles:\n  - url: \"App.app.7z\"\n    sha512: \"x\"\n    size: 3\n"
    "componments: []\n";

class SignatureTool : public ::testing::Test {
 protected:
  // Must stay the first member: members are initialized in order of declaration, and both keygen
  // calls below build their paths from it.
  TempDir dir{"kestrel-feed-sig"};
  GeneratedKey a = keygen(dir / "keys-a");
  GeneratedKey b = keygen(dir / "keys-b");
};

TEST_F(SignatureTool, KeygenWritesAPrivateKeyFileAndPrintsThePublicKey) {
  EXPECT_EQ(a.pem, dir / "keys-a" / "feed-signing-key.pem");
  struct stat st {};
  ASSERT_EQ(::stat(a.pem.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone here, and 0700 for the folder below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "keys-a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The printed id is the one the library derives from the printed key.
  auto parsed = parse_feed_key(a.public_key);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->id, a.id);
  EXPECT_NE(a.id, b.id);
  // The private key never reaches the terminal.
  auto again = run_feed_tool({"keygen", (dir / "keys-c").string()});
  EXPECT_EQ(again.out.find("PRIVATE"), std::string::npos);
  EXPECT_EQ(again.err, "");

  // Kept so that the refusals below can be shown to leave the first key byte for byte as it was.
  const std::string before = read_file(a.pem);
  write_file(dir / "victim", "keep");
  fs::create_directories(dir / "planted");
  fs::create_symlink(dir / "victim", dir / "planted" / "feed-signing-key.pem");
  // A check that followed this link would find nothing at its target and go on to create
  // nowhere.pem. The expected "File exists" means that the link itself counts as an existing file.
  fs::create_directories(dir / "dangling");
  fs::create_symlink(dir / "nowhere.pem", dir / "dangling" / "feed-signing-key.pem");
  struct Case {
    std::vector<std::string> args;
    // Looked for anywhere in standard error, so a row gives only the part of the message that
    // tells its case apart.
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {{"keygen", (dir / "keys-a").string()}, "File exists"},
           {{"keygen", (dir / "planted").string()}, "File exists"},
           {{"keygen", (dir / "dangling").string()}, "File exists"},
           {{"keygen", (dir / "victim").string()}, "is not a folder"},
           {{"keygen"}, "needs a folder"},
           {{"keygen", "x", "y"}, "one folder"},
       }) {
    SCOPED_TRACE(c.args.back());
    auto r = run_feed_tool(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Every refusal has run by now: neither the existing key nor the file behind the link was
  // written to, and the dangling link's target was not created.
  EXPECT_EQ(read_file(a.pem), before);
  EXPECT_EQ(read_file(dir / "victim"), "keep");
  EXPECT_FALSE(fs::exists(dir / "nowhere.pem"));
}

TEST_F(SignatureTool, SignWritesWhatOpensslSignsForTheSameMessage) {
  const fs::path feed = dir.write("feed/latest-mac.yml", kFeed);
  // Signing must replace an older signature file. If this text were left in place, the JSON parse
  // below would fail.
  write_file(dir / "feed/latest-mac.yml.sig", "stale");
  auto r = run_feed_tool({"sign", feed.string(), "--key", a.pem.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // ordered_json keeps the members in file order, which the check of the key list below depends
  // on. The plain json type would sort them and put "expires" first.
  auto sig = nlohmann::ordered_json::parse(read_file(feed.string() + ".sig"));
  const std::string expires = sig["expires"];
  EXPECT_EQ(r.out, feed.string() + ".sig: key " + a.id + ", expires " + expires + "\n");
  EXPECT_EQ(sig["keyId"], a.id);
  std::vector<std::string> keys;
  for (auto& [k, v] : sig.items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"keyId", "expires", "signature"}));
  // Ninety days from now, give or take the day boundary.
  const auto days = std::chrono::floor<std::chrono::days>(parse_expiry(expires).value() -
                                                          std::chrono::system_clock::now());
  EXPECT_TRUE(days.count() == 89 || days.count() == 90) << expires;
  // Only the signature file is left beside the feed: the temporary file was renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "feed"), fs::directory_iterator()), 2);

  // Ed25519 signatures are deterministic: OpenSSL's own signer must produce the same bytes for
  // the message as documented, so another tool can produce and check these files.
  write_file(dir / "message", "kestrel-feed-signature-v1\n" + expires + "\n" + kFeed);
  // -rawin hands openssl the message itself and not a digest of it, which is what plain Ed25519
  // signs.
  auto cli = test::run_without_proxies({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey",
                                        a.pem.string(), "-in", (dir / "message").string(), "-out",
                                        (dir / "cli.sig").string()});
  ASSERT_EQ(cli.exit_code, 0) << cli.err;
  EXPECT_EQ(encode(read_file(dir / "cli.sig")), sig["signature"]);

  // Rows cover missing arguments, day counts on both sides of the accepted range (0 and 3651), a
  // number with trailing text, a key file that is not PEM, and a feed that does not exist.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"sign", feed.string()},
           {"sign", feed.string(), "--key"},
           {"sign", "--key", a.pem.string()},
           {"sign", feed.string(), "--key", a.pem.string(), "--expires-days", "0"},
           {"sign", feed.string(), "--key", a.pem.string(), "--expires-days", "3651"},
           {"sign", feed.string(), "--key", a.pem.string(), "--expires-days", "7x"},
           {"sign", feed.string(), "--key", feed.string()},
           {"sign", (dir / "absent.yml").string(), "--key", a.pem.string()},
       }) {
    SCOPED_TRACE(args.back());
    // Read again for every row, so a row that changed the signature file is the one reported.
    const std::string before = read_file(feed.string() + ".sig");
    auto bad = run_feed_tool(args);
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("kestrel-feed: "), std::string::npos);
    EXPECT_EQ(read_file(feed.string() + ".sig"), before);
  }
}

struct VerifyCase {
  std::string name;
  std::string feed;
  // With no value, no .sig file is written, which is how the missing signature case is made.
  std::optional<std::string> sig;
  // Each entry is passed as its own --key; an empty list passes none.
  std::vector<std::string> keys;
  int exit_code;
  // A valid case must start with this text, while a failing case may have it anywhere in the
  // message.
  std::string output;  // on standard output when valid, else on standard error
};

// What the signature covers and who made it: the feed's bytes, the signature's bytes, the keys.
std::vector<VerifyCase> content_cases(const GeneratedKey& a, const GeneratedKey& b,
                                      const std::string& by_a, const std::string& by_b) {
  auto flipped = nlohmann::ordered_json::parse(by_a);
  std::string raw = decode(flipped["signature"]);
  // Flips a single bit and keeps the length at 64 bytes, so the file is still well formed and only
  // the signature check can refuse it.
  raw[5] ^= 0x20;
  flipped["signature"] = encode(raw);
  // The altered copy has the same length and is still readable YAML, so nothing but the signature
  // tells it from the feed that was signed.
  std::string changed = kFeed;
  changed[10] = '3';  // version "1.3.0"
  // The first row stops at "expires " because that date depends on the day of the run. Converted
  // line ends mean the same to a YAML reader but are other bytes, so they must fail. For the
  // length rows, "AA==" decodes to one byte and not 64, and "AAAA" to three and not 32.
  return {
      {"valid", kFeed, by_a, {a.public_key}, 0, "valid: key " + a.id + ", expires "},
      {"rotation: second of two keys",
       kFeed,
       by_b,
       {a.public_key, b.public_key},
       0,
       "valid: key " + b.id},
      {"one byte of the feed changed",
       changed,
       by_a,
       {a.public_key},
       1,
       "kestrel-feed: signature invalid (key " + a.id + ")"},
      {"line ends converted",
       std::regex_replace(kFeed, std::regex("\n"), "\r\n"),
       by_a,
       {a.public_key},
       1,
       "signature invalid"},
      {"one byte of the signature changed",
       kFeed,
       flipped.dump(),
       {a.public_key},
       1,
       "signature invalid (key " + a.id + ")"},
      {"unknown key",
       kFeed,
       by_a,
       {b.public_key},
       1,
       "kestrel-feed: signed by unknown key " + a.id},
      {"missing", kFeed, std::nullopt, {a.public_key}, 1, "kestrel-feed: signature missing (no "},
      {"malformed",
       kFeed,
       "{}",
       {a.public_key},
       1,
       "kestrel-feed: malformed signature file: no \"keyId\""},
      {"wrong length",
       kFeed,
       by_a.substr(0, by_a.find("\"signature\"")) + "\"signature\":\"AA==\"}",
       {a.public_key},
       1,
       "malformed signature file: signature is not Base64 of 64 bytes"},
      {"a key that is not one", kFeed, by_a, {"AAAA"}, 1, "not 32 bytes"},
      {"no keys given, none built in", kFeed, by_a, {}, 1, "no keys to verify with"},
  };
}

// When it expires, signed by the library for dates the sign verb cannot give.
std::vector<VerifyCase> expiry_cases(const GeneratedKey& a, const SigningKey& signer) {
  // The signature itself is good and the key is known, so the date is the only reason left to
  // refuse it.
  const std::string expired =
      sign_feed(kFeed, signer, parse_expiry("2020-01-01T00:00:00Z").value()).value();
  // Beyond what a clock's nanoseconds hold (April 2262): read and printed as signed.
  auto until = [&](const char* when) {
    return sign_feed(kFeed, signer, parse_expiry(when).value()).value();
  };
  // A signed 64-bit count of nanoseconds wraps about every 584.5 years. With such a count,
  // 2262-04-12 would land in 1677 and look expired, while 2614 would turn into about 2029, still a
  // future date. The valid rows therefore expect the full date in the output and not just exit
  // code 0.
  return {
      {"expired",
       kFeed,
       expired,
       {a.public_key},
       1,
       "kestrel-feed: signature expired on 2020-01-01T00:00:00Z"},
      {"expires on the last second of 9999",
       kFeed,
       until("9999-12-31T23:59:59Z"),
       {a.public_key},
       0,
       "valid: key " + a.id + ", expires 9999-12-31T23:59:59Z\n"},
      {"expires in 2614",
       kFeed,
       until("2614-03-01T12:00:00Z"),
       {a.public_key},
       0,
       "valid: key " + a.id + ", expires 2614-03-01T12:00:00Z\n"},
      {"expires just past 2262-04-11",
       kFeed,
       until("2262-04-12T00:00:00Z"),
       {a.public_key},
       0,
       "valid: key " + a.id + ", expires 2262-04-12T00:00:00Z\n"},
      {"a date that does not exist",
       kFeed,
       [&] {
         // The date is changed after signing, so the signature no longer covers it either.
         // Expecting "malformed" and not "invalid" fixes the order: the date is read before the
         // signature is judged.
         auto doc = nlohmann::ordered_json::parse(until("2614-03-01T12:00:00Z"));
         doc["expires"] = "2614-02-30T12:00:00Z";
         return doc.dump();
       }(),
       {a.public_key},
       1,
       "kestrel-feed: malformed signature file: expires is not a UTC time"},
  };
}

TEST_F(SignatureTool, VerifyTable) {
  const fs::path feed = dir.write("ref/latest-mac.yml", kFeed);
  ASSERT_EQ(run_feed_tool({"sign", feed.string(), "--key", a.pem.string()}).exit_code, 0);
  // Must be read before the next command, which signs the same feed with the other key and writes
  // to the same .sig path.
  const std::string by_a = read_file(feed.string() + ".sig");
  // One day is the smallest value the sign verb takes; the test above has 0 refused.
  ASSERT_EQ(run_feed_tool({"sign", feed.string(), "--key", b.pem.string(), "--expires-days", "1"})
                .exit_code,
            0);
  const std::string by_b = read_file(feed.string() + ".sig");
  auto signer = SigningKey::load_pem(a.pem);
  ASSERT_TRUE(signer.has_value());

  auto cases = content_cases(a, b, by_a, by_b);
  for (auto& c : expiry_cases(a, *signer))
    cases.push_back(std::move(c));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own folder, so the row without a signature cannot pick up the .sig of an
    // earlier one.
    const fs::path path = dir.write("case" + std::to_string(n++) + "/latest-mac.yml", c.feed);
    if (c.sig)
      write_file(path.string() + ".sig", *c.sig);
    std::vector<std::string> args{"verify", path.string()};
    for (const auto& k : c.keys) {
      args.push_back("--key");
      args.push_back(k);
    }
    auto r = run_feed_tool(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.exit_code == 0) {
      EXPECT_TRUE(r.out.starts_with(c.output)) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(c.output), std::string::npos) << r.err;
    }
  }
}

TEST_F(SignatureTool, MakeSignsWhatItWrites) {
  const fs::path folder = dir / "release";
  // make refuses archives the installer would refuse: these are real ones.
  write_file(dir / "src/app/Tamrisk Clipway.app/Contents/Info.plist", "<plist/>");
  write_file(dir / "src/helper/helper/bin", "helper");
  fs::create_directories(folder);
  test::make_7z(folder / "Clipway-1.2.0.app.7z", dir / "src/app", {"Tamrisk Clipway.app"});
  test::make_7z(folder / "helper-2.0.7z", dir / "src/helper", {"helper"});
  auto r = run_feed_tool({"make", folder.string(), "--version", "1.2.0", "--sign", b.pem.string(),
                          "--expires-days", "30"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path feed = folder / "latest-mac.yml";
  // make prints the path of each file it wrote, the feed first and then its signature.
  EXPECT_EQ(r.out, feed.string() + "\n" + feed.string() + ".sig\n");
  auto v = run_feed_tool({"verify", feed.string(), "--key", b.public_key});
  EXPECT_EQ(v.exit_code, 0) << v.err;
  EXPECT_TRUE(v.out.starts_with("valid: key " + b.id)) << v.out;

  // A key that cannot sign stops make before it replaces the feed.
  const std::string before = read_file(feed);
  // The new content gives the helper archive another checksum, so a rewritten feed would differ
  // from the old one. Without this change the comparison below would pass even if make had
  // replaced the feed.
  write_file(dir / "src/helper/helper/bin", "helper, changed");
  // "7z a" updates an archive that already exists, so the old one is removed to get a fresh one.
  fs::remove(folder / "helper-2.0.7z");
  test::make_7z(folder / "helper-2.0.7z", dir / "src/helper", {"helper"});
  auto bad = run_feed_tool(
      {"make", folder.string(), "--version", "1.2.0", "--sign", (dir / "absent.pem").string()});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(read_file(feed), before);
  // Without a signature there is nothing to expire, so the option is refused and not ignored.
  auto orphan =
      run_feed_tool({"make", folder.string(), "--version", "1.2.0", "--expires-days", "5"});
  EXPECT_EQ(orphan.exit_code, 1);
  EXPECT_NE(orphan.err.find("--expires-days goes with --sign"), std::string::npos);
}

TEST(SignatureToolHelp, DescribesTheVerbs) {
  auto r = run_feed_tool({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  // Only fragments of the usage text are compared, so the wording around them can change freely.
  for (const char* usage : {"keygen <dir>", "sign <feed> --key <private.pem> [--expires-days N]",
                            "verify <feed> [--key <Base64 public key>]...", "[--sign KEY"}) {
    EXPECT_NE(r.out.find(usage), std::string::npos) << usage;
  }
  auto v = run_feed_tool({"verify", "--help"});
  EXPECT_NE(v.out.find("signature expired on <time>"), std::string::npos);
}

}  // namespace
}  // namespace kestrel
