/*
 * Checks and produces the Ed25519 signatures that tie a feed's bytes to an expiry time. For
 * checking, configured_feed_keys turns the settings into keys, and check_feed_signature passes
 * feed, signature file and clock to verify_feed_signature, which parses the file strictly, picks
 * the key by its id, verifies and only then looks at the expiry. For signing, a SigningKey is
 * generated or loaded from a PEM file, and sign_feed writes the signature file that the checking
 * side reads. Both sides build the signed bytes through signed_message, so its layout must stay
 * the same for signatures already issued to remain valid.
 */
#include "feed/signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <nlohmann/json.hpp>

#include "core/log.h"

namespace kestrel {
namespace {

// This line opens every signed message, so a signature made with the same key over other data does
// not pass as a feed signature unless that data starts the same way.
constexpr std::string_view kMessagePrefix = "kestrel-feed-signature-v1\n";
constexpr std::string_view kFailed = "feed signature check failed";
// A signature file is about 170 bytes; anything much larger is not one.
constexpr std::size_t kMaxSignatureFile = 4096;
// Bounds the buffer load_pem allocates, and keeps its size within the int that BIO_new_mem_buf
// takes.
constexpr std::uintmax_t kMaxPemFile = std::uintmax_t{64} * 1024;

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Gives refusals one message and kind and puts the reason in the detail. The kind matters to
// callers: no_feed in retrieval.cpp hands on a signature error with its own message instead of
// replacing it.
std::unexpected<Error> signature_error(std::string detail) {
  return fail(std::string(kFailed), ErrorKind::signature, std::move(detail));
}

std::unexpected<Error> malformed(std::string_view why) {
  return signature_error("malformed signature file: " + std::string(why));
}

std::string to_base64(std::span<const unsigned char> bytes) {
  // Every started group of 3 bytes takes 4 characters, so a 32-byte key gives 44 and a 64-byte
  // signature 88. EVP_EncodeBlock also writes a closing NUL, which falls on the string's own
  // terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                  static_cast<int>(bytes.size()));
  return out;
}

// Returns the 6-bit value of a Base64 character, or -1 for anything else. '=' gives -1 too, so
// from_base64 refuses padding anywhere but at the end.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

// OpenSSL's decoder skips whitespace and cannot tell padding from data, so two different texts
// could name the same key; here exactly one text stands for each byte string.
std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
  // The length check also makes the look at the last two characters below valid, since at least
  // four are present.
  if (text.empty() || text.size() % 4 != 0)
    return std::nullopt;
  std::size_t pad = 0;
  if (text.back() == '=')
    pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Stays 0 for a padding place, so that "=" adds six zero bits and the group keeps its full
      // 24-bit width.
      int v = 0;
      if (last && j >= 4 - pad) {
        if (c != '=')
          return std::nullopt;
      } else {
        v = base64_value(c);
        if (v < 0) {
          return std::nullopt;
        }
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    // "TWE=" has pad 1: its group holds the bytes 4D 61 00, and take is 2. "TWF=" would leave 40
    // in the lowest byte and is refused by the next check, as its two leading bytes are the same
    // as those of "TWE=".
    const std::size_t take = last ? 3 - pad : 3;
    // Bits below the last byte must be zero, or two texts would decode alike.
    if (last && pad > 0 && (group & ((1u << (8 * pad)) - 1)) != 0)
      return std::nullopt;
    for (std::size_t j = 0; j < take; ++j)
      out.push_back(static_cast<unsigned char>(group >> (16 - 8 * j)));
  }
  return out;
}

std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Accepts just the form feed_key_id produces: 8 bytes as 16 lower-case digits. Ids are compared as
// text, so upper case could not match.
bool is_key_id(std::string_view text) {
  if (text.size() != 16)
    return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

// Takes the oldest entry of OpenSSL's per-thread error queue and drops the rest, so that a later
// failure does not report an error left over from this one.
std::string openssl_error() {
  unsigned long code = ERR_get_error();
  if (code == 0)
    return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

std::string errno_text(const std::filesystem::path& path, int err) {
  return path.string() + ": " + std::strerror(err);
}

}  // namespace

// The id is the first 8 bytes of the key's SHA-256. It follows from the key alone, so signer and
// verifier arrive at the same id without agreeing on names.
std::string feed_key_id(std::span<const unsigned char, 32> raw) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(raw.data(), raw.size(), digest, &size, EVP_sha256(), nullptr);
  return to_hex(std::span<const unsigned char>(digest, 8));
}

Result<FeedKey> parse_feed_key(std::string_view base64) {
  auto bytes = from_base64(base64);
  if (!bytes)
    return fail("feed signing key is not Base64", ErrorKind::internal, std::string(base64));
  // The size must be settled before the copy below, because key.raw has room for exactly 32 bytes.
  if (bytes->size() != 32) {
    return fail("feed signing key is not 32 bytes", ErrorKind::internal,
                std::to_string(bytes->size()) + " bytes: " + std::string(base64));
  }
  FeedKey key;
  std::copy(bytes->begin(), bytes->end(), key.raw.begin());
  key.id = feed_key_id(key.raw);
  return key;
}

// One unusable key fails the whole list, and the detail counts from 1 to show which. An empty list
// is no error and gives no keys, which parse_yml takes to mean that feeds are not signed.
Result<std::vector<FeedKey>> parse_feed_keys(std::span<const std::string> base64_keys) {
  std::vector<FeedKey> keys;
  for (std::size_t i = 0; i < base64_keys.size(); ++i) {
    auto key = parse_feed_key(base64_keys[i]);
    if (!key) {
      Error e = key.error();
      e.detail = "key " + std::to_string(i + 1) + ": " + e.detail;
      return fail(std::move(e));
    }
    keys.push_back(std::move(*key));
  }
  return keys;
}

std::string feed_key_base64(const FeedKey& key) {
  return to_base64(key.raw);
}

std::string format_expiry(std::chrono::sys_seconds when) {
  using namespace std::chrono;
  const auto secs = when;
  // Rounding down rather than toward zero keeps the time of day positive for times before 1970 as
  // well. Years outside 0 to 9999 give a text parse_expiry refuses, which sign_feed relies on.
  const auto day = floor<days>(secs);
  const year_month_day ymd(day);
  const hh_mm_ss hms(secs - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return text;
}

std::optional<std::chrono::sys_seconds> parse_expiry(std::string_view text) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SSZ, nothing more: the text is signed as written, so one shape is enough
  // and leaves no room for two readers to disagree about offsets or fractions.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size())
    return std::nullopt;
  // A 'd' in the shape stands for one digit, and every other character must match itself. After
  // this loop number() can subtract '0' without checking.
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i])
      return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t len) {
    int n = 0;
    for (std::size_t i = at; i < at + len; ++i)
      n = n * 10 + (text[i] - '0');
    return n;
  };
  const year_month_day ymd{year(number(0, 4)), month(static_cast<unsigned>(number(5, 2))),
                           day(static_cast<unsigned>(number(8, 2)))};
  const int h = number(11, 2), m = number(14, 2), s = number(17, 2);
  // The shape alone would let 2027-02-30 or 24:00:00 through; ymd.ok() and the limits refuse them.
  // A leap second written as :60 is refused too.
  if (!ymd.ok() || h > 23 || m > 59 || s > 59)
    return std::nullopt;
  return sys_seconds(sys_days(ymd)) + hours(h) + minutes(m) + seconds(s);
}

