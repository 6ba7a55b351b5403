// Failures travel as values: every fallible operation returns Result<T>, whose error carries the
// text shown to the user or written to the log, the kind of failure (which decides retries and the
// user's next step) and the first specific cause where it happened. Library exceptions are caught
// at the call site and turned into an Error; none crosses a module boundary.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrel {

// What went wrong, sorted by what the user or a retry can do about it.
enum class ErrorKind {
  internal,     // a fault of ours or something unclassified
  network,      // refused, reset, DNS
  timeout,      // no progress within the time budget
  tls,          // handshake or certificate verification
  http,         // a status the request cannot go on with
  proxy,        // the proxy refused, asked for a password or could not be reached
  disk_full,    // no space left for a download, an unpack or a record
  permission,   // a folder or file we may not write
  checksum,     // a file that does not match the feed's digest
  size,         // more or fewer bytes than announced
  archive,      // the archive tool failed or the archive holds something wrong
  signature,    // a feed not signed by one of the maker's keys
  feed,         // a feed document that is not a valid download list (its content, not its transfer)
  busy,         // another installation holds the lock
  app_running,  // the application to replace is running
  cancelled,    // the user or the process stopped the work
};

// The name used in events, logs, statistics and the terminal ("disk_full").
std::string_view to_string(ErrorKind kind);

// Why a certificate or a handshake was refused, where it is known: each asks for another remedy.
enum class TlsProblem {
  untrusted,      // the chain ends at an authority the trust store does not hold (interception)
  expired,        // the certificate is past its end date
  not_yet_valid,  // the certificate's start date is still to come
  weak_key,       // a key too short for today's security level
  weak_hash,      // signed with a hash that no longer counts (SHA-1, MD5)
  wrong_host,     // issued for another server name
  old_protocol,   // the server speaks only a TLS version that is no longer accepted
};

// "untrusted", "expired", "not_yet_valid", "weak_key", "weak_hash", "wrong_host", "old_protocol".
std::string_view to_string(TlsProblem problem);

struct Error {
  std::string message;  // the display text ("Download failed")
  ErrorKind kind = ErrorKind::internal;
  std::string detail;  // the first specific cause ("Connection refused: https://host/x.zip")

  // What the page and the terminal need to tell the user what to do; set where it is known.
  std::optional<std::string> host;                  // the server that failed ("dl.example.com")
  std::optional<std::string> issuer;                // the TLS certificate's issuer name
  std::optional<std::uint64_t> required_bytes;      // free space needed for the step that failed
  std::optional<int> status;                        // the HTTP status (407 from a proxy)
  std::optional<std::chrono::seconds> retry_after;  // how long a 429 or 503 asked us to wait
  std::optional<TlsProblem> tls_problem;            // why the handshake was refused, when known
  // The environment variable the failing proxy came from ("HTTP_PROXY"); unset for the system's
  // proxy settings.
  std::optional<std::string> proxy_variable;
  std::optional<std::string> url;      // the address of the file that failed, no credentials
  std::optional<std::string> file;     // the name of the file that failed
  std::optional<std::string> app_url;  // the application archive's address in the feed: the
                                       // user's way to download it by hand

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  Error(std::string text, ErrorKind k, std::string cause = {})
      : message(std::move(text)), kind(k), detail(std::move(cause)) {}

  const std::string& text() const { return message; }

  // The same failure under another display text: the kind and the first cause survive, so an
  // outer step ("Download failed") does not hide what an inner one found.
  Error with_message(std::string text) const& {
    Error e = *this;
    e.message = std::move(text);
    return e;
  }
};

template <class T = void>
using Result = std::expected<T, Error>;

// `return fail("get yml info failure");` reads better than spelling out std::unexpected.
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

inline std::unexpected<Error> fail(std::string text, ErrorKind kind, std::string detail = {}) {
  return std::unexpected<Error>(Error(std::move(text), kind, std::move(detail)));
}

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

// Hands a failure on to the caller, or yields the value (nothing for Result<void>):
//   auto body = KESTREL_TRY(read_file(path));
// One spelling for "stop here and pass the failure up" keeps the steps of a function readable;
// the enclosing function must return some Result<U>. __extension__ keeps -Wpedantic quiet about
// the statement expression, which GCC and Clang both support.
#define KESTREL_TRY(expr)                                             \
  __extension__({                                                     \
    auto&& kestrel_try_result_ = (expr);                              \
    if (!kestrel_try_result_) {                                       \
      return std::unexpected(std::move(kestrel_try_result_).error()); \
    }                                                                 \
    std::move(kestrel_try_result_).value();                           \
  })

inline std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::internal:
      return "internal";
    case ErrorKind::network:
      return "network";
    case ErrorKind::timeout:
      return "timeout";
    case ErrorKind::tls:
      return "tls";
    case ErrorKind::http:
      return "http";
    case ErrorKind::proxy:
      return "proxy";
    case ErrorKind::disk_full:
      return "disk_full";
    case ErrorKind::permission:
      return "permission";
    case ErrorKind::checksum:
      return "checksum";
    case ErrorKind::size:
      return "size";
    case ErrorKind::archive:
      return "archive";
    case ErrorKind::signature:
      return "signature";
    case ErrorKind::feed:
      return "feed";
    case ErrorKind::busy:
      return "busy";
    case ErrorKind::app_running:
      return "app_running";
    case ErrorKind::cancelled:
      return "cancelled";
  }
  return "internal";
}

inline std::string_view to_string(TlsProblem problem) {
  switch (problem) {
    case TlsProblem::untrusted:
      return "untrusted";
    case TlsProblem::expired:
      return "expired";
    case TlsProblem::not_yet_valid:
      return "not_yet_valid";
    case TlsProblem::weak_key:
      return "weak_key";
    case TlsProblem::weak_hash:
      return "weak_hash";
    case TlsProblem::wrong_host:
      return "wrong_host";
    case TlsProblem::old_protocol:
      return "old_protocol";
  }
  return "untrusted";
}

}  // namespace kestrel
