// Feed signatures: keys, the signature file, verification against configured keys at a fixed
// time, and the private key file. Keys are generated per run with OpenSSL.
#include "feed/signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

std::chrono::sys_seconds at(std::string_view text) {
  auto t = parse_expiry(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(std::chrono::sys_seconds{});
}

std::string b64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return out;
}

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "kestrel-sig-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(FeedKey, ParsesExactlyTheBase64OfThirtyTwoBytes) {
  const std::string zeros(32, '\0');
  auto key = parse_feed_key(b64(zeros));
  ASSERT_TRUE(key.has_value()) << key.error().detail;
  // SHA-256 of 32 zero bytes begins 66687aadf862bd77.
  EXPECT_EQ(key->id, "66687aadf862bd77");
  EXPECT_EQ(feed_key_base64(*key), b64(zeros));

  const std::string good = b64(std::string(32, '\x5a'));
  for (const auto& bad : std::vector<std::string>{
           "", b64(std::string(31, 'x')), b64(std::string(33, 'x')), b64(std::string(64, 'x')),
           good.substr(0, 43),  // padding left off
           " " + good,          // whitespace
           good.substr(0, 20) + "\n" + good.substr(20),
           good.substr(0, 42) + "B=",   // bits below the last byte set
           std::string(43, '-') + "=",  // URL-safe alphabet
           good.substr(0, 43) + "A",    // no padding where it belongs
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_feed_key(bad).has_value());
  }
  std::vector<std::string> list{good, "nope"};
  auto keys = parse_feed_keys(list);
  ASSERT_FALSE(keys.has_value());
  EXPECT_NE(keys.error().detail.find("key 2"), std::string::npos) << keys.error().detail;
}

TEST(FeedSignatureExpiry, OneShapeOfUtcTime) {
  EXPECT_EQ(format_expiry(at("2028-02-29T23:59:59Z")), "2028-02-29T23:59:59Z");
  EXPECT_EQ(format_expiry(at("2027-06-30T00:00:00Z") + std::chrono::milliseconds(999)),
            "2027-06-30T00:00:00Z");
  for (std::string_view bad :
       {"2027-02-29T00:00:00Z", "2027-13-01T00:00:00Z", "2027-06-30T24:00:00Z",
        "2027-06-30T00:60:00Z", "2027-06-30T00:00:60Z", "2027-06-30t00:00:00Z",
        "2027-06-30T00:00:00z", "2027-06-30T00:00:00+00:00", "2027-06-30T00:00:00.5Z",
        "2027-06-30 00:00:00Z", "2027-6-30T00:00:00Z", "", "2027-06-30T00:00:00"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_expiry(bad).has_value());
  }
}

TEST(FeedSignatureMessage, PrefixExpiryNewlineThenTheBytes) {
  EXPECT_EQ(signed_message("2027-06-30T00:00:00Z", std::string("a\r\n\0b", 5)),
            std::string("kestrel-feed-signature-v1\n2027-06-30T00:00:00Z\na\r\n\0b", 52));
}

struct Keys {
  SigningKey a = SigningKey::generate().value();
  SigningKey b = SigningKey::generate().value();
};

// Replaces one field of a signature file's JSON.
std::string with_field(const std::string& sig_text, const std::string& key,
                       const nlohmann::json& value) {
  auto doc = nlohmann::ordered_json::parse(sig_text);
  doc[key] = value;
  return doc.dump();
}

std::string flip_signature_byte(const std::string& sig_text, std::size_t at) {
  auto doc = nlohmann::json::parse(sig_text);
  const std::string text = doc["signature"];
  std::string raw(64, '\0');
  EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                  reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(text.size()));
  raw[at] ^= 0x01;
  return with_field(sig_text, "signature", b64(raw));
}

