#pragma once
// The certificate authorities every TLS connection of the process verifies against, loaded once.
//
// curl builds a fresh store from the CA bundle for every connection it opens; with OpenSSL 3 that
// costs about 25 ms of CPU, which a download split into several ranged connections pays once per
// part, more than the handshake itself. One shared store (OpenSSL's X509_STORE is safe to share
// between connections and threads) is loaded on first use and kept for the life of the process.

#include <openssl/x509.h>

#include <string>

#include "core/error.h"

namespace kestrel {

// The store for `ca_file` and `ca_dir` (an OpenSSL hashed directory; either may be empty), with
// the verification flags curl would set on its own. Fails (kind tls) when no certificate could be
// loaded from them; the handshake that asked then fails as a TLS failure. A store with a
// directory is written to as certificates are looked up in it, which OpenSSL 3.0 does not guard
// against concurrent handshakes: give a directory only when there is no file.
Result<X509_STORE*> shared_trust_store(const std::string& ca_file, const std::string& ca_dir);

}  // namespace kestrel
