// One ranged stream of a transfer: requests "bytes={offset}-{end}", gathers the body into writes
// of 256 KiB at its offset (one system call per 256 KiB rather than per TLS record), counts every
// chunk on the download's progress counter as it arrives, and on a broken body asks again for the
// rest from the offset reached. A part stops after three failed requests in a row, counting failed
// sends, broken bodies and refused responses alike, unless a request of another part of the
// download brought its whole answer meanwhile: a link that drops some requests but not all is
// outlasted, within the run's stall clock and at most kMaxPartRequests requests; the retry policy
// may stop earlier (a full disk, a 404). A 206 whose Content-Range is not the range asked for is
// asked again once, then once without Range (the part takes its bytes out of the whole file).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "core/run.h"
#include "core/settings.h"
#include "download/host_connections.h"
#include "download/part_plan.h"
#include "download/progress.h"
#include "download/resume.h"
#include "download/storage.h"
#include "net/http_client.h"

namespace kestrel {

inline constexpr std::uint32_t kPartAttempts = 3;
inline constexpr std::uint32_t kMaxPartRequests = 64;
inline constexpr std::size_t kPartWriteSize = std::size_t{256} * 1024;

// Bounds of one download, shared by its probe and parts. Default-constructed: no size cap and no
// delay between attempts. The run's clock and cancel come with the run itself (core/run.h).
struct DownloadLimits {
  std::optional<std::uint64_t> max_size;  // the file may not grow past this (the feed's size)
  std::vector<std::chrono::milliseconds> retry_delays;
  // When a transfer adds parts (download/host_connections.h); tests shorten its window.
  ConnectionTuning connections;

  // The settings' retry delays.
  static DownloadLimits from(const Settings& settings,
                             std::optional<std::uint64_t> max_size = std::nullopt);
};

// The error for a response that ends a request: kind http (proxy for 407), the status in
// Error::status and in the detail with the address, and the wait a 429 or 503 asked for.
Error http_status_error(const HttpResponse& response, const std::string& url);
Error http_status_error(long status, const std::string& url);

// Checks a response to "Range: bytes={offset}-{end}" (no end: open range) before any byte of it is
// written: a 206 whose Content-Range starts at `offset` and does not end past `end`, or a 200 when
// `offset` is 0 (a server that ignores Range sends the whole file, which belongs at 0). Returns
// how many body bytes may be written (the length of the announced range; no limit for a 200), or
// why the response is refused. An error page or a misplaced range never becomes file content.
Result<std::uint64_t> check_part_response(long status,
                                          const std::optional<std::string>& content_range,
                                          std::uint64_t offset, std::optional<std::uint64_t> end);

// The complete length a Content-Range names ("bytes 0-0/1234" and "bytes */1234" both give 1234);
// nothing when it is "*" or the value does not read.
std::optional<std::uint64_t> complete_length(const std::optional<std::string>& content_range);

class StreamDigest;

// What the requests to one host learn from each other: how many brought their whole answer. A
// part or a size probe keeps retrying while they go on coming (see download_part).
struct HostRecord {
  std::atomic<std::uint64_t> completed{0};
};

// The record of `host`, shared by every download of this process (kept for its life: a run talks
// to a handful of hosts).
HostRecord& host_record(const std::string& host);

// Failed requests in a row, forgiven whenever another request to the host completed meanwhile:
// a link that drops some requests but answers others is worth trying again, a dead one is not.
class FailureStreak {
 public:
  explicit FailureStreak(HostRecord* host)
      : host_(host), seen_(host != nullptr ? host->completed.load() : 0) {}
  // Counts a failure; true while fewer than kPartAttempts came in a row.
  bool another_attempt();

 private:
  HostRecord* host_;
  std::uint64_t seen_;
  std::uint32_t streak_ = 0;
};

// What a part shares with the other parts of its download.
struct PartContext {
  ProgressCounter* progress = nullptr;  // required
  ResumeJournal* journal = nullptr;     // when set, told every offset reached (as part `index`)
  StreamDigest* digest = nullptr;       // when set, told every write (as part `index`)
  HostRecord* host = nullptr;           // when set, shared by every part of the download
  // When set, the part's end as it is now (a split may move it closer while the part runs: the
  // part then stops there, its request cut short) and what it accepted.
  LivePart* live = nullptr;
  std::size_t index = 0;
  // Resumed downloads: where this part goes on, and the validator sent as If-Range. A 200 to such
  // a request means the server's file changed: the part stops and marks the journal.
  std::optional<std::uint64_t> resume_offset;
  std::optional<std::string> if_range;
};

// Without limits.max_size (a size neither the feed nor the server gave; a declared 0 counts as
// unknown), writing stops with kind size before the disk's free space would drop under 5 % of it
// plus 16 MiB. Succeeds only when every byte of the part is written (for an open range: when the
// body ended normally), with the offset reached: one past the last byte written, which is past the
// end when a server ignoring Range sent the whole file to the part at 0. Otherwise fails with the
// first specific cause: the file could not be written, the progress channel has no receiver, the
// run is over (its clock out, or cancelled), or the attempts ended (or the retry policy stopped
// them) without the whole part. Every request is charged to the clock of `run`.
Result<std::uint64_t> download_part(const HttpClient& client, const std::string& url,
                                    const HttpHeaders& extra_headers, PartRange range,
                                    const std::shared_ptr<FileStorage>& file,
                                    const PartContext& context, const RunContext& run,
                                    const DownloadLimits& limits = {});

}  // namespace kestrel
