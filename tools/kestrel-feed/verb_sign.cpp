/*
 * Signs a feed file with a private key and reports where the signature was written. The arguments
 * are checked before any file is opened, and both the key and the feed are loaded before
 * write_signature is called, so a bad option or an unreadable input ends the run with no signature
 * written by it.
 */
#include <iostream>

#include "feed/signature.h"
#include "signature_file.h"
#include "verbs.h"

namespace kestrel::feed_tool {
namespace {

constexpr std::string_view kHelp =
    "Signs a feed document with an Ed25519 private key (as written by keygen) and writes the\n"
    "signature to <feed>.sig beside it, replacing an older one in a single rename. The\n"
    "signature covers the feed's bytes exactly as they are in the file, so upload the file\n"
    "unchanged (no re-encoding, no line-ending conversion) and upload <feed>.sig with it.\n"
    "\n"
    "Options:\n"
    "  --key FILE          the private key (PEM, required)\n"
    "  --expires-days N    days until installers refuse this signature (1 to 3650; default\n"
    "                      90). Sign again before then, or the feed stops installing.\n"
    "\n"
    "Prints the signature file's path, the key id and the expiry time (UTC).\n";

int sign(std::span<const std::string> args) {
  std::string feed_arg;
  std::string key_arg;
  // Stays in force unless --expires-days replaces it.
  int expires_days = kDefaultExpiresDays;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--key") {
      if (i + 1 >= args.size())
        return fail_with("--key needs a private key file");
      key_arg = args[++i];
    } else if (args[i] == "--expires-days") {
      // The bounds test comes before the increment, so a trailing --expires-days never reads past
      // the end. A missing value and one that parse_expires_days turns down both become nullopt
      // and share the message below.
      auto days = i + 1 < args.size() ? parse_expires_days(args[++i]) : std::nullopt;
      if (!days)
        return fail_with("--expires-days needs a whole number of days from 1 to 3650");
      expires_days = *days;
    } else if (auto bad = take_operand(args[i], feed_arg, "sign takes one feed file")) {
      return fail_with(*bad);
    }
  }
  if (feed_arg.empty())
    return fail_with("sign needs a feed file (see --help)");
  if (key_arg.empty())
    return fail_with("sign needs --key <private key file>");

  auto key = SigningKey::load_pem(key_arg);
  if (!key)
    return fail_with(key.error().text() + ": " + key.error().detail);
  // The contents are passed on as read, with no conversion in between, because the signature has
  // to match the exact bytes that get uploaded.
  auto bytes = read_bytes(feed_arg);
  if (!bytes)
    return fail_with("cannot read " + feed_arg);
  auto written = write_signature(feed_arg, *bytes, *key, expires_days);
  if (!written)
    return fail_with(written.error().text() + ": " + written.error().detail);
  // The id comes from the public half of the loaded key, so nothing private is printed.
  std::cout << written->path.string() << ": key " << key->public_key().id << ", expires "
            << written->expires << "\n";
  return 0;
}

}  // namespace

KESTREL_FEED_VERB(sign, "sign", "sign <feed> --key <private.pem> [--expires-days N]",
                  "write <feed>.sig, the feed's signature", kHelp, sign);

}  // namespace kestrel::feed_tool
