// A chunked release in one pass: every chunk in stream order, from a seed on disk when one holds
// it, else from the local copy of the stream once the network has brought it, each opened only
// after its hash matched, and written to the unpacker while later chunks still arrive. At the
// end the whole stream's hash must match the feed's. No byte that failed a check, or was not
// checked, ever reaches the sink.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/run.h"
#include "net/http_client.h"
#include "stream/fetch.h"
#include "stream/index.h"
#include "stream/seeds.h"

namespace kestrel {

// Where verified bytes go (the unpacker's standard input).
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual Result<void> write(std::span<const std::uint8_t> bytes) = 0;
};

struct StreamJob {
  const StreamIndex* index = nullptr;  // already checked against the feed
  Sha256 stream_hash{};                // of the whole uncompressed stream, from the feed
  StreamSource source;
  std::filesystem::path local_dir;  // the resumable local copy of the stream file, a folder
  std::vector<Seed> seeds;          // read in this order until nothing is left to find
  const HttpClient* client = nullptr;
  const RunContext* run = nullptr;  // its clock times every request, its cancel ends them
  unsigned connections = 4;
  // Told the bytes this run has delivered to the sink so far (seeded and fetched alike).
  std::function<void(std::uint64_t delivered)> progress;
  // Told, before `progress` counts them, the bytes of each chunk that was on disk when this
  // delivery began (in the local copy or a seed), so that a speed counts only what arrives now.
  std::function<void(std::uint64_t bytes)> found_on_disk;
};

struct StreamReport {
  std::uint64_t bytes_fetched = 0;  // packed bytes received from the network in this run
  std::uint64_t bytes_resumed = 0;  // packed bytes a previous run had left in the local copy
  std::uint64_t bytes_seeded = 0;   // uncompressed bytes taken from seeds on disk
  std::uint64_t requests = 0;
};

// Fails with the first failure: kind checksum naming the file and the offset for bytes that do
// not match, the network failure that outlasted its retries, the sink's own failure, or kind
// checksum when the whole stream does not match. The local copy stays for a later run either way.
Result<StreamReport> deliver_stream(const StreamJob& job, StreamSink& sink);

}  // namespace kestrel
