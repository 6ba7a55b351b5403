// What the installer sends about itself (the statistics records and the error report) leaves the
// machine only through here: every text is redacted (redact_outbound, core/redact.h) against the
// names of this machine before it is serialised or compressed, so no caller can send the home
// folder, the user's or the machine's name, an address's credentials or query, an e-mail or an IP
// address. A host left empty in the product file means "do not send": no request at all.
#pragma once

#include <string>
#include <string_view>

#include "core/redact.h"

namespace kestrel {

// This machine as text may name it: the home folder as set and as the file system resolves it,
// and the account's own home folder;
// the login names ($USER, $LOGNAME, the account the process runs as, the home folder's own
// name); the host name, full and up to its first ".". Read anew on every call.
PersonalNames this_machine_names();

// `text` redacted against this_machine_names().
std::string outbound_text(std::string_view text);

// Whether `host` names a service to send to. Empty or blank is the product's way of saying
// "send nothing": no address is built from it, so no request can go to a bare name.
bool is_send_host(std::string_view host);

// Lowercase hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace kestrel
