// The network side of a chunked release: the stream file's missing chunks fetched as byte ranges
// over a few connections, taken in stream order so that the unpacker rarely waits, each chunk's
// packed bytes checked against the index the moment they are all in, and only then recorded as
// landed. Out-of-order arrivals wait on disk in the local copy of the stream.
//
// Ranges are cut as they are taken, each connection to its own pace: long enough that waiting for
// an answer costs little of the range's time, and no longer, because what a server has been asked
// for and not yet delivered is sent again by the next run when this one is killed.
//
// Servers as they are: one that ignores Range (200 with everything) is read once, sequentially,
// by the connection that got that answer, and nobody asks for a second full body; a range
// answered with another Content-Range is a fault of that answer and is asked again; a chunk that
// fails its hash is fetched once more from the alternate host, and then the fetch fails with kind
// `checksum` naming the file and the offset.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/run.h"
#include "net/http_client.h"
#include "stream/index.h"
#include "stream/local_stream.h"
#include "stream/plan.h"

namespace kestrel {

struct StreamSource {
  std::string url;            // the stream file
  std::string alternate_url;  // the same file on another host; empty: none
  std::string name;           // for errors and logs ("Tamrisk Clipway.kstream")
};

// What one connection measured of its last range, for the length of its next one.
struct RangePace {
  double bytes_per_second = 0;    // the body's rate; 0: nothing measured yet
  double first_byte_seconds = 0;  // from sending the request to the answer's head
};

// A paced range carries this many times what its rate would bring in during the wait for its
// answer, so the wait is 1 / (1 + kRangeWaitShare) of the range's time: 5 %.
inline constexpr double kRangeWaitShare = 19;

// The longest range a connection asks for next: kRangeWaitShare × its rate × its wait for a head,
// so that the wait costs about 5 % of the range's time, within [shortest, longest]; `shortest`
// while nothing was measured.
std::uint64_t paced_range_length(const RangePace& pace, std::uint64_t shortest,
                                 std::uint64_t longest);

// Cuts `range` after as many of its chunks as fit in `most` bytes (one at least) and returns the
// rest, chunk-aligned; nothing when the range fits whole.
std::optional<FetchRange> split_range(const StreamIndex& index, FetchRange& range,
                                      std::uint64_t most);

struct FetchCounters {
  std::atomic<std::uint64_t> bytes{0};     // body bytes received
  std::atomic<std::uint64_t> requests{0};  // requests sent
};

class StreamFetcher {
 public:
  StreamFetcher(const StreamIndex& index, LocalStream& local, StreamSource source,
                const HttpClient& client, const RunContext* run, unsigned connections);
  ~StreamFetcher();
  StreamFetcher(const StreamFetcher&) = delete;
  StreamFetcher& operator=(const StreamFetcher&) = delete;

  // Starts the connections on the chunks that `needed` marks.
  void start(const std::vector<bool>& needed);

  // Waits until `chunk` has landed, or answers why it never will.
  Result<void> wait_for(std::size_t chunk);

  // Asks for one more chunk (one a seed promised but could not deliver), ahead of the rest.
  void request(std::size_t chunk);

  // Ends every connection; what landed stays landed.
  void stop();

  const FetchCounters& counters() const { return counters_; }

 private:
  void work();
  std::optional<FetchRange> next_range(std::uint64_t most);
  // Where one range stands across its attempts.
  struct RangeProgress {
    FetchRange range;
    std::uint64_t have = 0;  // bytes of the range on disk
    std::size_t next = 0;    // the first chunk of the range not yet checked
    bool whole = false;      // this connection reads the whole file (a server ignoring Range)
  };
  Result<void> fetch(FetchRange range, RangePace& pace);
  Result<void> attempt(RangeProgress& at, const std::string& url, RangePace& pace);
  bool accept_head(RangeProgress& at, const HttpResponse& response, const std::string& url,
                   std::optional<Error>& refused, bool& covered);
  Result<void> check_landed(const FetchRange& range, std::uint64_t have, std::size_t& next);
  void give_up(Error error);
  void landed();

  const StreamIndex& index_;
  LocalStream& local_;
  StreamSource source_;
  const HttpClient& client_;
  const RunContext* run_;
  unsigned connections_;
  std::uint64_t max_range_ = kMaxRange;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<FetchRange> queue_;
  std::vector<bool> retried_;  // chunks already asked again after a bad hash
  std::optional<Error> failure_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> sequential_{false};  // a server ignored Range: one body covers it all
  std::vector<std::thread> workers_;
  FetchCounters counters_;
};

}  // namespace kestrel
