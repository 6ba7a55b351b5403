#include "net/trust_store.h"

#include <map>
#include <mutex>
#include <utility>

namespace kestrel {

Result<X509_STORE*> shared_trust_store(const std::string& ca_file, const std::string& ca_dir) {
  static std::mutex mutex;
  // Never freed, not even at exit: connections of any thread may hold a store until the very end.
  static auto* stores = new std::map<std::pair<std::string, std::string>, X509_STORE*>();
  std::lock_guard lock(mutex);
  const auto key = std::make_pair(ca_file, ca_dir);
  if (const auto found = stores->find(key); found != stores->end()) {
    return found->second;
  }
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) {
    return fail("could not create a certificate store");
  }
  const bool file_loaded = !ca_file.empty() && X509_STORE_load_file(store, ca_file.c_str()) == 1;
  const bool dir_added = !ca_dir.empty() && X509_STORE_load_path(store, ca_dir.c_str()) == 1;
  if (!file_loaded && !(ca_file.empty() && dir_added)) {
    // Not cached: a file repaired or a directory filled later is loaded by the next handshake.
    X509_STORE_free(store);
    const std::string from = !ca_file.empty() ? ca_file : ca_dir.empty() ? "(none)" : ca_dir;
    return fail("no certificate authority could be loaded from " + from +
                    " (PEM certificates are expected)",
                ErrorKind::tls);
  }
  // As curl sets them: a trusted certificate ends the chain even when the server sends its
  // issuer too, and an intermediate in the store is a trust anchor of its own.
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  // Sorted here, under the lock: OpenSSL 3.0 sorts the objects on the first lookup while holding
  // only a read lock, which two handshakes at once would race on.
  sk_X509_OBJECT_sort(X509_STORE_get0_objects(store));
  stores->emplace(key, store);
  return store;
}

}  // namespace kestrel
