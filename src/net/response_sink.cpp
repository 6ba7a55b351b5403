#include "net/response_sink.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kestrel::curl {
namespace {

using Clock = ResponseSink::Clock;

thread_local const std::atomic<bool>* abandon_flag_of_thread = nullptr;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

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

// Up to this many bytes of an unwanted body are read rather than closing the connection: less
// than a new connection costs on any link, and more than an error page or a probe's range.
constexpr std::uint64_t kDrainLimit = std::uint64_t{16} * 1024;

// Whether the rest of the answer after its head is known to be small: no body at all, or a
// Content-Length within kDrainLimit.
bool rest_is_small(const ResponseSink& t) {
  if (t.head_request || t.response.status == 204 || t.response.status == 304)
    return true;
  const auto length = t.response.header("Content-Length");
  if (!length || length->empty() || length->size() > 9 || t.response.header("Transfer-Encoding"))
    return false;
  if (!std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return std::stoull(*length) <= kDrainLimit;
}

// The end of one response's headers; for the final one, the caller's head handler decides
// whether the body is wanted (false: stop the transfer here, or drop a small rest).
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
    t.draining = rest_is_small(t);
    return t.draining;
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
  if (!t->final_head || t->draining)
    return n;  // body of a redirect or interim response, or one the caller did not want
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
  // Non-zero aborts the transfer at once, whatever stage it is in.
  if (t->stop_requested() != Stop::none)
    return 1;
  if (dlnow != t->last_dl || ulnow != t->last_ul) {
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    t->last_activity = Clock::now();
  }
  return 0;
}

}  // namespace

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

void ResponseSink::heard(std::size_t n) {
  last_activity = Clock::now();
  untold += n;
  if (untold >= std::uint64_t{256} * 1024 ||
      last_activity - last_told >= std::chrono::milliseconds(20))
    tell_clock();
}

void ResponseSink::tell_clock() {
  if (run != nullptr && untold > 0)
    run->clock().received(untold);
  untold = 0;
  last_told = last_activity;
}

Stop ResponseSink::stop_requested() {
  if (stopped == Stop::none && run != nullptr && run->cancelled())
    stopped = Stop::cancelled;
  if (stopped == Stop::none && abandon != nullptr && abandon->load())
    stopped = Stop::abandoned;
  return stopped;
}

void ResponseSink::start_next_hop() {
  response = HttpResponse{};
  in_headers = false;
  last_dl = 0;
  last_ul = 0;
}

const std::atomic<bool>* thread_abandon_flag() {
  return abandon_flag_of_thread;
}

}  // namespace kestrel::curl

namespace kestrel {

void abandon_requests_on_this_thread_when(const std::atomic<bool>* flag) {
  curl::abandon_flag_of_thread = flag;
}

}  // namespace kestrel
