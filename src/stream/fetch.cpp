#include "stream/fetch.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "core/log.h"
#include "download/part.h"
#include "net/attempts.h"
#include "net/url.h"

namespace kestrel {
namespace {

constexpr std::string_view kTarget = "kestrel::stream";

// Enough for a flaky link to recover within the run's stall budget, which still bounds the
// whole loop: the clock ends it the moment the run is out of time.
constexpr int kRangeAttempts = 6;

std::string range_header(std::uint64_t from, std::uint64_t end) {
  return fmt::format("bytes={}-{}", from, end - 1);
}

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

std::uint64_t paced_range_length(const RangePace& pace, std::uint64_t shortest,
                                 std::uint64_t longest) {
  if (pace.bytes_per_second <= 0 || pace.first_byte_seconds <= 0) {
    return shortest;
  }
  const std::uint64_t top = std::max(shortest, longest);
  const double length = kRangeWaitShare * pace.bytes_per_second * pace.first_byte_seconds;
  return length >= static_cast<double>(top)
             ? top
             : std::max(shortest, static_cast<std::uint64_t>(length));
}

std::optional<FetchRange> split_range(const StreamIndex& index, FetchRange& range,
                                      std::uint64_t most) {
  std::size_t last = range.first;
  while (last < range.last) {
    const ChunkRecord& next = index.chunks[last + 1];
    if (next.packed_offset + next.packed_size - range.begin > most) {
      break;
    }
    ++last;
  }
  if (last == range.last) {
    return std::nullopt;
  }
  const ChunkRecord& cut = index.chunks[last];
  FetchRange rest{last + 1, range.last, cut.packed_offset + cut.packed_size, range.end,
                  range.alternate};
  range.last = last;
  range.end = rest.begin;
  return rest;
}

StreamFetcher::StreamFetcher(const StreamIndex& index, LocalStream& local, StreamSource source,
                             const HttpClient& client, const RunContext* run, unsigned connections)
    : index_(index),
      local_(local),
      source_(std::move(source)),
      client_(client),
      run_(run),
      connections_(connections == 0 ? 1 : connections),
      retried_(index.chunks.size(), false) {}

StreamFetcher::~StreamFetcher() {
  stop();
}

void StreamFetcher::start(const std::vector<bool>& needed) {
  // Two ranges per connection at least, so that a mid-sized stream still uses them all, and at
  // most kMaxRange, so that a connection that stalls holds back little of the stream.
  const std::uint64_t share = index_.packed_size / (2 * std::uint64_t{connections_});
  max_range_ = std::clamp<std::uint64_t>(share, kMinRange, kMaxRange);
  for (const FetchRange& range : plan_ranges(index_, needed, kMergeGap, max_range_)) {
    queue_.push_back(range);
  }
  for (unsigned i = 0; i < connections_; ++i) {
    workers_.emplace_back([this] { work(); });
  }
}

void StreamFetcher::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& worker : workers_) {
    worker.join();
  }
  workers_.clear();
}

void StreamFetcher::request(std::size_t chunk) {
  const ChunkRecord& record = index_.chunks[chunk];
  const std::lock_guard lock(mutex_);
  queue_.push_front(
      FetchRange{chunk, chunk, record.packed_offset, record.packed_offset + record.packed_size});
  changed_.notify_all();
}

Result<void> StreamFetcher::wait_for(std::size_t chunk) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return failure_ || stopping_ || local_.landed(chunk); });
  if (local_.landed(chunk)) {
    return {};
  }
  if (failure_) {
    return std::unexpected(*failure_);
  }
  return fail("The download was stopped", ErrorKind::cancelled);
}

// The next range in stream order, at most `most` bytes of it (the rest stays first in line),
// waiting while there is none: a seed that fails late may still add one. Nothing once the fetch
// is stopped or has failed.
std::optional<FetchRange> StreamFetcher::next_range(std::uint64_t most) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !queue_.empty() || stopping_ || failure_; });
  if (stopping_ || failure_) {
    return std::nullopt;
  }
  FetchRange range = queue_.front();
  queue_.pop_front();
  if (auto rest = split_range(index_, range, most)) {
    queue_.push_front(*rest);
  }
  return range;
}

void StreamFetcher::work() {
  RangePace pace;
  while (auto range = next_range(paced_range_length(pace, kMinRange, max_range_))) {
    if (auto fetched = fetch(*range, pace); !fetched) {
      give_up(std::move(fetched.error()));
    }
  }
}

void StreamFetcher::give_up(Error error) {
  const std::lock_guard lock(mutex_);
  if (!failure_ && !stopping_) {
    failure_ = std::move(error);
  }
  changed_.notify_all();
}

void StreamFetcher::landed() {
  const std::lock_guard lock(mutex_);
  changed_.notify_all();
}

