// Removal of the userinfo ("user:password@") of addresses from any text that is logged, shown,
// posted or uploaded. It lives at the lowest layer so that the log writer can run every line
// through it: no caller has to remember, and no caller can forget.
//
// The reading needs no address parser. For http, https, ws, wss, ftp and file the authority ends
// at the first of "/?#\" and the userinfo at the last "@" before that, as a request would read
// it. An address whose authority is not a plain host with a numeric port (a password holding
// "/", "?" or "#" makes the port unreadable), and every other scheme, lean towards hiding too
// much: everything up to the last "@" that is followed by something that looks like a host.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel {

// Where the userinfo of `address` lies: [first, at) with `at` the position of its "@". Shared by
// redact_userinfo and the proxy redaction, which keeps the user name.
struct UserinfoSpan {
  std::size_t first = 0;
  std::size_t at = 0;
};
std::optional<UserinfoSpan> find_userinfo(std::string_view address);

// `address` without its userinfo ("https://alice:pw@h/x" -> "https://h/x"). Text without
// userinfo comes back unchanged.
std::string redact_userinfo(std::string_view address);

// `text` with the userinfo of every scheme://authority in it removed, so a cause that quotes an
// address or a proxy can be shown, logged or posted. Words without "://" are left alone
// ("user@example.com" stays).
std::string redact_userinfo_in_text(std::string_view text);

}  // namespace kestrel
