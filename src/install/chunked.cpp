/*
 * Runs the archive tool as a child process and feeds it a tar while that tar is still downloading.
 * The index from fetch_stream_index must be in hand first, since ChunkedInstall only points to it.
 * unpack_chunked then starts the tool, lets deliver_stream write through ToolSink into its pipe,
 * finishes the pipe, checks the links, and only then picks which failure to report.
 * whole_archive_may_serve sorts such a failure for a caller that can fall back.
 */
#include "install/chunked.h"

#include <fmt/format.h>

#include "core/escape.h"
#include "core/log.h"
#include "core/redact.h"
#include "stream/pipe_sink.h"

namespace kestrel {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "kestrel";

// Holds a reference only, so the PipeSink must outlive it; unpack_chunked declares the pipe first
// for that reason.
class ToolSink final : public StreamSink {
 public:
  explicit ToolSink(PipeSink& pipe) : pipe_(pipe) {}
  Result<void> write(std::span<const std::uint8_t> bytes) override { return pipe_.write(bytes); }

 private:
  PipeSink& pipe_;
};

// prepare_chunked gives up the entry on kind checksum but turns to the whole archive on other
// kinds, so the kind set here decides which of the two happens.
std::unexpected<Error> index_mismatch(const ChunkedForm& form, std::string what) {
  return fail("A downloaded part of the application is damaged", ErrorKind::checksum,
              fmt::format("{}: {}", form.index_url, what));
}

}  // namespace

Result<StreamIndex> fetch_stream_index(const HttpClient& client, const ChunkedForm& form,
                                       const RunContext* run) {
  // 72 bytes a chunk: 64 MiB index a stream of about 200 GiB. A feed that claims more would only
  // make the installer hold what cannot be a real index; the whole archive serves instead.
  if (form.index_size > kMaxIndexBytes) {
    return fail("The chunked form cannot be used", ErrorKind::archive,
                fmt::format("{}: an index of {} bytes is larger than any release needs",
                            form.index_url, form.index_size));
  }
  HttpRequest request;
  request.url = form.index_url;
  request.run = run;
  request.https_only_redirects = true;
  std::string body;
  bool too_long = false;
  auto on_head = [](const HttpResponse&) { return true; };
  auto on_body = [&](std::string_view piece) {
    // Tested before the append, so `body` never grows past the declared size: with 144 bytes
    // declared and 100 held, a piece of 50 is refused.
    if (body.size() + piece.size() > form.index_size) {
      too_long = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  // `too_long` is looked at before the transfer's own result, so a stop made by on_body is
  // reported as a mismatch and not as whatever the client returns for it.
  const HttpResponse response = KESTREL_TRY([&]() -> Result<HttpResponse> {
    auto got = client.stream(request, on_head, on_body);
    if (too_long) {
      return index_mismatch(form, "longer than the feed says");
    }
    return got;
  }());
  if (response.status != 200) {
    Error e(fmt::format("HTTP status {}", response.status), ErrorKind::http,
            fmt::format("HTTP status {}: {}", response.status, form.index_url));
    e.status = static_cast<int>(response.status);
    return std::unexpected(e);
  }
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  if (body.size() != form.index_size || to_hex(sha256_of(bytes)) != form.index_sha256) {
    return index_mismatch(form, "not the index the feed vouches for");
  }
  StreamIndex index = KESTREL_TRY(parse_index(bytes));
  // The names are shifted between the two sides: the index's packed size is the form's stream
  // size, and the index's stream size is the form's content size.
  if (index.packed_size != form.stream_size || index.stream_size != form.content_size) {
    return index_mismatch(form, "its sizes are not the feed's");
  }
  return index;
}

Result<StreamReport> unpack_chunked(const ArchiveTool& tool, const ChunkedInstall& install,
                                    const fs::path& into) {
  if (!tool.program) {
    return fail("exec 7z error", ErrorKind::archive, "the archive tool cannot be located");
  }
  // The tar arrives on standard input (-si), so there is no file name to tell its type and -ttar
  // must state it.
  const std::vector<std::string> argv = {
      tool.program->string(), "x", "-y", "-si", "-ttar", "-snld20", "-o" + into.string()};
  KLOG_INFO(kTarget, "unpack while downloading: {}", quoted_list(argv));
  // Must be taken before the tool starts, or links it creates would count as old and escape the
  // check below.
  const LinkSnapshot before = snapshot_links(into);
  PipeSink pipe;
  ProcessOptions options;
  if (install.run != nullptr) {
    options.stop = install.run->cancel();
  }
  KESTREL_TRY(pipe.start(argv, options));
  ToolSink sink(pipe);
  StreamJob job;
  job.index = install.index;
  job.stream_hash = KESTREL_TRY(sha256_from_hex(install.form->content_sha256));
  job.source = StreamSource{install.form->stream_url, install.alternate_stream_url,
                            install.local_dir.filename().string()};
  job.local_dir = install.local_dir;
  job.seeds = install.seeds;
  job.client = install.client;
  job.run = install.run;
  job.progress = install.progress;
  job.found_on_disk = install.found_on_disk;
  // A failure is kept here, not returned at once: the pipe still has to be finished and the links
  // checked.
  auto delivered = deliver_stream(job, sink);
  const auto output = pipe.finish();
  // Links are checked (and escaping ones removed) whatever else happened.
  auto links = check_new_links(into, before);
  // From here the failures are ranked: the pipe's own, a cancel, the tool's, the delivery's, and
  // last the links'.
  const ProcessOutput& ran = KESTREL_TRY(output);
  KLOG_INFO(kTarget, "command exit status {}",
            ran.term_signal == 0 ? fmt::format("Some({})", ran.exit_code) : std::string("None"));
  // A cancel kills the tool, and the pipe it left says nothing of why.
  if (ran.stopped || (install.run != nullptr && install.run->cancelled())) {
    return fail(RunContext::cancelled_error(redact_userinfo(install.form->stream_url)));
  }
  // A delivery that failed with another kind, such as checksum or http, outranks the tool's
  // failure, since a tool whose input ends early may fail merely because of that.
  const auto tool_failed = tool_failure(ran);
  // The tool that stopped reading says why better than the pipe it left.
  if (tool_failed && (delivered || delivered.error().kind == ErrorKind::archive)) {
    return fail(*tool_failed, unpack_failure_kind(ran), tool_error_line(ran));
  }
  if (!delivered) {
    return std::unexpected(delivered.error());
  }
  KESTREL_TRY(std::move(links));
  return *delivered;
}

bool whole_archive_may_serve(const Error& failure) {
  if (failure.kind == ErrorKind::http && failure.status) {
    // 408 and 429 are left out because they are temporary answers: 404 gives true, while 429 and
    // 503 give false.
    return *failure.status >= 400 && *failure.status < 500 && *failure.status != 408 &&
           *failure.status != 429;
  }
  return false;
}

}  // namespace kestrel
