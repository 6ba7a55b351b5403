// One request's curl handles, set up for everything that stays the same across its redirect hops:
// the transport (http and https only, no signals, our User-Agent, redirects left to us), TLS
// against the process's shared trust store with the refused certificate's issuer remembered, the
// connect timeout, the headers and the method with its body or form. The easy handle is the
// request's own; the multi handle, which holds the kept-alive connections, is lent by the
// client's connection pool. Internal to the HTTP client.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "core/error.h"
#include "net/connection_pool.h"
#include "net/http_client.h"

namespace kestrel::curl {

void global_init();

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// curl keeps pointers to the error buffer, the header list and the form, so this stays where it
// was built until the request is over.
struct EasyRequest {
  // Declared before the easy handle, which is thus cleaned up first: the lease holds the pool
  // whose share the handle uses.
  Lease lease;
  std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  char errbuf[CURL_ERROR_SIZE] = {0};

  EasyRequest() = default;
  EasyRequest(const EasyRequest&) = delete;
  EasyRequest& operator=(const EasyRequest&) = delete;

  CURL* handle() const { return easy.get(); }
  CURLM* multi() const { return lease.multi(); }
  // curl's own words for a failed hop: what it wrote into the error buffer, else the code's text.
  std::string failure_text(CURLcode code) const {
    return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  }
};

// Fails when a handle, a header or a form part could not be made: a request without them would
// be another request than the one asked for (a ranged request without its Range). `share` (may
// be null) is the pool's TLS session and DNS cache.
Result<void> set_up_request(EasyRequest& e, const HttpRequest& request,
                            const HttpClient::Options& options, CURLSH* share);

// The first certificate refused while this request's handshakes run on this thread (curl runs a
// handle's handshake inside curl_multi_perform, on the thread of the request): why OpenSSL
// refused it and the name of its issuer.
class RefusedIssuer {
 public:
  RefusedIssuer();
  ~RefusedIssuer();
  RefusedIssuer(const RefusedIssuer&) = delete;
  RefusedIssuer& operator=(const RefusedIssuer&) = delete;
  const std::string& name() const { return name_; }
  // OpenSSL's verification error (X509_V_ERR_...), 0 while no certificate was refused.
  int error() const { return error_; }
  // From the verification callback.
  void remember(X509_STORE_CTX* store);

 private:
  std::string name_;
  int error_ = 0;
};

}  // namespace kestrel::curl
