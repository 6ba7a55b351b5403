#include "net/http_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "core/log.h"
#include "core/settings.h"
#include "core/utf8.h"
#include "net/proxy.h"
#include "net/proxy_credentials.h"
#include "net/trust_store.h"
#include "net/url.h"
#include "system/kerberos.h"

namespace kestrel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMaxRedirects = 10;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The issuer of the certificate that failed verification in the handshake running on this thread
// (curl runs a handle's handshake inside curl_multi_perform, on the thread of stream()).
thread_local std::string* refused_issuer = nullptr;

int remember_refused_issuer(int preverify_ok, X509_STORE_CTX* store) {
  if (preverify_ok == 0 && refused_issuer != nullptr && refused_issuer->empty()) {
    if (X509* cert = X509_STORE_CTX_get_current_cert(store)) {
      char name[512] = {0};
      X509_NAME_oneline(X509_get_issuer_name(cert), name, sizeof(name) - 1);
      *refused_issuer = name;
    }
  }
  return preverify_ok;
}

// The issuer of a certificate refused while this request's handshakes run on this thread.
class RefusedIssuer {
 public:
  RefusedIssuer() { refused_issuer = &name_; }
  ~RefusedIssuer() { refused_issuer = nullptr; }
  RefusedIssuer(const RefusedIssuer&) = delete;
  RefusedIssuer& operator=(const RefusedIssuer&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

ErrorKind kind_of(CURLcode code, bool through_proxy) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return ErrorKind::proxy;
    case CURLE_COULDNT_CONNECT:
      return through_proxy ? ErrorKind::proxy : ErrorKind::network;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return ErrorKind::tls;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
      return ErrorKind::internal;
    default:
      return ErrorKind::network;
  }
}

std::unexpected<Error> fail_at(std::string text, ErrorKind kind, std::string detail,
                               std::optional<std::string> host) {
  Error e(std::move(text), kind, std::move(detail));
  e.host = std::move(host);
  return std::unexpected<Error>(std::move(e));
}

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

// Names the proxy (host and port, never its credentials) so the user knows which one to check.
std::string proxy_failure_text(const std::string& proxy, std::optional<int> status,
                               const std::string& cause) {
  const std::string name = host_of(proxy).value_or("(unnamed)");
  if (status == 407)
    return "the proxy " + name + " asks for a user name and password (HTTP 407)";
  if (status)
    return "the proxy " + name + " refused the request (HTTP " + std::to_string(*status) + ")";
  return "could not use the proxy " + name + ": " + cause;
}

// The proxy itself failed (unreachable, or refused the tunnel), so another way may still work;
// a 407 asks for a sign-in, which no other proxy will answer.
bool proxy_unusable(const Error& error) {
  return error.kind == ErrorKind::proxy && error.status != 407;
}

// A sign-in the user typed for this proxy, unless the proxy's address carries its own; curl
// keeps copies, and ours is wiped at once.
void apply_typed_sign_in(CURL* h, const std::string& proxy) {
  std::optional<ProxyCredentials> typed;
  if (!proxy.empty() && !find_userinfo(proxy))
    typed = proxy_credentials_for(host_of(proxy).value_or(""));
  curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, typed ? typed->user.c_str() : nullptr);
  curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, typed ? typed->password.c_str() : nullptr);
  if (typed)
    OPENSSL_cleanse(typed->password.data(), typed->password.size());
}

// ---- Easy-handle set-up: everything about the handle that stays the same for every hop.

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// One request's curl handles and what they point into. curl keeps pointers to the error buffer,
// the header list and the form, so this stays where it was built until the request is over.
struct EasyRequest {
  std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
  std::unique_ptr<CURLM, MultiDeleter> multi{curl_multi_init()};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  char errbuf[CURL_ERROR_SIZE] = {0};

  EasyRequest() = default;
  EasyRequest(const EasyRequest&) = delete;
  EasyRequest& operator=(const EasyRequest&) = delete;

  CURL* handle() const { return easy.get(); }
  // curl's own words for a failed hop: what it wrote into the error buffer, else the code's text.
  std::string failure_text(CURLcode code) const {
    return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  }
};