// The layout is prefix, expiry, newline, feed. The expiry has a fixed length and no newline in it,
// so no bytes can move between it and the feed without changing the message. The feed goes in
// unaltered, which is why verification needs the bytes as served, before any decoding.
std::string signed_message(std::string_view expires, std::string_view feed_bytes) {
  std::string message;
  message.reserve(kMessagePrefix.size() + expires.size() + 1 + feed_bytes.size());
  message.append(kMessagePrefix).append(expires).append("\n").append(feed_bytes);
  return message;
}

Result<FeedSignature> parse_signature_file(std::string_view text) {
  if (text.size() > kMaxSignatureFile)
    return malformed("larger than " + std::to_string(kMaxSignatureFile) + " bytes");
  // nlohmann keeps the last of two equal keys without a word; a signature file that says two
  // things at once is refused instead.
  std::vector<std::string> seen;
  bool duplicate = false;
  nlohmann::json::parser_callback_t note_keys = [&](int depth, nlohmann::json::parse_event_t event,
                                                    nlohmann::json& parsed) {
    // Depth 1 is the outermost object. Deeper keys need no check, since a nested value is not a
    // string and is refused further down.
    if (event == nlohmann::json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (std::find(seen.begin(), seen.end(), key) != seen.end())
        duplicate = true;
      seen.push_back(key);
    }
    return true;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end(), note_keys);
  } catch (const nlohmann::json::exception& e) {
    return malformed(std::string("not JSON (") + e.what() + ")");
  }
  if (!doc.is_object())
    return malformed("not a JSON object");
  if (duplicate)
    return malformed("a key appears twice");
  for (const char* key : {"keyId", "expires", "signature"}) {
    // The contains test comes first because operator[] on a missing key would insert a null.
    if (!doc.contains(key))
      return malformed(std::string("no \"") + key + "\"");
    if (!doc[key].is_string())
      return malformed(std::string("\"") + key + "\" is not a string");
  }
  // All three names are present at this point, so a size of 3 leaves no room for another key.
  if (doc.size() != 3)
    return malformed("keys other than keyId, expires and signature");

  FeedSignature sig;
  sig.key_id = doc["keyId"].get<std::string>();
  if (!is_key_id(sig.key_id))
    return malformed("keyId is not 16 lower-case hex digits");
  // The text is kept beside the parsed time: the signature covers the text, and the clock is
  // compared with the time.
  sig.expires = doc["expires"].get<std::string>();
  auto at = parse_expiry(sig.expires);
  if (!at)
    return malformed("expires is not a UTC time like 2027-06-30T00:00:00Z");
  sig.expires_at = *at;
  auto bytes = from_base64(doc["signature"].get<std::string>());
  if (!bytes || bytes->size() != sig.signature.size())
    return malformed("signature is not Base64 of 64 bytes");
  std::copy(bytes->begin(), bytes->end(), sig.signature.begin());
  return sig;
}

