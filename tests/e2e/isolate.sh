#!/usr/bin/env bash
# Runs an end-to-end test binary in private mount and network namespaces, so that it can map the
# installer's build-time hosts (*.example) to 127.0.0.1 in a bind-mounted /etc/hosts, add its
# throwaway CA to a bind-mounted copy of the system CA bundle, and listen on 127.0.0.1:443 —
# none of which is seen outside the namespaces. Where namespaces are not permitted the binary
# still runs, with KESTREL_E2E_SKIP saying why, and its tests skip.
set -u
if [ -n "${KESTREL_E2E_ISOLATED:-}" ]; then
  exec "$@"
fi
if [ "$(id -u)" -eq 0 ] && unshare -mn true 2>/dev/null; then
  flags=(-mn)
elif unshare -rmn true 2>/dev/null; then
  flags=(-rmn)
else
  export KESTREL_E2E_SKIP="private mount and network namespaces (unshare -mn) are not permitted here"
  exec "$@"
fi
export KESTREL_E2E_ISOLATED=1
exec unshare "${flags[@]}" -- sh -c 'ip link set lo up && exec "$@"' isolate "$@"