void set_transport_options(CURL* h, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, hop by hop, so that each hop gets the proxy rule of its own
  // scheme (curl would keep the first hop's proxy for all of them).
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
}

void set_tls_options(CURL* h, const std::string& ca_file) {
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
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

Result<void> set_up_request(EasyRequest& e, const HttpRequest& request,
                            const HttpClient::Options& options) {
  if (!e.easy || !e.multi)
    return fail("could not create an HTTP request handle");
  CURL* h = e.handle();
  set_transport_options(h, e.errbuf);
  set_tls_options(h, options.ca_file);
  const auto connect_timeout = request.connect_timeout.value_or(options.connect_timeout);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  if (auto headers = set_request_headers(e, request.headers); !headers)
    return headers;
  return set_method_and_body(e, request);
}

// ---- The body sink: what curl's header, body and progress callbacks fill in.

thread_local const std::atomic<bool>* thread_abandon_flag = nullptr;

struct ResponseSink {
  CURL* easy = nullptr;
  const HttpHeadHandler* on_head = nullptr;
  const HttpBodyHandler* on_body = nullptr;
  RunClock* clock = nullptr;

  HttpResponse response;
  bool in_headers = false;
  bool final_head = false;  // the final response's headers are complete
  bool stopped_by_head = false;
  bool stopped_by_body = false;
  // A plain-http request sent through a proxy: a 407 there is the proxy's, never final.
  bool through_proxy = false;

  Clock::time_point last_activity = Clock::now();
  curl_off_t last_dl = 0;
  curl_off_t last_ul = 0;

  // Any byte of the answer, headers too, shows the connection alive and feeds the run's clock.
  void heard(size_t n) {
    last_activity = Clock::now();
    if (clock != nullptr)
      clock->received(n);
  }

  // The next hop of a redirect answers afresh.
  void start_next_hop() {
    response = HttpResponse{};
    in_headers = false;
    last_dl = 0;
    last_ul = 0;
  }
};

// A new status line: a redirect hop or an interim 1xx response came before.
void begin_response(ResponseSink& t, std::string_view line) {
  t.response.headers.clear();
  t.response.status = 0;
  t.in_headers = true;
  auto sp = line.find(' ');
  if (sp != std::string_view::npos) {
    t.response.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
  }
}

// Interim and followed-redirect responses are not final.
bool is_final_response(const ResponseSink& t) {
  const long status = t.response.status;
  if (status >= 100 && status < 200)
    return false;
  if (status >= 300 && status < 400 && t.response.header("Location"))
    return false;
  // curl answers the challenge itself when the proxy's address holds credentials; a 407 left at
  // the end is reported as the proxy's failure, and its body is not the page asked for.
  return !(status == 407 && t.through_proxy);
}

// The end of one response's headers; for the final one, the caller's head handler decides
// whether the body is wanted (false: stop the transfer here).
bool end_of_head(ResponseSink& t) {
  t.in_headers = false;
  if (!is_final_response(t))
    return true;
  t.final_head = true;
  char* effective = nullptr;
  if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    t.response.url = effective;
  }
  if (t.on_head && *t.on_head && !(*t.on_head)(t.response)) {
    t.stopped_by_head = true;
    return false;
  }
  return true;
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<ResponseSink*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  t->heard(n);
  if (line.starts_with("HTTP/")) {
    begin_response(*t, line);
    return n;
  }
  if (!t->in_headers)
    return n;
  std::string_view content = trim(line);
  if (content.empty())
    return end_of_head(*t) ? n : 0;
  auto colon = content.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(trim(content.substr(0, colon))),
                                     std::string(trim(content.substr(colon + 1))));
  }
  return n;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<ResponseSink*>(user);
  const size_t n = size * count;
  t->heard(n);
  if (!t->final_head)
    return n;  // body of a redirect or interim response
  if (t->on_body && *t->on_body && !(*t->on_body)(std::string_view(data, n))) {
    t->stopped_by_body = true;
    return 0;
  }
  // Time spent in the receiver (a full progress channel holding the writer back) is not idleness
  // of the connection.
  t->last_activity = Clock::now();
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<ResponseSink*>(user);
  if (dlnow != t->last_dl || ulnow != t->last_ul) {
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    t->last_activity = Clock::now();
  }
  return 0;
}