// Checks every chunk of `range` whose packed bytes are now all on disk (`have` bytes from the
// range's start), from chunk `next` on.
Result<void> StreamFetcher::check_landed(const FetchRange& range, std::uint64_t have,
                                         std::size_t& next) {
  for (; next <= range.last; ++next) {
    const ChunkRecord& chunk = index_.chunks[next];
    if (chunk.packed_offset + chunk.packed_size > range.begin + have) {
      break;
    }
    if (local_.landed(next)) {
      continue;
    }
    const auto packed = KESTREL_TRY(local_.read_packed(chunk));
    if (sha256_of(packed) == chunk.packed_hash) {
      KESTREL_TRY(local_.mark_landed(next));
      landed();
      continue;
    }
    const std::string from =
        host_of(range.alternate ? source_.alternate_url : source_.url).value_or("the server");
    KLOG_WARN(kTarget, "{}: chunk {} at offset {} from {} does not match the index", source_.name,
              next, chunk.packed_offset, from);
    const std::lock_guard lock(mutex_);
    if (source_.alternate_url.empty() || retried_[next]) {
      return fail("A downloaded part of the application is damaged", ErrorKind::checksum,
                  fmt::format("{}: the bytes at offset {} (chunk {}) from {} do not match the "
                              "release's index",
                              source_.name, chunk.packed_offset, next, from));
    }
    retried_[next] = true;
    queue_.push_front(
        FetchRange{next, next, chunk.packed_offset, chunk.packed_offset + chunk.packed_size, true});
    changed_.notify_all();
  }
  return {};
}

namespace {

// The policy of one range: a flaky link gets its retries, bounded by the run's clock, and an
// answer for other bytes than those asked for is a fault of that answer, not of the file.
AttemptPolicy range_policy(const RunContext* run, std::string host) {
  AttemptPolicy policy;
  policy.max_attempts = kRangeAttempts;
  policy.run = run;
  policy.host = std::move(host);
  policy.delays = {std::chrono::milliseconds(200), std::chrono::milliseconds(400),
                   std::chrono::milliseconds(800), std::chrono::milliseconds(1600),
                   std::chrono::milliseconds(3200)};
  policy.decide = [](const Error& e, std::span<const Error>) {
    return e.kind == ErrorKind::http && !e.status ? RetryDecision::retry
                                                  : retry_decision(e.kind, e.status.value_or(0));
  };
  return policy;
}

}  // namespace

// What a server answered decides where its body goes: a 206 for the bytes asked, or a 200 with
// the whole stream, which one connection reads (the others stop at the head).
bool StreamFetcher::accept_head(RangeProgress& at, const HttpResponse& response,
                                const std::string& url, std::optional<Error>& refused,
                                bool& covered) {
  if (response.status == 200) {
    if (!at.whole && sequential_.exchange(true)) {
      covered = true;
      return false;
    }
    at.whole = true;
    KLOG_INFO(kTarget, "{} ignores Range: reading the whole stream once, in order",
              host_of(url).value_or(url));
    at.range = FetchRange{0, index_.chunks.size() - 1, 0, index_.packed_size, at.range.alternate};
    at.have = 0;
    at.next = 0;
    return true;
  }
  auto allowed = check_part_response(response.status, response.header("Content-Range"),
                                     at.range.begin + at.have, at.range.end - 1);
  if (!allowed) {
    refused = response.status == 206 ? allowed.error() : http_status_error(response, url);
    return false;
  }
  return true;
}

// One request for what the range still lacks; what it took is the connection's new pace.
Result<void> StreamFetcher::attempt(RangeProgress& at, const std::string& url, RangePace& pace) {
  if (sequential_ && !at.whole && !at.range.alternate) {
    return {};  // the connection reading the whole file brings these bytes too
  }
  HttpRequest request;
  request.url = url;
  request.run = run_;
  request.abandon = &stopping_;
  request.https_only_redirects = true;
  request.headers.emplace_back("Range", range_header(at.range.begin + at.have, at.range.end));
  std::optional<Error> refused;
  bool covered = false;
  std::optional<Error> broken;
  const Clock::time_point sent = Clock::now();
  Clock::time_point head = sent;
  Clock::time_point last_piece = sent;
  std::uint64_t body = 0;
  auto on_head = [&](const HttpResponse& response) {
    head = Clock::now();
    return accept_head(at, response, url, refused, covered);
  };
  auto on_body = [&](std::string_view piece) {
    last_piece = Clock::now();
    body += piece.size();
    const std::uint64_t room = at.range.end - (at.range.begin + at.have);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(piece.data()),
                                 std::min<std::uint64_t>(piece.size(), room));
    auto written = local_.write_at(at.range.begin + at.have, bytes);
    if (written) {
      at.have += bytes.size();
      counters_.bytes += bytes.size();
      written = check_landed(at.range, at.have, at.next);
    }
    if (!written) {
      broken = written.error();
      return false;
    }
    return !stopping_ && bytes.size() == piece.size();
  };
  ++counters_.requests;
  auto response = client_.stream(request, on_head, on_body);
  if (body > 0 && last_piece > head) {
    pace.first_byte_seconds = seconds_between(sent, head);
    pace.bytes_per_second = static_cast<double>(body) / seconds_between(head, last_piece);
  }
  if (broken) {
    return std::unexpected(*broken);
  }
  if (covered || at.range.begin + at.have >= at.range.end) {
    return {};  // a server that sends past the range is cut there, not blamed
  }
  if (refused) {
    return std::unexpected(*refused);
  }
  if (!response) {
    return std::unexpected(response.error());
  }
  return fail(
      "The connection closed before the download finished", ErrorKind::network,
      fmt::format("{} of {} bytes of {} received", at.have, at.range.end - at.range.begin, url));
}

Result<void> StreamFetcher::fetch(FetchRange range, RangePace& pace) {
  const std::string& url =
      range.alternate && !source_.alternate_url.empty() ? source_.alternate_url : source_.url;
  // A retry asks only for what the range still lacks.
  RangeProgress at{range, 0, range.first, false};
  return run_attempts<void>(range_policy(run_, host_of(url).value_or(url)),
                            [&](int) { return attempt(at, url, pace); });
}

}  // namespace kestrel
