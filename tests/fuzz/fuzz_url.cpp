// The url helpers on any text: "base\nreference". Besides not crashing, a resolved address must
// parse again to itself, as the URL standard promises for what it serializes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  const std::string_view base_text =
      nl == std::string_view::npos ? "https://feedhost/config/latest-mac.yml" : input.substr(0, nl);
  const std::string_view reference = nl == std::string_view::npos ? input : input.substr(nl + 1);

  (void)kestrel::get_filename_from_url(reference);
  auto base = kestrel::Url::parse(base_text);
  if (!base)
    return 0;
  auto again = kestrel::Url::parse(base->href());
  if (!again || again->href() != base->href())
    __builtin_trap();

  auto joined = base->join(reference);
  if (joined) {
    auto reparsed = kestrel::Url::parse(joined->href());
    if (!reparsed || reparsed->href() != joined->href())
      __builtin_trap();
  }
  (void)kestrel::convert_to_absolute_url(*base, reference);
  return 0;
}