void attach_sink(CURL* h, ResponseSink& t) {
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Fewer, larger pieces for the body handler: one write and one lock per 256 KiB at most.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
}

// ---- The transfer clock: what may end a hop before curl does.

// Our own loop rather than curl_easy_perform: curl's low-speed limit fires late after a burst,
// while waking up at the idle deadline makes the read timeout exact.
class TransferClock {
 public:
  enum class Cut { none, abandoned, run_over, idle, too_slow };

  TransferClock(const HttpRequest& request, std::chrono::milliseconds read_timeout)
      : request_(request),
        read_timeout_(read_timeout),
        abandon_(request.abandon != nullptr ? request.abandon : thread_abandon_flag) {}

  // Looked at between two turns of curl; once it cuts, the hop ends.
  Cut check(CURL* h, ResponseSink& t, const std::string& host);
  // How long curl may wait for the connection before check() must look again.
  int wait_ms() const {
    // Short enough that the run's clock is looked at several times a second.
    return static_cast<int>(std::clamp<long long>((read_timeout_ - idle_).count(), 1, 100));
  }
  Cut cut() const { return cut_; }
  // Why the hop was cut, naming the address (`url`; `where` is it without userinfo).
  Error failure(const std::string& url, const std::string& where) const;

 private:
  bool slower_than_floor(Clock::time_point now, curl_off_t received);

  const HttpRequest& request_;
  const std::chrono::milliseconds read_timeout_;
  const std::atomic<bool>* const abandon_;
  Cut cut_ = Cut::none;
  std::optional<RunClock::Expiry> run_over_;
  std::chrono::milliseconds idle_{0};
  std::optional<Clock::time_point> window_start_;
  curl_off_t window_bytes_ = 0;
};

TransferClock::Cut TransferClock::check(CURL* h, ResponseSink& t, const std::string& host) {
  if (abandon_ != nullptr && abandon_->load())
    return cut_ = Cut::abandoned;
  if (request_.clock != nullptr) {
    run_over_ = request_.clock->check(host);
    if (run_over_)
      return cut_ = Cut::run_over;
  }
  // The idle clock starts once connected; before that the connect timeout governs.
  curl_off_t connected = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
  const auto now = Clock::now();
  if (connected == 0)
    t.last_activity = now;
  idle_ = std::chrono::duration_cast<std::chrono::milliseconds>(now - t.last_activity);
  if (idle_ >= read_timeout_)
    return cut_ = Cut::idle;
  if (connected != 0 && slower_than_floor(now, t.last_dl))
    return cut_ = Cut::too_slow;
  return Cut::none;
}

// The request's own speed floor, measured over whole windows from the connection on.
bool TransferClock::slower_than_floor(Clock::time_point now, curl_off_t received) {
  if (request_.low_speed_limit == 0 || request_.low_speed_window.count() <= 0)
    return false;
  if (!window_start_) {
    window_start_ = now;
    window_bytes_ = received;
    return false;
  }
  if (now - *window_start_ < request_.low_speed_window)
    return false;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - *window_start_).count() / 1000.0;
  const auto got = static_cast<double>(received - window_bytes_);
  if (got < static_cast<double>(request_.low_speed_limit) * seconds)
    return true;
  window_start_ = now;
  window_bytes_ = received;
  return false;
}

Error TransferClock::failure(const std::string& url, const std::string& where) const {
  auto timed_out = [&](const std::string& text) {
    return fail_at(text, ErrorKind::timeout, text + ": " + where, host_of(url)).error();
  };
  switch (cut_) {
    case Cut::abandoned:
      return fail_at("request abandoned", ErrorKind::cancelled, "request abandoned: " + where,
                     host_of(url))
          .error();
    case Cut::run_over:
      return run_clock_error(*run_over_, request_.clock->limits(), where);
    case Cut::idle:
      return timed_out("operation timed out: no data received for " +
                       std::to_string(read_timeout_.count()) + " milliseconds");
    case Cut::too_slow:
      return timed_out("operation too slow: less than " + std::to_string(request_.low_speed_limit) +
                       " bytes/sec received over " +
                       std::to_string(request_.low_speed_window.count()) + " milliseconds");
    case Cut::none:
      break;
  }
  return Error("the transfer clock ended a transfer it did not cut");
}

