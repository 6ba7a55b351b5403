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

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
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
X509_STORE* trust_store_for(CURL* h, const std::string& ca_file) {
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
  X509_STORE* trust = trust_store_for(h, *static_cast<const std::string*>(ca_file));
  if (trust == nullptr) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  SSL_CTX_set1_cert_store(ctx, trust);
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), remember_refused_issuer);
  return CURLE_OK;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

thread_local const std::atomic<bool>* thread_abandon_flag = nullptr;

// State of one request, shared with curl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const HttpHeadHandler* on_head = nullptr;
  const HttpBodyHandler* on_body = nullptr;

  HttpResponse response;
  bool in_headers = false;
  bool final_head = false;  // the final response's headers are complete
  bool stopped_by_head = false;
  bool stopped_by_body = false;
  // A plain-http request sent through a proxy: a 407 there is the proxy's, never final.
  bool through_proxy = false;

  RunClock* clock = nullptr;
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_dl = 0;
  curl_off_t last_ul = 0;
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  t->last_activity = Clock::now();
  if (t->clock != nullptr)
    t->clock->received(n);

  if (line.starts_with("HTTP/")) {
    // A new status line: a redirect hop or an interim 1xx response came before.
    t->response.headers.clear();
    t->response.status = 0;
    t->in_headers = true;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      t->response.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    }
    return n;
  }
  if (!t->in_headers)
    return n;

  std::string_view content = trim(line);
  if (!content.empty()) {
    auto colon = content.find(':');
    if (colon != std::string_view::npos) {
      t->response.headers.emplace_back(std::string(trim(content.substr(0, colon))),
                                       std::string(trim(content.substr(colon + 1))));
    }
    return n;
  }

  // End of one response's headers. Interim and followed-redirect responses are not final.
  t->in_headers = false;
  const long status = t->response.status;
  if (status >= 100 && status < 200)
    return n;
  if (status >= 300 && status < 400 && t->response.header("Location"))
    return n;
  // curl answers the challenge itself when the proxy's address holds credentials; a 407 left at
  // the end is reported as the proxy's failure, and its body is not the page asked for.
  if (status == 407 && t->through_proxy)
    return n;

  t->final_head = true;
  char* effective = nullptr;
  if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    t->response.url = effective;
  }
  if (t->on_head && *t->on_head && !(*t->on_head)(t->response)) {
    t->stopped_by_head = true;
    return 0;
  }
  return n;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = Clock::now();
  if (t->clock != nullptr)
    t->clock->received(n);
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
  auto* t = static_cast<Transfer*>(user);
  if (dlnow != t->last_dl || ulnow != t->last_ul) {
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    t->last_activity = Clock::now();
  }
  return 0;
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

