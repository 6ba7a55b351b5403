#include "net/curl_request.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <mutex>

#include "net/trust_store.h"

namespace kestrel::curl {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// The certificate that failed verification in the handshake running on this thread (curl runs a
// handle's handshake inside curl_multi_perform, on the thread of stream()).
thread_local RefusedIssuer* refused = nullptr;

int remember_refused_issuer(int preverify_ok, X509_STORE_CTX* store) {
  if (preverify_ok == 0 && refused != nullptr) {
    refused->remember(store);
  }
  return preverify_ok;
}

}  // namespace

RefusedIssuer::RefusedIssuer() {
  refused = this;
}

RefusedIssuer::~RefusedIssuer() {
  refused = nullptr;
}

// Verification stops at the first failure, which is the one that names the cause.
void RefusedIssuer::remember(X509_STORE_CTX* store) {
  if (error_ != 0) {
    return;
  }
  error_ = X509_STORE_CTX_get_error(store);
  if (X509* cert = X509_STORE_CTX_get_current_cert(store)) {
    char name[512] = {0};
    X509_NAME_oneline(X509_get_issuer_name(cert), name, sizeof(name) - 1);
    name_ = name;
  }
}

namespace {

// The process's shared store for the CA file in use: the configured one, else curl's built-in
// bundle, else curl's built-in directory. Unlike curl, never the bundle and the directory
// together: a directory's certificates are loaded while handshakes run, and the system's bundle
// holds the same authorities.
Result<X509_STORE*> trust_store_for(CURL* h, const std::string& ca_file) {
  char* default_file = nullptr;
  char* default_dir = nullptr;
  curl_easy_getinfo(h, CURLINFO_CAINFO, &default_file);
  curl_easy_getinfo(h, CURLINFO_CAPATH, &default_dir);
  std::string file = !ca_file.empty() ? ca_file : default_file ? default_file : "";
  std::error_code ec;
  if (ca_file.empty() && !file.empty() && !std::filesystem::exists(file, ec)) {
    file.clear();
  }
  return shared_trust_store(file, file.empty() && default_dir != nullptr ? default_dir : "");
}

// Runs as each TLS connection is set up (so a plain-HTTP request never loads the store): hands it
// the process's shared store, and remembers the issuer of a refused certificate.
CURLcode prepare_tls(CURL* h, void* ssl_ctx, void* ca_file) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  auto trust = trust_store_for(h, *static_cast<const std::string*>(ca_file));
  if (!trust) {
    // Only a code crosses curl's callback; the handshake fails as a TLS failure.
    return CURLE_SSL_CACERT_BADFILE;
  }
  SSL_CTX_set1_cert_store(ctx, *trust);
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), remember_refused_issuer);
  return CURLE_OK;
}

// Kept-alive connections stay open between requests, also while the installer runs other
// programs (the unpacker): those must not inherit them.
int close_on_exec(void*, curl_socket_t fd, curlsocktype) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0)
    (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  return CURL_SOCKOPT_OK;
}

void set_transport_options(CURL* h, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, hop by hop, so that each hop gets the proxy rule of its own
  // scheme (curl would keep the first hop's proxy for all of them).
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, close_on_exec);
}

void set_tls_options(CURL* h, const std::string& ca_file) {
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // OpenSSL's security level refuses TLS 1.0 and 1.1 handshakes anyway, but only after agreeing
  // on them, with a cause about signature algorithms; asked for 1.2 at least, such a server
  // answers "protocol version", which says what is wrong.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // prepare_tls hands every connection the shared store instead of curl loading one of its own.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, prepare_tls);
  // curl hands the pointer back to prepare_tls; the client's options outlive every request.
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ca_file);
}

// A header or form part that could not be added would send another request than the one asked
// for (a ranged request without its Range), so that is a failure, not a smaller request.
Result<void> set_request_headers(EasyRequest& e, const HttpHeaders& headers) {
  // An empty Expect: keeps curl from waiting for "100 Continue" before a large upload.
  e.headers.reset(curl_slist_append(nullptr, "Expect:"));
  if (!e.headers)
    return fail("could not build the request's headers");
  for (const auto& [name, value] : headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // Appending keeps the list's head; only a failure returns another pointer (null).
    if (curl_slist_append(e.headers.get(), line.c_str()) == nullptr)
      return fail("could not build the request's headers");
  }
  curl_easy_setopt(e.handle(), CURLOPT_HTTPHEADER, e.headers.get());
  return {};
}

Result<void> set_form(EasyRequest& e, const std::vector<FormPart>& form) {
  e.mime.reset(curl_mime_init(e.handle()));
  if (!e.mime)
    return fail("could not build the request's form");
  for (const auto& part : form) {
    curl_mimepart* p = curl_mime_addpart(e.mime.get());
    CURLcode added = p == nullptr ? CURLE_OUT_OF_MEMORY : curl_mime_name(p, part.name.c_str());
    if (added == CURLE_OK)
      added = curl_mime_data(p, part.value.data(), part.value.size());
    if (added == CURLE_OK && !part.filename.empty())
      added = curl_mime_filename(p, part.filename.c_str());
    if (added == CURLE_OK && !part.content_type.empty())
      added = curl_mime_type(p, part.content_type.c_str());
    if (added != CURLE_OK)
      return fail("could not build the request's form: " + std::string(curl_easy_strerror(added)));
  }
  curl_easy_setopt(e.handle(), CURLOPT_MIMEPOST, e.mime.get());
  return {};
}

Result<void> set_method_and_body(EasyRequest& e, const HttpRequest& request) {
  CURL* h = e.handle();
  if (!request.form.empty()) {
    return set_form(e, request.form);
  }
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    return fail("unsupported HTTP method " + request.method);
  }
  return {};
}

}  // namespace

Result<void> set_up_request(EasyRequest& e, const HttpRequest& request,
                            const HttpClient::Options& options, CURLSH* share) {
  if (!e.easy)
    return fail("could not create an HTTP request handle");
  CURL* h = e.handle();
  if (share != nullptr)
    curl_easy_setopt(h, CURLOPT_SHARE, share);
  set_transport_options(h, e.errbuf);
  set_tls_options(h, options.ca_file);
  const auto connect_timeout = request.connect_timeout.value_or(options.connect_timeout);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  KESTREL_TRY(set_request_headers(e, request.headers));
  return set_method_and_body(e, request);
}

}  // namespace kestrel::curl