// A clock's nanoseconds end in April 2262: expiries beyond it must neither wrap to an earlier date
// nor count as expired.
TEST(FeedSignatureExpiry, FarDatesReadAndCompareRight) {
  Keys keys;
  const std::string feed = "version: 1\nfiles: []\ncomponments: []\n";
  const auto now = system_clock::now();
  struct Case {
    std::string_view expires;
    bool valid;
  };
  for (const Case& c : {Case{"2262-04-11T23:47:16Z", true}, Case{"2262-04-12T00:00:00Z", true},
                        Case{"2614-05-01T00:00:00Z", true}, Case{"9999-12-31T23:59:59Z", true},
                        Case{"1677-09-21T00:12:43Z", false}, Case{"0000-01-01T00:00:00Z", false}}) {
    SCOPED_TRACE(c.expires);
    const auto when = at(c.expires);
    EXPECT_EQ(format_expiry(when), c.expires);
    auto signature = sign_feed(feed, keys.a, when);
    ASSERT_TRUE(signature) << signature.error().detail;
    auto parsed = parse_signature_file(*signature);
    ASSERT_TRUE(parsed) << parsed.error().detail;
    EXPECT_EQ(parsed->expires, c.expires);
    auto got =
        verify_feed_signature(feed, *signature, std::vector<FeedKey>{keys.a.public_key()}, now);
    EXPECT_EQ(got.has_value(), c.valid);
    if (got) {
      EXPECT_EQ(format_expiry(got->expires_at), c.expires);
    } else {
      EXPECT_EQ(got.error().detail, "signature expired on " + std::string(c.expires));
    }
  }
  EXPECT_FALSE(parse_expiry("9999-12-32T00:00:00Z"));
  EXPECT_FALSE(parse_expiry("10000-01-01T00:00:00Z"));
}

// One feed signed by each of two keys, and the same feed with one byte changed.
struct SignedFeed {
  Keys keys;
  FeedKey a = keys.a.public_key();
  FeedKey b = keys.b.public_key();
  std::string feed =
      "version: 1.2.0\nfiles:\n  - url: App.zip\n    sha512: x\n    size: 1\ncomponments: []\n";
  std::chrono::sys_seconds expires = at("2027-06-30T00:00:00Z");
  std::chrono::sys_seconds now = at("2027-01-01T00:00:00Z");
  std::string by_a = sign_feed(feed, keys.a, expires).value();
  std::string by_b = sign_feed(feed, keys.b, expires).value();
  std::string changed = [this] {
    std::string text = feed;
    text[9] ^= 0x01;  // "1.2.0" becomes "1.3.0"
    return text;
  }();
};

struct VerifyCase {
  std::string name;
  std::string feed;
  std::optional<std::string> sig;
  std::vector<FeedKey> keys;
  system_clock::time_point now;
  std::string key_id;  // expected signer, or empty when it must fail
  std::string detail;  // the failure's detail
};

std::vector<VerifyCase> verify_cases(const SignedFeed& s) {
  const auto& [a, b, feed, expires, now, by_a, by_b, changed] =
      std::tie(s.a, s.b, s.feed, s.expires, s.now, s.by_a, s.by_b, s.changed);
  return {
      {"valid", feed, by_a, {a}, now, a.id, ""},
      {"valid until the last second", feed, by_a, {a}, expires - std::chrono::seconds(1), a.id, ""},
      {"rotation: signed by the second of two keys", feed, by_b, {a, b}, now, b.id, ""},
      {"rotation: the old key still works", feed, by_a, {a, b}, now, a.id, ""},
      {"one byte of the feed changed",
       changed,
       by_a,
       {a},
       now,
       "",
       "signature invalid (key " + a.id + ")"},
      {"a byte added to the feed", feed + "\n", by_a, {a}, now, "", "signature invalid"},
      {"the feed decoded rather than as served",
       "\xEF\xBB\xBF" + feed,
       by_a,
       {a},
       now,
       "",
       "signature invalid"},
      {"one byte of the signature changed",
       feed,
       flip_signature_byte(by_a, 17),
       {a},
       now,
       "",
       "signature invalid (key " + a.id + ")"},
      {"last byte of the signature changed",
       feed,
       flip_signature_byte(by_a, 63),
       {a},
       now,
       "",
       "signature invalid"},
      {"expiry moved later",
       feed,
       with_field(by_a, "expires", "2099-06-30T00:00:00Z"),
       {a},
       now,
       "",
       "signature invalid"},
      {"key id swapped to another configured key",
       feed,
       with_field(by_a, "keyId", b.id),
       {a, b},
       now,
       "",
       "signature invalid (key " + b.id + ")"},
      {"unknown key", feed, by_a, {b}, now, "", "signed by unknown key " + a.id},
      {"no keys configured", feed, by_a, {}, now, "", "signed by unknown key " + a.id},
      {"expired at the second",
       feed,
       by_a,
       {a},
       expires,
       "",
       "signature expired on 2027-06-30T00:00:00Z"},
      {"expired long ago",
       feed,
       by_a,
       {a},
       at("2030-01-01T00:00:00Z"),
       "",
       "signature expired on 2027-06-30T00:00:00Z"},
      {"expired and tampered: tampering wins",
       changed,
       by_a,
       {a},
       at("2030-01-01T00:00:00Z"),
       "",
       "signature invalid"},
      {"missing signature file", feed, std::nullopt, {a}, now, "", "signature missing"},
      {"empty signature file", feed, "", {a}, now, "", "malformed signature file: not JSON"},
      {"signature file is the feed", feed, feed, {a}, now, "", "malformed signature file"},
  };
}

