// What a failed request means for the next one, as a table, so that every fetch agrees on which
// failures a retry can cure. The one attempt runner (net/attempts.h) does the looping and asks
// this table unless its caller passes a rule of its own. The size probe and the ranged parts use
// it as it stands: they retry their own requests. A component's attempts (download/component.h)
// retry only a file whose checksum did not match and leave every other failure to the next
// source; the feed asks twice whatever failed (it is small, and its fallback address comes next).
// A cancelled run is never retried, whatever a caller's rule says.
//
//   kind                               decision
//   network, timeout, proxy            retry the same address after a growing delay
//   http 408, 429, 5xx                 retry the same address after a growing delay
//   http other 4xx, other statuses     next source (a mirror that has not received the file
//                                      yet answers 404 while the alternate host has it)
//   tls, size, checksum, archive,      next source (another host may serve a good copy)
//   signature, feed
//   disk_full, permission, cancelled,  give up: no other attempt or source can help
//   internal, busy, app_running
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

#include "core/error.h"

namespace kestrel {

enum class RetryDecision {
  retry,        // the same address again, after retry_delay()
  next_source,  // this address will not do; the fallback feed or alternate host may
  give_up,      // stop: nothing else will succeed either
};

// `http_status` matters only for ErrorKind::http (0 when there was no response).
constexpr RetryDecision retry_decision(ErrorKind kind, long http_status = 0) {
  switch (kind) {
    case ErrorKind::network:
    case ErrorKind::timeout:
    case ErrorKind::proxy:
      return RetryDecision::retry;
    case ErrorKind::http:
      if (http_status == 408 || http_status == 429 || http_status >= 500) {
        return RetryDecision::retry;
      }
      return RetryDecision::next_source;
    case ErrorKind::tls:
    case ErrorKind::size:
    case ErrorKind::checksum:
    case ErrorKind::archive:
    case ErrorKind::signature:
    case ErrorKind::feed:
      return RetryDecision::next_source;
    case ErrorKind::disk_full:
    case ErrorKind::permission:
    case ErrorKind::cancelled:
    case ErrorKind::internal:
    case ErrorKind::busy:
    case ErrorKind::app_running:
      return RetryDecision::give_up;
  }
  return RetryDecision::give_up;
}

// The decision for a failure, its HTTP status taken from Error::status.
constexpr RetryDecision retry_decision(const Error& e) {
  return retry_decision(e.kind, e.status.value_or(0));
}

// May the caller still go on (same address or another source)?
constexpr bool may_continue(RetryDecision decision) {
  return decision != RetryDecision::give_up;
}

// Delay before retry number `retry` (1 for the first retry): the table's entry, the last one for
// later retries, none when the table is empty.
inline std::chrono::milliseconds retry_delay(const std::vector<std::chrono::milliseconds>& delays,
                                             std::size_t retry) {
  if (delays.empty() || retry == 0) {
    return std::chrono::milliseconds(0);
  }
  return delays[std::min(retry, delays.size()) - 1];
}

}  // namespace kestrel
