#include "net/transfer.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <stop_token>

#include "net/url.h"

namespace kestrel::curl {

using Clock = std::chrono::steady_clock;

TransferClock::Cut TransferClock::check(CURL* h, ResponseSink& t, const std::string& host) {
  switch (t.stop_requested()) {
    case Stop::cancelled:
      return cut_ = Cut::cancelled;
    case Stop::abandoned:
      return cut_ = Cut::abandoned;
    case Stop::none:
      break;
  }
  if (run_ != nullptr) {
    run_over_ = run_->clock().check(host);
    if (run_over_)
      return cut_ = Cut::run_over;
  }
  // The idle clock starts once connected; before that the connect timeout governs. curl notes no
  // connect time for a kept-alive connection it reuses, only the start of the request on it.
  curl_off_t connected = 0;
  curl_off_t sending = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &sending);
  const auto now = Clock::now();
  if (connected == 0 && sending == 0)
    t.last_activity = now;
  idle_ = std::chrono::duration_cast<std::chrono::milliseconds>(now - t.last_activity);
  if (idle_ >= read_timeout_)
    return cut_ = Cut::idle;
  return Cut::none;
}

int TransferClock::wait_ms() const {
  // Short enough that the run's clock is looked at several times a second.
  return static_cast<int>(std::clamp<long long>((read_timeout_ - idle_).count(), 1, 100));
}

Error TransferClock::failure(const std::string& url, const std::string& where) const {
  Error e;
  switch (cut_) {
    case Cut::abandoned:
      e = Error("request abandoned", ErrorKind::cancelled, "request abandoned: " + where);
      break;
    case Cut::cancelled:
      e = RunContext::cancelled_error(where);
      break;
    case Cut::run_over:
      return run_clock_error(*run_over_, run_->clock().limits(), where);
    case Cut::idle: {
      const std::string text = "operation timed out: no data received for " +
                               std::to_string(read_timeout_.count()) + " milliseconds";
      e = Error(text, ErrorKind::timeout, text + ": " + where);
      break;
    }
    case Cut::none:
      return Error("the transfer clock ended a transfer it did not cut");
  }
  e.host = host_of(url);
  return e;
}

namespace {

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

}  // namespace

Result<HopEnd> run_hop(EasyRequest& e, ResponseSink& t, TransferClock& clock,
                       const std::string& host) {
  CURLM* multi = e.multi();
  CURL* h = e.handle();
  if (CURLMcode added = curl_multi_add_handle(multi, h); added != CURLM_OK)
    return fail(curl_multi_strerror(added));
  t.last_activity = Clock::now();
  // A cancel wakes the wait below at once instead of at its next timeout, so Cancel and an
  // interrupt end a transfer that is waiting on a silent server without delay.
  std::optional<std::stop_callback<std::function<void()>>> wake;
  if (t.run != nullptr) {
    wake.emplace(t.run->cancel(), std::function<void()>([multi] { curl_multi_wakeup(multi); }));
  }
  CURLcode result = CURLE_OK;
  bool done = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(multi, h);
      return fail(curl_multi_strerror(mc));
    }
    done = transfer_done(multi, result);
    if (done || running == 0)
      break;
    if (clock.check(h, t, host) != TransferClock::Cut::none)
      break;
    curl_multi_poll(multi, nullptr, 0, clock.wait_ms(), nullptr);
  }
  wake.reset();
  curl_multi_remove_handle(multi, h);
  // The progress callback may have ended the transfer from inside curl.
  if (result == CURLE_ABORTED_BY_CALLBACK && clock.cut() == TransferClock::Cut::none)
    (void)clock.check(h, t, host);
  return HopEnd{result, done && result == CURLE_OK && clock.cut() == TransferClock::Cut::none};
}

}  // namespace kestrel::curl