// Whether curl reported this handle done; reads every queued message.
bool transfer_done(CURLM* multi, CURLcode& result) {
  int queued = 0;
  bool done = false;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE) {
      result = msg->data.result;
      done = true;
    }
  }
  return done;
}

// Drives one hop until curl ends it or the transfer clock cuts it; curl's result for the hop.
Result<CURLcode> run_hop(EasyRequest& e, ResponseSink& t, TransferClock& clock,
                         const std::string& host) {
  CURLM* multi = e.multi.get();
  CURL* h = e.handle();
  if (CURLMcode added = curl_multi_add_handle(multi, h); added != CURLM_OK)
    return fail(curl_multi_strerror(added));
  t.last_activity = Clock::now();
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(multi, h);
      return fail(curl_multi_strerror(mc));
    }
    if (transfer_done(multi, result) || running == 0)
      break;
    if (clock.check(h, t, host) != TransferClock::Cut::none)
      break;
    curl_multi_poll(multi, nullptr, 0, clock.wait_ms(), nullptr);
  }
  curl_multi_remove_handle(multi, h);
  return result;
}

// ---- One hop: its route, its time left, and how curl's end of it ends the request.

// Where one hop goes and through which proxy ("" for direct); `where` is the address without
// userinfo, as errors show it.
struct Hop {
  std::string url;
  std::string proxy;
  std::string where;
};

// The proxy for this hop's own address: the request's chosen way for the first hop (the last
// one when there are fewer), the best way for a redirect's target.
std::string proxy_for_hop(const std::vector<ProxyRoute>& routes, int hop, std::size_t chosen) {
  return routes[hop == 0 ? std::min(chosen, routes.size() - 1) : 0].proxy;
}

void aim_hop(CURL* h, const Hop& hop, bool proxy_negotiate) {
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  // The empty string keeps curl from picking up proxy variables by itself, so a rule never leaks
  // to the other scheme.
  curl_easy_setopt(h, CURLOPT_PROXY, hop.proxy.c_str());
  // Our rules decided already; curl must not apply NO_PROXY a second time.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(
      h, CURLOPT_PROXYAUTH,
      static_cast<long>(proxy_negotiate ? CURLAUTH_ANY : CURLAUTH_ANY & ~CURLAUTH_NEGOTIATE));
  apply_typed_sign_in(h, hop.proxy);
}

// A total limit covers every hop together: each hop gets what the ones before it left.
Result<void> limit_to_time_left(CURL* h, const HttpRequest& request, Clock::time_point started,
                                const std::string& url) {
  if (!request.total_timeout)
    return {};
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  const auto left = *request.total_timeout - spent;
  if (left.count() <= 0) {
    std::string text = "operation timed out after " +
                       std::to_string(request.total_timeout->count()) + " milliseconds";
    return fail_at(text, ErrorKind::timeout, text + ": " + redact_userinfo(url), host_of(url));
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  return {};
}

// Through a proxy, an https request that never got a tunnel, or an http request that never got a
// status (a working proxy answers 502 for a server it cannot reach), failed at the proxy itself.
bool failed_at_proxy(CURL* h, const Hop& hop, const ResponseSink& t) {
  long tunnel = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &tunnel);
  return !hop.proxy.empty() && (scheme_is(hop.url, "https") ? tunnel == 0 : t.response.status == 0);
}

// The status a proxy refused the tunnel with, if it did.
std::optional<int> refused_tunnel(CURL* h, const Hop& hop) {
  long connect_code = 0;
  if (!hop.proxy.empty() &&
      curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code) == CURLE_OK &&
      connect_code != 0 && (connect_code < 200 || connect_code > 299)) {
    return static_cast<int>(connect_code);
  }
  return std::nullopt;
}