TEST(VerifyFeedSignature, Table) {
  const SignedFeed signed_feed;
  const auto expires = signed_feed.expires;
  for (const auto& c : verify_cases(signed_feed)) {
    SCOPED_TRACE(c.name);
    auto got = verify_feed_signature(
        c.feed, c.sig ? std::optional<std::string_view>(*c.sig) : std::nullopt, c.keys, c.now);
    if (!c.key_id.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().detail;
      EXPECT_EQ(got->key_id, c.key_id);
      EXPECT_EQ(got->expires_at, expires);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, ErrorKind::signature);
      EXPECT_EQ(got.error().message, "feed signature check failed");
      EXPECT_TRUE(got.error().detail.starts_with(c.detail)) << got.error().detail;
    }
  }
}

TEST(ParseSignatureFile, RefusesAnythingButTheThreeFields) {
  const std::string id = "0123456789abcdef";
  const std::string sig64 = b64(std::string(64, 'S'));
  auto file = [&](const std::string& key_id, const std::string& expires, const std::string& sig) {
    return R"({"keyId":")" + key_id + R"(","expires":")" + expires + R"(","signature":")" + sig +
           R"("})";
  };
  const std::string good = file(id, "2027-06-30T00:00:00Z", sig64);
  auto parsed = parse_signature_file(good);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().detail;
  EXPECT_EQ(parsed->key_id, id);
  EXPECT_EQ(parsed->expires, "2027-06-30T00:00:00Z");
  EXPECT_EQ(signature_file_text(*parsed), good + "\n");
  // Whitespace and key order are free in JSON.
  EXPECT_TRUE(parse_signature_file("\n { \"signature\" : \"" + sig64 +
                                   "\",\n \"expires\":\"2027-06-30T00:00:00Z\", \"keyId\":\"" + id +
                                   "\" }\n")
                  .has_value());

  struct Case {
    std::string name;
    std::string text;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"not JSON", "keyId=x", "not JSON"},
      {"truncated", good.substr(0, good.size() - 1), "not JSON"},
      {"trailing text", good + " x", "not JSON"},
      {"two objects", good + good, "not JSON"},
      {"array", "[" + good + "]", "not a JSON object"},
      {"string", "\"x\"", "not a JSON object"},
      {"no keyId", R"({"expires":"2027-06-30T00:00:00Z","signature":")" + sig64 + "\"}",
       "no \"keyId\""},
      {"extra key", good.substr(0, good.size() - 1) + R"(,"comment":"x"})", "keys other than"},
      {"duplicate key", good.substr(0, good.size() - 1) + R"(,"keyId":")" + id + "\"}",
       "a key appears twice"},
      {"keyId a number",
       R"({"keyId":1,"expires":"2027-06-30T00:00:00Z","signature":")" + sig64 + "\"}",
       "\"keyId\" is not a string"},
      {"keyId upper case", file("0123456789ABCDEF", "2027-06-30T00:00:00Z", sig64), "keyId"},
      {"keyId 15 digits", file(id.substr(1), "2027-06-30T00:00:00Z", sig64), "keyId"},
      {"keyId 17 digits", file(id + "0", "2027-06-30T00:00:00Z", sig64), "keyId"},
      {"expires with an offset", file(id, "2027-06-30T00:00:00+00:00", sig64), "expires"},
      {"expires a date only", file(id, "2027-06-30", sig64), "expires"},
      {"expires not a date", file(id, "2027-02-30T00:00:00Z", sig64), "expires"},
      {"signature 63 bytes", file(id, "2027-06-30T00:00:00Z", b64(std::string(63, 'S'))),
       "signature is not Base64 of 64 bytes"},
      {"signature 65 bytes", file(id, "2027-06-30T00:00:00Z", b64(std::string(65, 'S'))),
       "signature is not"},
      {"signature not Base64", file(id, "2027-06-30T00:00:00Z", std::string(88, '*')),
       "signature is not"},
      {"signature without padding", file(id, "2027-06-30T00:00:00Z", sig64.substr(0, 86)),
       "signature is not"},
      {"oversized", good + std::string(5000, ' '), "larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_signature_file(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ErrorKind::signature);
    EXPECT_TRUE(got.error().detail.starts_with("malformed signature file: " + c.why))
        << got.error().detail;
  }
}

