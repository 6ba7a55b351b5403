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
#include <vector>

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

// Who and where the machine is, in the forms outbound text may hold them. Empty entries and
// names that identify nobody ("root", "localhost") are ignored.
struct PersonalNames {
  std::vector<std::string> homes;  // home folders: as set, as resolved, the account's own
  std::vector<std::string> users;  // login names
  std::vector<std::string> hosts;  // the machine's host name, full and short
};

// `text` as it may leave the machine (an uploaded log, a statistics value). What goes, in this
// order:
// - each home folder, raw, percent-encoded or JSON-escaped, when it ends at a path boundary:
//   becomes "~";
// - the userinfo of every address and its query and fragment (from the first "?" or "#" after
//   "://" up to the end of the address: blank, quote, "<", ">", "\" or "`"; the punctuation
//   ".,;:!)" that closes the sentence around it stays);
// - credentials without a scheme ("user:pw@proxy:3128") and the value of Authorization and
//   Proxy-Authorization headers ("<redacted>");
// - e-mail addresses: "<email>" (not a file name such as "icon@2x.png", whose last label is the
//   extension of a picture or document);
// - user and host names as whole words, case-insensitively: "<user>", "<host>" (a name that
//   runs on into a letter, a digit, "_" or "-" is another name and stays). A name of one or two
//   characters only goes as a path segment (after "/"), where it cannot be an ordinary word;
// - IPv4 and IPv6 addresses except loopback (127.0.0.0/8, ::1, ::ffff:127.x.x.x) and the
//   unspecified address (0.0.0.0, ::), none of which names a machine: "<ip>".
// What stays: versions, sizes, checksums, statuses, kinds, dates, times, the MAC-like "uid".
// A dotted quad is only an address when it stands alone: inside a longer dotted run or a name
// ("1.2.3.4.5", "app-1.2.3.4.7z", "v1.2.3.4") it is part of that; after the word "version" (or
// "ver", "versions", "verison", "versionNubmer", followed by blanks, quotes, ":" or "=") it is a
// version. Any other dotted quad of four numbers up to 255 is taken for an address, so a
// four-part version written alone ("component ffmpeg 6.1.0.2") reads "<ip>" there; the file
// names that carry it ("ffmpeg-6.1.0.2.7z") keep it.
std::string redact_outbound(std::string_view text, const PersonalNames& names);

}  // namespace kestrel
