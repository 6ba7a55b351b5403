// The chunked form of a feed entry inside the run (install/run_steps.h): its index checked, its
// seeds on disk found, and its unpacking while it downloads, into the same staging a whole
// archive gets; the journal's commit is the run's, as for any entry.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/run.h"
#include "download/component.h"
#include "download/file_download.h"
#include "download/progress.h"
#include "install/application.h"
#include "install/chunked.h"
#include "install/chunked_seeds.h"
#include "install/components.h"
#include "install/run_steps.h"
#include "net/http_client.h"
#include "system/disk.h"
#include "system/paths.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kestrel";

// The chunked form of one entry of the feed, ready to unpack: its checked index, where its chunks
// come from, and its progress in the archive's bytes (the page's unit).
// The progress of a streamed application: the page counts in the archive's bytes, so the
// unpacked stream is scaled onto them, and what was on disk already is told to the run first.
class StreamProgress {
 public:
  StreamProgress(const Component& component, std::uint64_t content_size, const RunContext& run)
      : size_(component.size), content_size_(content_size), run_(run) {
    if (auto sender = run.progress()) {
      counter_.emplace(component.role, std::move(*sender));
    }
  }
  void found_on_disk(std::uint64_t bytes) {
    on_disk_ += bytes;
    const std::uint64_t now = std::min(scaled(on_disk_), size_);
    run_.add_resumed(now - std::min(now, on_disk_told_));
    on_disk_told_ = std::max(on_disk_told_, now);
  }
  void delivered(std::uint64_t bytes) {
    const std::uint64_t now = scaled(bytes);
    if (now > shown_ && counter_) {
      counter_->add(now - shown_);
    }
    shown_ = std::max(shown_, now);
  }
  void flush() {
    if (counter_) {
      counter_->flush();
    }
  }
  std::uint64_t shown() const { return shown_; }

 private:
  std::uint64_t scaled(std::uint64_t bytes) const {
    return content_size_ == 0 ? size_
                              : static_cast<std::uint64_t>(static_cast<double>(bytes) /
                                                           static_cast<double>(content_size_) *
                                                           static_cast<double>(size_));
  }
  std::uint64_t size_;
  std::uint64_t content_size_;
  const RunContext& run_;
  std::optional<ProgressCounter> counter_;
  std::uint64_t shown_ = 0;
  std::uint64_t on_disk_ = 0;
  std::uint64_t on_disk_told_ = 0;
};

struct ChunkedSource {
  std::shared_ptr<const HttpClient> client;
  StreamIndex index;
  ChunkedInstall install;
  std::unique_ptr<StreamProgress> progress;
};

// Nothing when the form cannot be used (no index on the server): the whole archive serves then.
Result<std::unique_ptr<ChunkedSource>> prepare_chunked(const Component& component,
                                                       const DownloadRun& run,
                                                       const RunContext& context,
                                                       std::vector<Seed> seeds) {
  const ChunkedForm& form = *component.chunked;
  auto source = std::make_unique<ChunkedSource>();
  source->client = KESTREL_TRY(create_http_client(run.settings));
  auto index = fetch_stream_index(*source->client, form, &context);
  if (!index) {
    if (index.error().kind == ErrorKind::checksum) {
      return std::unexpected(index.error());
    }
    KLOG_WARN(kTarget, "the chunked form of {} cannot be used ({}); downloading the whole archive",
              component.role, index.error().detail);
    return std::unique_ptr<ChunkedSource>();
  }
  source->index = std::move(*index);
  const fs::path folder = KESTREL_TRY(make_dir_exist(run.into / component.role));
  ChunkedInstall& install = source->install;
  install.form = &form;
  install.index = &source->index;
  install.alternate_stream_url =
      alternate_download_address(form.stream_url, run.settings).value_or("");
  install.local_dir = folder / get_file_name(form.stream_url).value_or("stream.kstream");
  install.seeds = std::move(seeds);
  install.client = source->client.get();
  install.run = &context;
  source->progress = std::make_unique<StreamProgress>(component, form.content_size, context);
  install.found_on_disk = [p = source->progress.get()](std::uint64_t bytes) {
    p->found_on_disk(bytes);
  };
  install.progress = [p = source->progress.get()](std::uint64_t delivered) {
    p->delivered(delivered);
  };
  return source;
}

// After a chunked unpack that failed: whether the whole archive should still be tried (the
// server lacks the form and nothing was unpacked yet).
bool fall_back_to_archive(const Component& component, const ChunkedSource& source,
                          const Error& failure) {
  source.progress->flush();
  if (source.progress->shown() != 0 || !whole_archive_may_serve(failure)) {
    return false;
  }
  KLOG_WARN(kTarget, "the chunked form of {} cannot be used ({}); downloading the whole archive",
            component.role, failure.detail);
  return true;
}

LocalComponent chunked_record(const Component& component, const ChunkedSource& source) {
  return LocalComponent{component.role, component.version, component.md5,
                        source.install.local_dir.string(), component.size};
}

// The application from its chunked form: unpacked while it downloads, the chunks an installed
// copy holds taken from it. Nothing when the whole archive should serve instead.
std::optional<FeedDownload> stream_application(const Component& component, const DownloadRun& run,
                                               const RunContext& context) {
  auto prepared =
      prepare_chunked(component, run, context, application_seeds(run.info, run.settings));
  if (!prepared) {
    return FeedDownload{std::unexpected(prepared.error()), std::nullopt, std::nullopt};
  }
  if (!*prepared) {
    return std::nullopt;
  }
  ChunkedSource& source = **prepared;
  auto staged = stage_application_with(
      [&](const fs::path& into) -> Result<void> {
        KESTREL_TRY(unpack_chunked(run.tool, source.install, into));
        return {};
      },
      component.chunked->content_size, run.info.name, run.info.install_dir);
  if (!staged && fall_back_to_archive(component, source, staged.error())) {
    return std::nullopt;
  }
  source.progress->flush();
  FeedDownload out{chunked_record(component, source), std::nullopt, std::move(staged)};
  if (!*out.application) {
    out.component = std::unexpected(out.application->error());
  }
  return out;
}

// A support component from its chunked form, the same way, seeded from its installed folder.
std::optional<FeedDownload> stream_component(const Component& component, const DownloadRun& run,
                                             const RunContext& context) {
  auto prepared = prepare_chunked(
      component, run, context, component_seeds(component.role, run.dirs.components, run.settings));
  if (!prepared) {
    return FeedDownload{std::unexpected(prepared.error()), std::nullopt, std::nullopt};
  }
  if (!*prepared) {
    return std::nullopt;
  }
  ChunkedSource& source = **prepared;
  const LocalComponent record = chunked_record(component, source);
  auto unpacked =
      unpack_component_with(record, run.dirs.components, component.chunked->content_size,
                            [&](const fs::path& into) -> Result<void> {
                              KESTREL_TRY(unpack_chunked(run.tool, source.install, into));
                              return {};
                            });
  if (!unpacked && fall_back_to_archive(component, source, unpacked.error())) {
    return std::nullopt;
  }
  source.progress->flush();
  FeedDownload out{record, std::move(unpacked), std::nullopt};
  if (!*out.unpacked) {
    out.component = std::unexpected(out.unpacked->error());
  }
  return out;
}

}  // namespace

std::optional<FeedDownload> stream_entry(const Component& component, bool application,
                                         const DownloadRun& run, const RunContext& context) {
  return application ? stream_application(component, run, context)
                     : stream_component(component, run, context);
}

}  // namespace kestrel
