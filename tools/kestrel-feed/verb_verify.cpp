/*
 * Checks a local feed file against the signature file beside it and prints the key and expiry when
 * it holds. Keys come from the command line or, failing that, from the product settings, and are
 * parsed before any file is read. The feed bytes, the signature text if there is one, the keys and
 * the current time then go to verify_feed_signature, which makes the decision.
 */
#include <chrono>
#include <iostream>

#include "core/settings.h"
#include "feed/signature.h"
#include "signature_file.h"
#include "verbs.h"

namespace kestrel::feed_tool {
namespace {

constexpr std::string_view kHelp =
    "Checks a local feed file against its signature file <feed>.sig the way the installer\n"
    "checks a feed: the signature must be by one of the keys, over the file's exact bytes,\n"
    "and not expired now.\n"
    "\n"
    "Options:\n"
    "  --key K   a public key (Base64 of 32 bytes) to accept; may be given more than once.\n"
    "            Without it, the keys built into this tool from product.json\n"
    "            (\"feedSigningKeys\") are used.\n"
    "\n"
    "Prints \"valid: key <id>, expires <time>\" and exits 0 when the signature is valid.\n"
    "Otherwise exits 1 with the reason on standard error, one of:\n"
    "  signature missing, malformed signature file: <why>, signed by unknown key <id>,\n"
    "  signature invalid (key <id>), signature expired on <time>.\n";

int verify(std::span<const std::string> args) {
  std::string feed_arg;
  std::vector<std::string> key_texts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--key") {
      if (i + 1 >= args.size())
        return fail_with("--key needs a Base64 public key");
      // Repeated --key options add up, unlike the single feed operand.
      key_texts.push_back(args[++i]);
    } else if (auto bad = take_operand(args[i], feed_arg, "verify takes one feed file")) {
      return fail_with(*bad);
    }
  }
  if (feed_arg.empty())
    return fail_with("verify needs a feed file (see --help)");
  // Keys given on the command line replace the built-in ones and are not added to them: with two
  // built in and one --key, only that one is accepted.
  if (key_texts.empty())
    key_texts = product_settings().feed_signing_keys;
  if (key_texts.empty())
    return fail_with("no keys to verify with: product.json has no feedSigningKeys; give --key");
  auto keys = parse_feed_keys(key_texts);
  if (!keys)
    return fail_with(keys.error().text() + " (" + keys.error().detail + ")");

  auto feed = read_bytes(feed_arg);
  if (!feed)
    return fail_with("cannot read " + feed_arg);
  const std::filesystem::path sig_path = signature_path(feed_arg);
  std::optional<std::string> sig_text;
  std::error_code ec;
  // Existence is tested separately so that an absent signature and an unreadable one get different
  // messages. The absent one is no early exit: sig_text stays empty and the verifier supplies the
  // reason.
  if (std::filesystem::exists(sig_path, ec)) {
    sig_text = read_bytes(sig_path);
    if (!sig_text)
      return fail_with("cannot read " + sig_path.string());
  }
  // The string_view points into sig_text, which must therefore stay alive and unchanged during the
  // call. The time is passed in as the moment against which expiry is judged.
  auto verified = verify_feed_signature(
      *feed, sig_text ? std::optional<std::string_view>(*sig_text) : std::nullopt, *keys,
      std::chrono::system_clock::now());
  if (!verified) {
    std::string reason = verified.error().detail;
    // The expected path is added only when no signature file was found, to show where it was
    // looked for.
    if (!sig_text)
      reason += " (no " + sig_path.string() + ")";
    return fail_with(reason);
  }
  std::cout << "valid: key " << verified->key_id << ", expires "
            << format_expiry(verified->expires_at) << "\n";
  return 0;
}

}  // namespace

KESTREL_FEED_VERB(verify, "verify", "verify <feed> [--key <Base64 public key>]...",
                  "check a feed file's signature (<feed>.sig)", kHelp, verify);

}  // namespace kestrel::feed_tool
