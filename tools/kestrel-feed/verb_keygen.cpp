/*
 * Makes a signing key pair, stores the private half in a folder and prints the public half with
 * its id. The folder is prepared first, then the key is generated in memory and saved, and the
 * printing comes last, so a public key that appears on the output has its private key on disk.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "feed/signature.h"
#include "verbs.h"

namespace kestrel::feed_tool {
namespace {

// kHelp spells this name out as well, so a rename has to change both.
constexpr std::string_view kKeyFile = "feed-signing-key.pem";

constexpr std::string_view kHelp =
    "Generates an Ed25519 key pair for signing feeds. Writes the private key to\n"
    "<dir>/feed-signing-key.pem (PKCS#8 PEM, unencrypted, mode 0600; <dir> is created with mode\n"
    "0700 when it does not exist) and prints on standard output:\n"
    "\n"
    "  public key: <Base64 of the 32-byte public key>\n"
    "  key id:     <16 hex digits>\n"
    "\n"
    "Add the public key to \"feedSigningKeys\" in product.json. Keep the private key off the\n"
    "build machines and out of version control: whoever holds it can make installers trust\n"
    "any feed. The tool never overwrites a file and never follows a symbolic link at\n"
    "<dir>/feed-signing-key.pem.\n";

int keygen(std::span<const std::string> args) {
  std::string dir_arg;
  for (const auto& a : args) {
    if (a.starts_with("--"))
      return fail_with("unknown option " + a);
    if (!dir_arg.empty())
      return fail_with("keygen takes one folder");
    dir_arg = a;
  }
  if (dir_arg.empty())
    return fail_with("keygen needs a folder for the private key (see --help)");

  const std::filesystem::path dir = dir_arg;
  // mkdir makes one level only: a missing parent is an error here. An existing folder is accepted
  // and keeps the mode it has.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail_with("cannot create " + dir_arg + ": " + std::strerror(errno));
  std::error_code ec;
  // EEXIST is also what mkdir reports when the name belongs to a plain file, so the type still has
  // to be checked.
  if (!std::filesystem::is_directory(dir, ec))
    return fail_with(dir_arg + " is not a folder");

  auto key = SigningKey::generate();
  if (!key)
    return fail_with(key.error().text() + ": " + key.error().detail);
  const std::filesystem::path path = dir / kKeyFile;
  // Nothing here looks for an existing file; the promise in kHelp not to overwrite one rests on
  // save_pem.
  if (auto saved = key->save_pem(path); !saved)
    return fail_with(saved.error().text() + ": " + saved.error().detail);
  std::cout << "private key: " << path.string() << "\n"
            << "public key: " << feed_key_base64(key->public_key()) << "\n"
            << "key id:     " << key->public_key().id << "\n";
  return 0;
}

}  // namespace

KESTREL_FEED_VERB(keygen, "keygen", "keygen <dir>",
                  "make a feed signing key pair (private key into <dir>, public key printed)",
                  kHelp, keygen);

}  // namespace kestrel::feed_tool