std::string signature_file_text(const FeedSignature& signature) {
  nlohmann::ordered_json doc;
  doc["keyId"] = signature.key_id;
  doc["expires"] = signature.expires;
  doc["signature"] = to_base64(signature.signature);
  return doc.dump() + "\n";
}

// Answers in a fixed order: missing file, malformed file, unknown key, invalid signature, expired.
// The expiry instant itself already counts as expired. `now` is a parameter, so the result depends
// on the arguments and not on a clock read here.
Result<VerifiedFeed> verify_feed_signature(std::string_view feed_bytes,
                                           std::optional<std::string_view> signature_file,
                                           std::span<const FeedKey> keys,
                                           std::chrono::system_clock::time_point now) {
  if (!signature_file)
    return signature_error("signature missing");
  const auto sig = KESTREL_TRY(parse_signature_file(*signature_file));
  const FeedKey* key = nullptr;
  // The id in the file only selects a key and proves nothing by itself; a file that claims a known
  // id still has to pass the verification with that key.
  for (const auto& k : keys) {
    if (k.id == sig.key_id) {
      key = &k;
      break;
    }
  }
  if (key == nullptr)
    return signature_error("signed by unknown key " + sig.key_id);

  PKey pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->raw.data(), key->raw.size()),
      EVP_PKEY_free);
  // No digest is named in the init call because Ed25519 does its own hashing. For the same reason
  // the message is passed whole in one call and not in pieces.
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return fail(std::string(kFailed), ErrorKind::internal, openssl_error());
  }
  const std::string message = signed_message(sig.expires, feed_bytes);
  // OpenSSL returns 1 for a good signature, 0 for a bad one and possibly a negative value for
  // other errors, so anything but 1 is refused. The queue is cleared because a failed check can
  // leave entries there.
  const int verdict =
      EVP_DigestVerify(ctx.get(), sig.signature.data(), sig.signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
  ERR_clear_error();
  if (verdict != 1)
    return signature_error("signature invalid (key " + key->id + ")");
  // Only an authentic expiry is worth reporting: the date is part of what was signed.
  // Compared in seconds: in the clock's own nanoseconds a far expiry would overflow.
  if (std::chrono::floor<std::chrono::seconds>(now) >= sig.expires_at)
    return signature_error("signature expired on " + sig.expires);
  return VerifiedFeed{key->id, sig.expires_at};
}

