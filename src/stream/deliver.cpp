/*
 * Feeds a release to a sink chunk by chunk while later chunks are still being fetched.
 * deliver_stream opens the local copy, gathers seeds for what that copy lacks and starts the
 * fetcher on the remainder, then Delivery walks the index on the calling thread. The fetcher's
 * workers land chunks in the same LocalStream that Delivery reads, and wait_for is where the two
 * meet.
 */
#include "stream/deliver.h"

#include <fmt/format.h>

#include "core/log.h"
#include "stream/chunk_codec.h"
#include "stream/local_stream.h"

namespace kestrel {
namespace {

constexpr std::string_view kTarget = "kestrel::stream";

// One delivery: where each chunk comes from, in stream order.
class Delivery {
 public:
  Delivery(const StreamJob& job, LocalStream& local, SeedSpool& seeds, StreamFetcher& fetcher,
           std::vector<bool> landed_before)
      : job_(job),
        index_(*job.index),
        local_(local),
        seeds_(seeds),
        fetcher_(fetcher),
        landed_before_(std::move(landed_before)) {}

  Result<void> run(StreamSink& sink) {
    std::uint64_t delivered = 0;
    for (std::size_t i = 0; i < index_.chunks.size(); ++i) {
      // Chunks from the local copy and the seeds need no request, so nothing else would see a
      // cancel before the whole stream had gone to the unpacker.
      if (job_.run != nullptr && job_.run->cancelled()) {
        return fail(RunContext::cancelled_error(job_.source.name));
      }
      bool on_disk = false;
      const auto bytes = KESTREL_TRY(chunk(i, on_disk));
      if (on_disk && job_.found_on_disk) {
        job_.found_on_disk(bytes.size());
      }
      hash_.update(bytes);
      KESTREL_TRY(sink.write(bytes));
      delivered += bytes.size();
      if (job_.progress) {
        job_.progress(delivered);
      }
    }
    // This can only be known after the last write, so a sink that took every byte is no proof of
    // success; the returned result is.
    if (hash_.finish() != job_.stream_hash) {
      return fail("A downloaded part of the application is damaged", ErrorKind::checksum,
                  job_.source.name + ": the whole stream does not match the feed's hash");
    }
    return {};
  }

  std::uint64_t seeded() const { return seeded_; }

 private:
  Result<std::vector<std::uint8_t>> chunk(std::size_t i, bool& on_disk) {
    // Uses the snapshot, not landed(i), which is also true for a chunk that arrived over the
    // network during this run.
    on_disk = landed_before_[i];
    if (!local_.landed(i) && seeds_.has(i)) {
      if (auto bytes = seeds_.take(i)) {
        seeded_ += bytes->size();
        on_disk = true;
        return std::move(*bytes);
      }
      KLOG_WARN(kTarget, "{}: the seed for chunk {} changed on disk; fetching it", job_.source.name,
                i);
      // Chunk i was left out of the ranges given to start because a seed had it, so without this
      // request wait_for could block with nothing on its way.
      fetcher_.request(i);
    }
    // Returns at once for a chunk that has already landed, even if the fetcher has since failed on
    // a later one.
    KESTREL_TRY(fetcher_.wait_for(i));
    const auto packed = KESTREL_TRY(local_.read_packed(index_.chunks[i]));
    return open_chunk(index_.chunks[i], i, packed);
  }

  const StreamJob& job_;
  const StreamIndex& index_;
  LocalStream& local_;
  SeedSpool& seeds_;
  StreamFetcher& fetcher_;
  Sha256Builder hash_;
  std::uint64_t seeded_ = 0;
  std::vector<bool> landed_before_;  // in the local copy when the delivery began
};

}  // namespace

Result<StreamReport> deliver_stream(const StreamJob& job, StreamSink& sink) {
  const StreamIndex& index = *job.index;
  auto local = KESTREL_TRY(LocalStream::open(job.local_dir, job.stream_hash, index));
  StreamReport report;
  // Read before the fetcher starts, so nothing landed by this run counts as resumed.
  report.bytes_resumed = local->landed_bytes();
  std::vector<bool> wanted(index.chunks.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    wanted[i] = !local->landed(i);
  }
  auto seeds = KESTREL_TRY(SeedSpool::gather(job.seeds, index, wanted, job.local_dir / "seeds"));
  std::vector<bool> needed(wanted.size());
  for (std::size_t i = 0; i < needed.size(); ++i) {
    // With chunk 0 landed, chunk 1 in a seed and chunk 2 in neither, wanted is {false, true, true}
    // and needed is {false, false, true}.
    needed[i] = wanted[i] && !seeds->has(i);
  }
  StreamFetcher fetcher(index, *local, job.source, *job.client, job.run, job.connections);
  fetcher.start(needed);
  std::vector<bool> landed_before(wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    // Derived from wanted because the workers are already running and may have landed more by now.
    landed_before[i] = !wanted[i];
  }
  Delivery delivery(job, *local, *seeds, fetcher, std::move(landed_before));
  auto delivered = delivery.run(sink);
  // Joins the workers whether or not the delivery succeeded, so the counters below are final.
  fetcher.stop();
  report.bytes_fetched = fetcher.counters().bytes;
  report.requests = fetcher.counters().requests;
  report.bytes_seeded = delivery.seeded();
  KLOG_INFO(kTarget, "{}: {} bytes fetched in {} requests, {} resumed, {} from seeds",
            job.source.name, report.bytes_fetched, report.requests, report.bytes_resumed,
            report.bytes_seeded);
  // A failure is held back until here so that the log line above is written for failed runs too.
  KESTREL_TRY(std::move(delivered));
  return report;
}

}  // namespace kestrel
