// Whether this user holds a Kerberos ticket the system's GSS-API can use (on Linux MIT
// Kerberos's credential cache, on macOS the GSS framework's). Only then is a proxy's "Negotiate"
// worth answering: without a ticket it cannot succeed, and libcurl would not fall back to the
// NTLM or Basic sign-in the proxy offers beside it.
#pragma once

namespace kestrel::platform {

bool has_kerberos_ticket();

}  // namespace kestrel::platform
