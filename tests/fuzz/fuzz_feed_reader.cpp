// The feed document as it arrives from the network: body decoding, strict reading, completion,
// and the JSON form the release tool prints.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "feed/config.h"
#include "feed/retrieval.h"
#include "feed/text.h"

namespace {

constexpr std::string_view kContentTypes[] = {
    "", "text/yaml; charset=utf-8", "text/yaml; charset=utf-16be", "text/plain; charset=latin1",
    "text/plain; charset=shift_jis"};

}  // namespace

// Completion logs a line per feed; before log::init() lines go to standard output, which would
// slow the run down for nothing. libFuzzer reports on standard error.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0)
    ::dup2(null, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  const std::string_view content_type = kContentTypes[data[0] % std::size(kContentTypes)];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  (void)kestrel::read_config(body);  // raw bytes must never crash the reader either

  const std::string text = kestrel::decode_body(body, content_type);
  auto config = kestrel::complete_fetched_config(
      text, "https://feedhost/config/mac/b/p/r/latest-mac.yml", "");
  if (config) {
    if (config->componments.empty() || config->componments.back().role != "installer") {
      __builtin_trap();
    }
    (void)kestrel::to_json(*config).dump();  // throws (and so fails here) on invalid UTF-8
  }
  return 0;
}