bool scheme_is(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() && url[scheme.size()] == ':' &&
         iequals(url.substr(0, scheme.size()), scheme);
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

std::vector<ProxyRoute> HttpClient::routes_for(std::string_view url) const {
  EnvProxyRule env{options_.http_proxy, options_.https_proxy, options_.no_proxy};
  return (options_.router ? options_.router : system_proxy_router())->routes_for(env, url);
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

Result<HttpResponse> HttpClient::stream(const HttpRequest& request, const HttpHeadHandler& on_head,
                                        const HttpBodyHandler& on_body) const {
  const std::size_t ways = routes_for(request.url).size();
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
    if (result || answered || attempt.proxy_route + 1 >= ways || !proxy_unusable(result.error())) {
      return result;
    }
    KLOG_INFO("kestrel", "{}; trying the next way for {}", result.error().detail,
              host_of(request.url).value_or(std::string()));
  }
}

Result<HttpResponse> HttpClient::stream_one_way(const HttpRequest& request,
                                                const HttpHeadHandler& on_head,
                                                const HttpBodyHandler& on_body) const {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi)
    return fail("could not create an HTTP request handle");
  CURL* h = easy.get();

  Transfer t;
  t.easy = h;
  t.on_head = &on_head;
  t.on_body = &on_body;
  t.clock = request.clock;
  RunClockScope charged(request.clock);

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, hop by hop, so that each hop gets the proxy rule of its own
  // scheme (curl would keep the first hop's proxy for all of them).
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // prepare_tls hands every connection the shared store instead of curl loading one of its own.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, prepare_tls);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &options_.ca_file);

  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Fewer, larger pieces for the body handler: one write and one lock per 256 KiB at most.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
  std::string issuer;
  refused_issuer = &issuer;
  struct IssuerReset {
    ~IssuerReset() { refused_issuer = nullptr; }
  } issuer_reset;

  const auto connect_timeout = request.connect_timeout.value_or(options_.connect_timeout);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));

  // An empty Expect: keeps curl from waiting for "100 Continue" before a large upload.
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Expect:"));
  for (const auto& [name, value] : request.headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  if (!request.form.empty()) {
    mime.reset(curl_mime_init(h));
    for (const auto& part : request.form) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      curl_mime_name(p, part.name.c_str());
      curl_mime_data(p, part.value.data(), part.value.size());
      if (!part.filename.empty())
        curl_mime_filename(p, part.filename.c_str());
      if (!part.content_type.empty())
        curl_mime_type(p, part.content_type.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  } else if (request.method == "POST") {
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

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  // Our own loop rather than curl_easy_perform: curl's low-speed limit fires late after a burst,
  // while waking up at the idle deadline makes the read timeout exact.
  const auto read_timeout = request.idle_timeout.value_or(options_.read_timeout);
  bool idle_expired = false;
  bool too_slow = false;
  std::optional<RunClock::Expiry> run_over;
  bool abandoned = false;
  const std::atomic<bool>* abandon =
      request.abandon != nullptr ? request.abandon : thread_abandon_flag;
  std::string hop_host;
  const bool check_speed = request.low_speed_limit > 0 && request.low_speed_window.count() > 0;
  std::optional<Clock::time_point> window_start;
  curl_off_t window_bytes = 0;
  auto run_hop = [&]() -> Result<CURLcode> {
    curl_multi_add_handle(multi.get(), h);
    t.last_activity = Clock::now();
    CURLcode result = CURLE_OK;
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(multi.get(), h);
        return fail(curl_multi_strerror(mc));
      }
      int queued = 0;
      bool done = false;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done || running == 0)
        break;
      if (abandon != nullptr && abandon->load()) {
        abandoned = true;
        break;
      }
      if (request.clock != nullptr) {
        run_over = request.clock->check(hop_host);
        if (run_over)
          break;
      }

      // The idle clock starts once connected; before that the connect timeout governs.
      curl_off_t connected = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
      const auto now = Clock::now();
      if (connected == 0)
        t.last_activity = now;
      const auto idle =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - t.last_activity);
      if (idle >= read_timeout) {
        idle_expired = true;
        break;
      }
      if (check_speed && connected != 0) {
        if (!window_start) {
          window_start = now;
          window_bytes = t.last_dl;
        } else if (now - *window_start >= request.low_speed_window) {
          const auto seconds =
              std::chrono::duration_cast<std::chrono::milliseconds>(now - *window_start).count() /
              1000.0;
          const auto got = static_cast<double>(t.last_dl - window_bytes);
          if (got < static_cast<double>(request.low_speed_limit) * seconds) {
            too_slow = true;
            break;
          }
          window_start = now;
          window_bytes = t.last_dl;
        }
      }
      const auto left = read_timeout - idle;
      // Short enough that the run's clock is looked at several times a second.
      const int wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 1, 100));
      curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
    }
    curl_multi_remove_handle(multi.get(), h);
    return result;
  };

  const auto started = Clock::now();
  std::string url = request.url;
  for (int hop = 0;; ++hop) {
    // The way chosen for this hop's own address. The empty string keeps curl from picking up
    // proxy variables by itself, so a rule never leaks to the other scheme.
    const auto routes = routes_for(url);
    const std::string proxy =
        routes[hop == 0 ? std::min(request.proxy_route, routes.size() - 1) : 0].proxy;
    t.through_proxy = !proxy.empty() && !scheme_is(url, "https");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    // Our rules decided already; curl must not apply NO_PROXY a second time.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    curl_easy_setopt(
        h, CURLOPT_PROXYAUTH,
        static_cast<long>(options_.proxy_negotiate ? CURLAUTH_ANY
                                                   : CURLAUTH_ANY & ~CURLAUTH_NEGOTIATE));
    apply_typed_sign_in(h, proxy);
    if (request.total_timeout) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      const auto left = *request.total_timeout - spent;
      if (left.count() <= 0) {
        std::string text = "operation timed out after " +
                           std::to_string(request.total_timeout->count()) + " milliseconds";
        return fail_at(text, ErrorKind::timeout, text + ": " + redact_userinfo(url), host_of(url));
      }
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    errbuf[0] = 0;
    hop_host = host_of(url).value_or(std::string());

    auto result = run_hop();
    if (!result)
      return std::unexpected(result.error());
    const std::string where = redact_userinfo(url);
    if (abandoned) {
      return fail_at("request abandoned", ErrorKind::cancelled, "request abandoned: " + where,
                     host_of(url));
    }
    if (run_over) {
      return std::unexpected(run_clock_error(*run_over, request.clock->limits(), where));
    }
    if (idle_expired) {
      std::string text = "operation timed out: no data received for " +
                         std::to_string(read_timeout.count()) + " milliseconds";
      return fail_at(text, ErrorKind::timeout, text + ": " + where, host_of(url));
    }
    if (too_slow) {
      std::string text = "operation too slow: less than " +
                         std::to_string(request.low_speed_limit) + " bytes/sec received over " +
                         std::to_string(request.low_speed_window.count()) + " milliseconds";
      return fail_at(text, ErrorKind::timeout, text + ": " + where, host_of(url));
    }
    if (t.stopped_by_head)
      return std::move(t.response);
    if (t.stopped_by_body)
      return fail("transfer stopped by receiver");
    if (*result != CURLE_OK) {
      std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(*result));
      ErrorKind kind = kind_of(*result, !proxy.empty());
      if (*result == CURLE_OUT_OF_MEMORY && t.response.status != 0) {
        // What curl calls out of memory after a status line is an answer too large to take in
        // (a header of hundreds of kilobytes): the server's fault.
        text = "the server's answer is too large to read (" + text + ")";
        kind = ErrorKind::http;
      }
      long tunnel = 0;
      curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &tunnel);
      // Through a proxy, an https request that never got a tunnel, or an http request that never
      // got a status (a working proxy answers 502 for a server it cannot reach), failed at the
      // proxy itself.
      const bool at_proxy = scheme_is(url, "https") ? tunnel == 0 : t.response.status == 0;
      if (!proxy.empty() && at_proxy && (kind == ErrorKind::network || kind == ErrorKind::tls)) {
        text = "the proxy failed before reaching the server (" + text + ")";
        kind = ErrorKind::proxy;
      }
      std::string detail = text + ": " + where;
      std::optional<int> status;
      long connect_code = 0;
      if (!proxy.empty() &&
          curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code) == CURLE_OK &&
          connect_code != 0 && (connect_code < 200 || connect_code > 299)) {
        kind = ErrorKind::proxy;
        detail = "proxy answered " + std::to_string(connect_code) + ": " + where;
        status = static_cast<int>(connect_code);
      }
      if (kind == ErrorKind::proxy)
        text = proxy_failure_text(proxy, status, text);
      if (kind == ErrorKind::tls && !issuer.empty()) {
        detail +=
            " (certificate of " + host_of(url).value_or("?") + " refused, issuer: " + issuer + ")";
      }
      // A proxy failure names the proxy (the address it was asked for is in the detail); the
      // proxy's password never leaves this function.
      auto failed = fail_at(std::move(text), kind, std::move(detail),
                            kind == ErrorKind::proxy ? host_of(proxy) : host_of(url));
      failed.error().status = status;
      if (kind == ErrorKind::tls && !issuer.empty())
        failed.error().issuer = issuer;
      return failed;
    }
    if (t.final_head)
      return std::move(t.response);
    if (t.through_proxy && t.response.status == 407) {
      auto failed = fail_at(proxy_failure_text(proxy, 407, ""), ErrorKind::proxy,
                            "proxy answered 407: " + where, host_of(proxy));
      failed.error().status = 407;
      return failed;
    }

    // A redirect (3xx with a Location): follow it like a browser, at most 10 in a row.
    char* next = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    // A redirect that cannot be followed is the server's doing, not the installer's.
    auto bad_redirect = [&](std::string text) {
      auto failed = fail_at(text, ErrorKind::http, text, host_of(url));
      failed.error().status = static_cast<int>(t.response.status);
      return failed;
    };
    if (!next) {
      return bad_redirect("redirect from " + redact_userinfo(url) + " to an unusable address: " +
                          redact_userinfo(t.response.header("Location").value_or("")));
    }
    if (hop == kMaxRedirects) {
      return bad_redirect("Maximum (" + std::to_string(kMaxRedirects) +
                          ") redirects followed, the last from " + redact_userinfo(url));
    }
    std::string target = next;
    if (!scheme_is(target, "http") && !scheme_is(target, "https")) {
      return bad_redirect("redirect from " + redact_userinfo(url) +
                          " to an address that is not http or https: " + redact_userinfo(target));
    }
    if (request.https_only_redirects && scheme_is(url, "https") && !scheme_is(target, "https")) {
      return bad_redirect("redirect from " + redact_userinfo(url) +
                          " to an address that is not https: " + redact_userinfo(target));
    }
    const long status = t.response.status;
    if ((status == 303 && request.method != "HEAD") ||
        ((status == 301 || status == 302) && (request.method == "POST" || !request.form.empty()))) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    url = std::move(target);
    t.response = HttpResponse{};
    t.in_headers = false;
    t.last_dl = 0;
    t.last_ul = 0;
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
  options.proxy_negotiate = platform::has_kerberos_ticket();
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