struct SigningKey::Impl {
  PKey pkey{nullptr, EVP_PKEY_free};
};

// Expects an Ed25519 key in `impl`, which generate and load_pem ensure before they call it. The
// public half and its id are derived once here, so they always belong to the private key.
SigningKey::SigningKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  std::size_t size = public_.raw.size();
  EVP_PKEY_get_raw_public_key(impl_->pkey.get(), public_.raw.data(), &size);
  public_.id = feed_key_id(public_.raw);
}

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it. A
// moved-from key has a null impl_, so it must not be passed to sign_feed or asked to save_pem.
SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;

Result<SigningKey> SigningKey::generate() {
  auto impl = std::make_unique<Impl>();
  impl->pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!impl->pkey)
    return fail("cannot generate a key", ErrorKind::internal, openssl_error());
  return SigningKey(std::move(impl));
}

Result<SigningKey> SigningKey::load_pem(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec)
    return fail("cannot read the signing key", ErrorKind::permission, errno_text(path, ec.value()));
  if (size > kMaxPemFile)
    return fail("not an Ed25519 private key", ErrorKind::internal, path.string() + ": too large");
  std::string pem(size, '\0');
  {
    // A file that shrank after its size was taken makes the read fall short and fails here,
    // instead of leaving zero bytes in the buffer.
    std::ifstream in(path, std::ios::binary);
    if (!in.read(pem.data(), static_cast<std::streamsize>(size)))
      return fail("cannot read the signing key", ErrorKind::permission, path.string());
  }
  // The BIO reads straight from `pem` without copying, so the buffer must stay unchanged until the
  // key has been parsed.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  auto impl = std::make_unique<Impl>();
  // No password callback: an encrypted key fails here instead of prompting on a terminal.
  impl->pkey.reset(PEM_read_bio_PrivateKey(
      bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  // Wiped before the result is looked at, so the key text leaves memory whether or not parsing
  // worked.
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!impl->pkey) {
    ERR_clear_error();
    return fail("not an Ed25519 private key", ErrorKind::internal,
                path.string() + ": no unencrypted PEM private key");
  }
  // PEM can equally hold RSA or EC keys, while the constructor and sign_feed count on a raw
  // 32-byte public key and a 64-byte signature.
  if (EVP_PKEY_get_id(impl->pkey.get()) != EVP_PKEY_ED25519) {
    return fail("not an Ed25519 private key", ErrorKind::internal,
                path.string() + ": another key type");
  }
  return SigningKey(std::move(impl));
}