// curl's failure of a hop as the user needs it: its kind, the proxy named when the proxy failed,
// the refused certificate's issuer.
Error transfer_failure(const EasyRequest& e, CURLcode code, const ResponseSink& t, const Hop& hop,
                       const std::string& issuer) {
  std::string text = e.failure_text(code);
  ErrorKind kind = kind_of(code, !hop.proxy.empty());
  if (code == CURLE_OUT_OF_MEMORY && t.response.status != 0) {
    // What curl calls out of memory after a status line is an answer too large to take in
    // (a header of hundreds of kilobytes): the server's fault.
    text = "the server's answer is too large to read (" + text + ")";
    kind = ErrorKind::http;
  }
  if (failed_at_proxy(e.handle(), hop, t) &&
      (kind == ErrorKind::network || kind == ErrorKind::tls)) {
    text = "the proxy failed before reaching the server (" + text + ")";
    kind = ErrorKind::proxy;
  }
  std::string detail = text + ": " + hop.where;
  const std::optional<int> status = refused_tunnel(e.handle(), hop);
  if (status) {
    kind = ErrorKind::proxy;
    detail = "proxy answered " + std::to_string(*status) + ": " + hop.where;
  }
  if (kind == ErrorKind::proxy)
    text = proxy_failure_text(hop.proxy, status, text);
  const bool refused_certificate = kind == ErrorKind::tls && !issuer.empty();
  if (refused_certificate) {
    detail +=
        " (certificate of " + host_of(hop.url).value_or("?") + " refused, issuer: " + issuer + ")";
  }
  // A proxy failure names the proxy (the address it was asked for is in the detail); the
  // proxy's password never leaves this function.
  Error failed = fail_at(std::move(text), kind, std::move(detail),
                         kind == ErrorKind::proxy ? host_of(hop.proxy) : host_of(hop.url))
                     .error();
  failed.status = status;
  if (refused_certificate)
    failed.issuer = issuer;
  return failed;
}

// How a hop that curl ended ends the request: with the final response or a failure; nothing when
// it was a redirect to follow.
std::optional<Result<HttpResponse>> hop_end(const EasyRequest& e, CURLcode code, ResponseSink& t,
                                            const Hop& hop, const std::string& issuer) {
  if (t.stopped_by_head)
    return std::move(t.response);
  if (t.stopped_by_body)
    return fail("transfer stopped by receiver");
  if (code != CURLE_OK)
    return fail(transfer_failure(e, code, t, hop, issuer));
  if (t.final_head)
    return std::move(t.response);
  if (t.through_proxy && t.response.status == 407) {
    auto failed = fail_at(proxy_failure_text(hop.proxy, 407, ""), ErrorKind::proxy,
                          "proxy answered 407: " + hop.where, host_of(hop.proxy));
    failed.error().status = 407;
    return failed;
  }
  return std::nullopt;
}

// ---- The redirect rule: a 3xx with a Location is followed like a browser, at most 10 in a row.

// The next hop's address, or why the redirect cannot be followed: the server's doing, not the
// installer's.
Result<std::string> redirect_target(CURL* h, const HttpRequest& request, const Hop& hop,
                                    const HttpResponse& response, int hops_done) {
  auto bad_redirect = [&](const std::string& text) {
    auto failed = fail_at(text, ErrorKind::http, text, host_of(hop.url));
    failed.error().status = static_cast<int>(response.status);
    return failed;
  };
  auto unusable = [&] {
    return bad_redirect("redirect from " + hop.where + " to an unusable address: " +
                        redact_userinfo(response.header("Location").value_or("")));
  };
  char* next = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
  if (!next)
    return unusable();
  if (hops_done == kMaxRedirects) {
    return bad_redirect("Maximum (" + std::to_string(kMaxRedirects) +
                        ") redirects followed, the last from " + hop.where);
  }
  std::string target = next;
  // curl joins a Location without checking it ("http://[::1" comes back as is); followed, it would
  // fail as a network error, be retried, and be put to the system's proxy settings.
  if (!Url::parse(target))
    return unusable();
  if (!scheme_is(target, "http") && !scheme_is(target, "https")) {
    return bad_redirect("redirect from " + hop.where +
                        " to an address that is not http or https: " + redact_userinfo(target));
  }
  if (request.https_only_redirects && scheme_is(hop.url, "https") && !scheme_is(target, "https")) {
    return bad_redirect("redirect from " + hop.where +
                        " to an address that is not https: " + redact_userinfo(target));
  }
  return target;
}

