/*
 * Asks GSS-API for the default initiating credential and releases the handle at once, so the
 * answer rests only on a completed call with lifetime remaining.
 */
#include <gssapi/gssapi.h>

#include "system/kerberos.h"

namespace kestrel::platform {

bool has_kerberos_ticket() {
  OM_uint32 minor = 0;
  OM_uint32 lifetime = 0;
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  const OM_uint32 major =
      gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_INITIATE,
                       &cred, nullptr, &lifetime);
  if (cred != GSS_C_NO_CREDENTIAL)
    gss_release_cred(&minor, &cred);
  return major == GSS_S_COMPLETE && lifetime > 0;
}

}  // namespace kestrel::platform