Result<void> SigningKey::save_pem(const std::filesystem::path& path) const {
  // The key is encoded in memory first, without a cipher, so an encoding failure leaves no file
  // behind.
  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), impl_->pkey.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    return fail("cannot encode the signing key", ErrorKind::internal, openssl_error());
  }
  // O_EXCL refuses any existing name, a symbolic link planted there included (even a dangling
  // one), so the key never lands somewhere the link points to.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    return fail("cannot create the key file",
                err == EEXIST ? ErrorKind::internal : ErrorKind::permission, errno_text(path, err));
  }
  char* data = nullptr;
  // `data` points into the BIO's own buffer and is valid while `bio` lives; wiping it further down
  // clears the encoded key itself, not a copy.
  const long len = BIO_get_mem_data(bio.get(), &data);
  std::size_t done = 0;
  int err = 0;
  // A umask cannot widen 0600, but an inherited ACL default could; set it outright.
  if (::fchmod(fd, 0600) != 0)
    err = errno;
  // write may take fewer bytes than asked, so the loop goes on from `done`. An interrupted call is
  // repeated, and a write of 0 bytes becomes EIO, which keeps the loop from spinning.
  while (err == 0 && done < static_cast<std::size_t>(len)) {
    const ssize_t n = ::write(fd, data + done, static_cast<std::size_t>(len) - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0)
    err = errno;
  OPENSSL_cleanse(data, static_cast<std::size_t>(len));
  // The descriptor is closed on every path, but a close error counts only if nothing failed
  // earlier, so the first cause is reported.
  if (::close(fd) != 0 && err == 0)
    err = errno;
  // O_EXCL guarantees that this call created the file, so removing it after a failure cannot
  // delete a key that was there before.
  if (err != 0) {
    ::unlink(path.c_str());
    return fail("cannot write the key file",
                err == ENOSPC ? ErrorKind::disk_full : ErrorKind::permission,
                errno_text(path, err));
  }
  return {};
}

Result<std::string> sign_feed(std::string_view feed_bytes, const SigningKey& key,
                              std::chrono::sys_seconds expires) {
  FeedSignature sig;
  sig.key_id = key.public_key().id;
  sig.expires = format_expiry(expires);
  // Reading the expiry back proves that a verifier will accept it: a date in the year 10000
  // formats to 21 characters instead of 20 and is refused here, before anything is signed.
  auto at = parse_expiry(sig.expires);
  if (!at)
    return fail("cannot sign the feed", ErrorKind::internal, "expiry out of range: " + sig.expires);
  sig.expires_at = *at;
  const std::string message = signed_message(sig.expires, feed_bytes);
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Goes in as the room available and comes back as the length written; both must be the full
  // signature size.
  std::size_t size = sig.signature.size();
  if (!ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.impl_->pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.signature.data(), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      size != sig.signature.size()) {
    return fail("cannot sign the feed", ErrorKind::internal, openssl_error());
  }
  return signature_file_text(sig);
}

// An unusable key is reported as a signature failure, not as an empty list, which would switch
// checking off. parse_yml calls this before its first request.
Result<std::vector<FeedKey>> configured_feed_keys(const Settings& settings) {
  auto keys = parse_feed_keys(settings.feed_signing_keys);
  if (!keys) {
    return std::unexpected(Error("feed signature check failed", ErrorKind::signature,
                                 "configured key unusable: " + keys.error().text()));
  }
  return keys;
}

// Adds the system clock and the logging to verify_feed_signature. `address` is logged as given, so
// the caller passes it without userinfo, as obtain does with redact_userinfo.
Result<VerifiedFeed> check_feed_signature(std::string_view feed_bytes,
                                          std::optional<std::string_view> signature_file_text,
                                          std::span<const FeedKey> keys, std::string_view address) {
  auto verified = verify_feed_signature(feed_bytes, signature_file_text, keys,
                                        std::chrono::system_clock::now());
  if (!verified) {
    KLOG_INFO("kestrel::parser", "feed signature of {} rejected: {}", address,
              verified.error().detail);
    return verified;
  }
  KLOG_INFO("kestrel::parser", "feed signature verified with key {}, expires {}", verified->key_id,
            format_expiry(verified->expires_at));
  return verified;
}

}  // namespace kestrel