// As browsers do: a 303 turns anything but HEAD into GET, a 301 or 302 turns a POST into GET.
void switch_method_for_redirect(CURL* h, const HttpRequest& request, long status) {
  if ((status == 303 && request.method != "HEAD") ||
      ((status == 301 || status == 302) && (request.method == "POST" || !request.form.empty()))) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
}

// A look-up of the proxy settings waits under the request's clock and its abandon flag.
RouteWait route_wait(const HttpRequest& request) {
  return {request.clock, request.abandon != nullptr ? request.abandon : thread_abandon_flag};
}

}  // namespace

void abandon_requests_on_this_thread_when(const std::atomic<bool>* flag) {
  thread_abandon_flag = flag;
}

Error run_clock_error(const RunClock::Expiry& expiry, const RunClock::Limits& limits,
                      std::string_view where) {
  const std::string host = expiry.host.empty() ? std::string("the server") : expiry.host;
  std::string text;
  if (expiry.too_slow) {
    text = "download too slow: less than " + std::to_string(limits.low_speed_limit) +
           " bytes/s received from " + host + " over " + std::to_string(expiry.waited.count()) +
           " milliseconds";
  } else {
    text = "operation timed out: no data received from " + host + " for " +
           std::to_string(expiry.waited.count()) + " milliseconds";
  }
  Error e(text, ErrorKind::timeout, where.empty() ? text : text + ": " + std::string(where));
  if (!expiry.host.empty())
    e.host = expiry.host;
  return e;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (iequals(it->first, name))
      return it->second;
  }
  return std::nullopt;
}

std::optional<std::chrono::seconds> retry_after_of(const HttpResponse& response) {
  const auto value = response.header("Retry-After");
  if (!value || value->empty())
    return std::nullopt;
  if (std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (value->size() > 9)
      return std::chrono::seconds(999'999'999);
    return std::chrono::seconds(std::stol(*value));
  }
  const time_t when = curl_getdate(value->c_str(), nullptr);
  if (when < 0)
    return std::nullopt;
  const time_t now = std::time(nullptr);
  return std::chrono::seconds(when > now ? when - now : 0);
}

HttpClient::HttpClient(Options options) : options_(std::move(options)) {
  global_init();
}

std::vector<ProxyRoute> HttpClient::routes_for(std::string_view url, RouteWait wait) const {
  EnvProxyRule env{options_.http_proxy, options_.https_proxy, options_.no_proxy};
  return (options_.router ? options_.router : system_proxy_router())->routes_for(env, url, wait);
}

bool HttpClient::negotiate_with_proxies() const {
  if (!options_.proxy_negotiate)
    return false;
  std::call_once(ticket_->looked, [this] { ticket_->held = platform::has_kerberos_ticket(); });
  return ticket_->held;
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  std::string body;
  HttpHeadHandler no_head;
  HttpBodyHandler keep = [&body](std::string_view piece) {
    body.append(piece);
    return true;
  };
  auto response = stream(request, no_head, keep);
  if (!response)
    return response;
  response->body = std::move(body);
  return response;
}

namespace {

// Another way may still work when this one failed at a proxy that is not asking for a sign-in,
// before anything of the answer came, and there is a way left to try.
bool next_way_may_work(const Result<HttpResponse>& result, bool answered, std::size_t way,
                       std::size_t ways) {
  return !result && !answered && way + 1 < ways && proxy_unusable(result.error());
}

}  // namespace

Result<HttpResponse> HttpClient::stream(const HttpRequest& request, const HttpHeadHandler& on_head,
                                        const HttpBodyHandler& on_body) const {
  const std::size_t ways = routes_for(request.url, route_wait(request)).size();
  HttpRequest attempt = request;
  for (;; ++attempt.proxy_route) {
    bool answered = false;
    HttpHeadHandler head = [&](const HttpResponse& response) {
      answered = true;
      return on_head ? on_head(response) : true;
    };
    HttpBodyHandler body = [&](std::string_view piece) {
      answered = true;
      return on_body(piece);
    };
    auto result = stream_one_way(attempt, head, body);
    if (!next_way_may_work(result, answered, attempt.proxy_route, ways))
      return result;
    KLOG_INFO("kestrel", "{}; trying the next way for {}", result.error().detail,
              host_of(request.url).value_or(std::string()));
  }
}

