// Signed feeds: the installer trusts a feed only when one of the maker's Ed25519 keys signed
// exactly the bytes that were served, and the signature has not expired. Anyone who can change
// what a feed host, CDN or fallback host serves can otherwise point the installer at archives of
// their choosing, because the feed carries the checksums the downloads are held to.
//
// Formats (docs/feed.md draws them field by field):
//   public key       Base64 of the raw 32-byte Ed25519 key (product.json "feedSigningKeys")
//   key id           first 16 lower-case hex digits of SHA-256 over the raw 32 bytes
//   signature file   the feed's address + ".sig", one JSON object with exactly the keys
//                    "keyId", "expires" ("YYYY-MM-DDTHH:MM:SSZ") and "signature" (Base64 of 64
//                    bytes)
//   signed message   "kestrel-feed-signature-v1\n" + expires text + "\n" + feed bytes as served
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/settings.h"

namespace kestrel {

inline constexpr std::string_view kSignatureSuffix = ".sig";

// One configured public key of the maker.
struct FeedKey {
  std::array<unsigned char, 32> raw{};
  std::string id;  // "3f9c0a1b2c3d4e5f"
};

// Base64 (standard alphabet, padded, nothing else) of exactly 32 bytes, else an internal error
// naming what is wrong. The key is not checked further: a bad one simply verifies nothing.
Result<FeedKey> parse_feed_key(std::string_view base64);
// All of them, or the first that fails (its position in the detail).
Result<std::vector<FeedKey>> parse_feed_keys(std::span<const std::string> base64_keys);
std::string feed_key_id(std::span<const unsigned char, 32> raw);
std::string feed_key_base64(const FeedKey& key);

struct FeedSignature {
  std::string key_id;
  std::string expires;  // the text as written: it is part of the signed message
  // Whole seconds: a clock's nanoseconds end in 2262, signatures may run to 9999-12-31.
  std::chrono::sys_seconds expires_at;
  std::array<unsigned char, 64> signature{};
};

// Strict: one JSON object, exactly the three keys once each, all strings, a 16-hex-digit key id,
// a UTC time of the form above, Base64 of exactly 64 bytes. Fails with ErrorKind::signature and a
// detail that begins "malformed signature file: ".
Result<FeedSignature> parse_signature_file(std::string_view text);
std::string signature_file_text(const FeedSignature& signature);  // one line, ends in "\n"

std::string signed_message(std::string_view expires, std::string_view feed_bytes);

// "2027-06-30T00:00:00Z" (whole seconds, UTC), and back; parsing rejects any other shape and any
// date that does not exist. Every year from 0000 to 9999 reads and compares right.
std::string format_expiry(std::chrono::sys_seconds when);
inline std::string format_expiry(std::chrono::system_clock::time_point when) {
  return format_expiry(std::chrono::floor<std::chrono::seconds>(when));
}
// Nothing rather than an Error: each caller words the refusal in its own terms (a malformed
// signature file, an expiry out of range).
std::optional<std::chrono::sys_seconds> parse_expiry(std::string_view text);

struct VerifiedFeed {
  std::string key_id;  // the key that signed it: the log line names it
  std::chrono::sys_seconds expires_at;
};

// Checks `feed_bytes` (exactly as served, before any charset decoding) against the text of its
// signature file (nullopt when there is none) and the configured keys, at `now`. An authentic
// signature is valid while now < expires. Every failure is an Error of ErrorKind::signature,
// message "feed signature check failed", whose detail is one of:
//   "signature missing"
//   "malformed signature file: <why>"
//   "signed by unknown key <id>"
//   "signature invalid (key <id>)"
//   "signature expired on <expires>"
// An empty `keys` is a caller's decision not to check; it fails as an unknown key here.
Result<VerifiedFeed> verify_feed_signature(std::string_view feed_bytes,
                                           std::optional<std::string_view> signature_file_text,
                                           std::span<const FeedKey> keys,
                                           std::chrono::system_clock::time_point now);

// A signature file is one short line; reading stops a little past this.
inline constexpr std::size_t kMaxSignatureFileBytes = 4096;

// The product's keys (Settings::feed_signing_keys), parsed. Empty when none are configured: feeds
// are then read unsigned, as before signing existed. A key that does not parse fails with
// ErrorKind::signature, so a broken build never silently stops checking.
Result<std::vector<FeedKey>> configured_feed_keys(const Settings& settings);

// verify_feed_signature at the local clock. Logs, target "kestrel::parser",
// "feed signature verified with key {id}, expires {t}" or "feed signature of {address} rejected:
// {detail}"; `address` is the feed's shown address (its userinfo already removed).
Result<VerifiedFeed> check_feed_signature(std::string_view feed_bytes,
                                          std::optional<std::string_view> signature_file_text,
                                          std::span<const FeedKey> keys, std::string_view address);

// The signing side, for the release tools only; the installer never holds a private key.
class SigningKey {
 public:
  ~SigningKey();
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;

  static Result<SigningKey> generate();
  // An Ed25519 private key in PKCS#8 PEM, unencrypted. Other key types are refused.
  static Result<SigningKey> load_pem(const std::filesystem::path& path);
  // Creates `path` with mode 0600; fails if anything (a file, a symbolic link) is already there.
  Result<void> save_pem(const std::filesystem::path& path) const;

  const FeedKey& public_key() const { return public_; }

 private:
  friend Result<std::string> sign_feed(std::string_view, const SigningKey&,
                                       std::chrono::sys_seconds);
  struct Impl;
  explicit SigningKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  FeedKey public_;
};

// The signature file's text for `feed_bytes`, valid until `expires` (cut to whole seconds; the
// year must have four digits).
Result<std::string> sign_feed(std::string_view feed_bytes, const SigningKey& key,
                              std::chrono::sys_seconds expires);
inline Result<std::string> sign_feed(std::string_view feed_bytes, const SigningKey& key,
                                     std::chrono::system_clock::time_point expires) {
  return sign_feed(feed_bytes, key, std::chrono::floor<std::chrono::seconds>(expires));
}

}  // namespace kestrel
