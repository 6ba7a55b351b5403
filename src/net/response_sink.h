// What curl's header, body and progress callbacks fill in for one request: the final response's
// status and headers (interim 1xx answers and followed redirects skipped), the body handed to the
// caller piece by piece, and the last sign of life of the connection. The progress callback also
// ends the transfer from inside curl once the run is cancelled or the request abandoned.
//
// A head handler that wants no body ends the transfer, which closes the connection, unless what
// is left of the answer is small and of known length (the one byte of a size probe's range, an
// error page): that rest is read and dropped instead, so the connection can serve the next
// request without a new handshake. Internal to the HTTP client.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>

#include "core/run.h"
#include "net/http_client.h"

namespace kestrel::curl {

// Why a request was told to stop before curl ended it.
enum class Stop { none, abandoned, cancelled };

struct ResponseSink {
  using Clock = std::chrono::steady_clock;

  CURL* easy = nullptr;
  const HttpHeadHandler* on_head = nullptr;
  const HttpBodyHandler* on_body = nullptr;
  const RunContext* run = nullptr;
  const std::atomic<bool>* abandon = nullptr;

  HttpResponse response;
  bool in_headers = false;
  bool final_head = false;  // the final response's headers are complete
  bool stopped_by_head = false;
  // The head handler wanted no body, and the small rest of the answer is read and dropped.
  bool draining = false;
  // A HEAD request: no body follows any head.
  bool head_request = false;
  bool stopped_by_body = false;
  // A plain-http request sent through a proxy: a 407 there is the proxy's, never final.
  bool through_proxy = false;
  Stop stopped = Stop::none;

  Clock::time_point last_activity = Clock::now();
  // Bytes heard and not told to the run's clock yet: it is told every 256 KiB, or at once when
  // 20 ms passed since it was last told, so a stall ends the moment a byte comes while parts that
  // stream at full speed do not queue on the clock's lock for every piece of every body.
  std::uint64_t untold = 0;
  Clock::time_point last_told{};
  curl_off_t last_dl = 0;
  curl_off_t last_ul = 0;

  // Any byte of the answer, headers too, shows the connection alive and feeds the run's clock.
  void heard(std::size_t n);
  // Tells the run's clock what it was not told yet (when the request ends).
  void tell_clock();
  ~ResponseSink() { tell_clock(); }
  // Looks at the run's cancel signal and the abandon flag; remembers the first stop it sees.
  Stop stop_requested();
  // The next hop of a redirect answers afresh.
  void start_next_hop();
};

// Points the handle's header, body and progress callbacks at `sink`.
void attach_sink(CURL* h, ResponseSink& sink);

// The abandon flag of requests sent from this thread (abandon_requests_on_this_thread_when).
const std::atomic<bool>* thread_abandon_flag();

}  // namespace kestrel::curl