Result<HttpResponse> HttpClient::stream_one_way(const HttpRequest& request,
                                                const HttpHeadHandler& on_head,
                                                const HttpBodyHandler& on_body) const {
  EasyRequest easy;
  ResponseSink sink;
  sink.easy = easy.handle();
  sink.on_head = &on_head;
  sink.on_body = &on_body;
  sink.clock = request.clock;
  RunClockScope charged(request.clock);
  if (auto ready = set_up_request(easy, request, options_); !ready)
    return fail(std::move(ready.error()));
  attach_sink(easy.handle(), sink);
  RefusedIssuer issuer;
  TransferClock clock(request, request.idle_timeout.value_or(options_.read_timeout));

  const auto started = Clock::now();
  Hop hop;
  hop.url = request.url;
  for (int hops_done = 0;; ++hops_done) {
    hop.proxy =
        proxy_for_hop(routes_for(hop.url, route_wait(request)), hops_done, request.proxy_route);
    hop.where = redact_userinfo(hop.url);
    sink.through_proxy = !hop.proxy.empty() && !scheme_is(hop.url, "https");
    aim_hop(easy.handle(), hop, !hop.proxy.empty() && negotiate_with_proxies());
    if (auto timed = limit_to_time_left(easy.handle(), request, started, hop.url); !timed)
      return fail(std::move(timed.error()));
    easy.errbuf[0] = 0;

    auto code = run_hop(easy, sink, clock, host_of(hop.url).value_or(std::string()));
    if (!code)
      return fail(std::move(code.error()));
    if (clock.cut() != TransferClock::Cut::none)
      return fail(clock.failure(hop.url, hop.where));
    if (auto end = hop_end(easy, *code, sink, hop, issuer.name()))
      return std::move(*end);

    auto next = redirect_target(easy.handle(), request, hop, sink.response, hops_done);
    if (!next)
      return fail(std::move(next.error()));
    switch_method_for_redirect(easy.handle(), request, sink.response.status);
    hop.url = std::move(*next);
    sink.start_next_hop();
  }
}

namespace {

// Empty values count as unset, as they do for curl and most tools.
std::optional<std::string> proxy_from_env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value && *value && is_valid_utf8(value))
      return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

Result<std::shared_ptr<const HttpClient>> create_http_client(
    const Settings& settings, std::optional<std::chrono::milliseconds> timeout) {
  HttpClient::Options options;
  auto http_proxy = proxy_from_env("HTTP_PROXY", "http_proxy");
  auto https_proxy = proxy_from_env("HTTPS_PROXY", "https_proxy");
  if (http_proxy) {
    KLOG_INFO("kestrel", "use http proxy: {}", redact_proxy(*http_proxy));
    auto checked = check_proxy_address(*http_proxy);
    if (!checked)
      return std::unexpected(checked.error());
    options.http_proxy = std::move(*checked);
  } else if (https_proxy) {
    KLOG_INFO("kestrel", "use https proxy: {}", redact_proxy(*https_proxy));
    auto checked = check_proxy_address(*https_proxy);
    if (!checked)
      return std::unexpected(checked.error());
    options.https_proxy = std::move(*checked);
  }
  options.proxy_negotiate = true;
  if (auto no_proxy = proxy_from_env("no_proxy", "NO_PROXY"))
    options.no_proxy = std::move(*no_proxy);
  const auto t = timeout.value_or(settings.default_timeout);
  options.connect_timeout = t;
  options.read_timeout = t;
  options.ca_file = settings.ca_file;
  if (!options.ca_file.empty() && !std::filesystem::exists(options.ca_file)) {
    return fail("CA file " + options.ca_file + " does not exist");
  }
  global_init();
  return std::make_shared<const HttpClient>(std::move(options));
}

}  // namespace kestrel