TEST(SigningKeyFile, SavesPrivatelyOnceAndLoadsBack) {
  TempFolder dir;
  auto key = SigningKey::generate();
  ASSERT_TRUE(key.has_value());
  const fs::path path = dir / "key.pem";
  ASSERT_TRUE(key->save_pem(path).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(read(path).starts_with("-----BEGIN PRIVATE KEY-----\n"));

  auto loaded = SigningKey::load_pem(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().detail;
  EXPECT_EQ(loaded->public_key().raw, key->public_key().raw);
  EXPECT_EQ(loaded->public_key().id, key->public_key().id);
  // What the loaded key signs, the generated key's public half accepts.
  const auto expires = at("2027-06-30T00:00:00Z");
  auto sig = sign_feed("feed", *loaded, expires);
  ASSERT_TRUE(sig.has_value());
  const std::vector<FeedKey> keys{key->public_key()};
  EXPECT_TRUE(verify_feed_signature("feed", *sig, keys, at("2027-01-01T00:00:00Z")).has_value());

  // Never overwritten, never written through a planted link (dangling or not).
  const std::string before = read(path);
  auto other = SigningKey::generate().value();
  EXPECT_FALSE(other.save_pem(path).has_value());
  EXPECT_EQ(read(path), before);
  fs::create_symlink(dir / "elsewhere.pem", dir / "dangling.pem");
  EXPECT_FALSE(other.save_pem(dir / "dangling.pem").has_value());
  EXPECT_FALSE(fs::exists(dir / "elsewhere.pem"));
  write(dir / "target.pem", "x");
  fs::create_symlink(dir / "target.pem", dir / "link.pem");
  EXPECT_FALSE(other.save_pem(dir / "link.pem").has_value());
  EXPECT_EQ(read(dir / "target.pem"), "x");
}

TEST(SigningKeyFile, RefusesWhatIsNotAnUnencryptedEd25519Key) {
  TempFolder dir;
  auto pem_of = [](EVP_PKEY* pkey, const EVP_CIPHER* cipher) {
    BIO* bio = BIO_new(BIO_s_mem());
    static char pass[] = "pass";
    PEM_write_bio_PrivateKey(bio, pkey, cipher, nullptr, 0, nullptr, cipher ? pass : nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
  };
  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(ec, nullptr);
  ASSERT_NE(ed, nullptr);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"an EC key", pem_of(ec, nullptr)},
      {"an encrypted key", pem_of(ed, EVP_aes_256_cbc())},
      {"a public key only",
       "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n"},
      {"not PEM", "hello"},
      {"empty", ""},
  };
  EVP_PKEY_free(ec);
  EVP_PKEY_free(ed);
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    write(dir / "k.pem", text);
    auto got = SigningKey::load_pem(dir / "k.pem");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "not an Ed25519 private key");
  }
  EXPECT_FALSE(SigningKey::load_pem(dir / "absent.pem").has_value());
}

}  // namespace
}  // namespace kestrel
