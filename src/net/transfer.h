// Drives one hop of a request with our own loop rather than curl_easy_perform, and ends it before
// curl does when the run is cancelled, the request abandoned, the run's clock out, or the
// connection silent for the read timeout (waking at the idle deadline keeps that timeout exact,
// where curl's low-speed limit fires late after a burst). Internal to the HTTP client.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/run_clock.h"
#include "net/curl_request.h"
#include "net/response_sink.h"

namespace kestrel::curl {

class TransferClock {
 public:
  enum class Cut { none, abandoned, cancelled, run_over, idle };

  TransferClock(const RunContext* run, std::chrono::milliseconds read_timeout)
      : run_(run), read_timeout_(read_timeout) {}

  // Looked at between two turns of curl and once curl ended the hop; once it cuts, the hop ends.
  Cut check(CURL* h, ResponseSink& t, const std::string& host);
  // How long curl may wait for the connection before check() must look again.
  int wait_ms() const;
  Cut cut() const { return cut_; }
  // Why the hop was cut, naming the address (`url`; `where` is it without userinfo).
  Error failure(const std::string& url, const std::string& where) const;

 private:
  const RunContext* run_;
  const std::chrono::milliseconds read_timeout_;
  Cut cut_ = Cut::none;
  std::optional<RunClock::Expiry> run_over_;
  std::chrono::milliseconds idle_{0};
};

// How a hop ended: curl's result, and whether curl finished the transfer itself with the whole
// answer read (not cut by the clock, not ended by a callback or an error), which is when its
// connection is in a state to serve another request.
struct HopEnd {
  CURLcode code = CURLE_OK;
  bool clean = false;
};

// Drives one hop until curl ends it or the transfer clock cuts it.
Result<HopEnd> run_hop(EasyRequest& e, ResponseSink& t, TransferClock& clock,
                       const std::string& host);

}  // namespace kestrel::curl
