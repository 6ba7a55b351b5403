// Failures travel as values: every fallible operation returns Result<T>, whose error carries the
// text shown to the user or written to the log. Library exceptions are caught at the call site
// and turned into an Error; none crosses a module boundary.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kestrel {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}

  const std::string& text() const { return message; }
};

template <class T = void>
using Result = std::expected<T, Error>;

// `return fail("get yml info failure");` reads better than spelling out std::unexpected.
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace kestrel
