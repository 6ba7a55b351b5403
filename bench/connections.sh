#!/usr/bin/env bash
# Connections and TLS handshakes of one download: `kestrel-feed get` of a file over HTTPS from
# nginx on loopback (size probe, then the parts), with nginx's log naming the TCP connection of
# every request and whether its handshake resumed a session. Prints, per run, the wall time, the
# requests, the connections (one handshake each) and the resumed ones; compare two builds with
# --kestrel-feed. Nothing is written to bench/RESULTS.md.
#
#   bench/connections.sh [--runs N] [--size MiB] [--session-cache] [--kestrel-feed PATH]
#
# --session-cache gives nginx a shared TLS session cache (servers commonly have one; without it
# curl's clients cannot resume, as they offer no session tickets).
# Needs nginx, openssl, python3, GNU time and unshare (root: the throwaway CA is bind-mounted over
# the system bundle in a private mount namespace, as bench/run.sh does).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

runs=3
size=200
cache=""
kfeed="$repo/build/release/tools/kestrel-feed/kestrel-feed"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --session-cache) cache="ssl_session_cache shared:bench:1m;"; shift ;;
    --kestrel-feed) kfeed=$2; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) echo "connections.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -x "$kfeed" ] || { echo "connections.sh: no kestrel-feed at $kfeed" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "connections.sh: GNU time is missing" >&2; exit 1; }

source "$repo/bench/lib/nginx.sh"
bench_work_dir kestrel-connections
mkdir -p "$work/dl"
port=$(bench_free_port)
port_plain=$(bench_free_port)

bench_make_test_ca
head -c $((size * 1048576)) /dev/urandom > "$work/www/f.bin"
chmod 644 "$work/www/f.bin"

bench_start_nginx 4 "
  log_format conns '\$connection \$ssl_session_reused \$status \$request_uri';
  server {
    listen 127.0.0.1:$port ssl http2;
    listen 127.0.0.1:$port_plain;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    $cache
    access_log $work/conns.log conns;
    root $work/www;
  }"
bench_wait_for "http://127.0.0.1:$port_plain/f.bin"

cat > "$work/with-ca" <<SCRIPT
#!/bin/sh
exec unshare -m sh -c 'mount --bind "\$0" /etc/ssl/certs/ca-certificates.crt && exec "\$@"' \\
  "$work/ca-bundle.crt" "\$@"
SCRIPT
chmod 755 "$work/with-ca"

echo "run wall_s requests connections resumed"
for r in $(seq "$runs"); do
  rm -rf "$work/dl"/*
  : > "$work/conns.log"
  /usr/bin/time -f "%e" -o "$work/time" "$work/with-ca" "$kfeed" get --quiet \
    "https://127.0.0.1:$port/f.bin" "$work/dl" >/dev/null
  cmp -s "$work/www/f.bin" "$work/dl/f.bin" || { echo "run $r: wrong bytes" >&2; exit 1; }
  # nginx writes a request's line once it is done with it; the download is over by now.
  python3 - "$work/conns.log" "$r" "$(cat "$work/time")" <<'PY'
import sys
lines = [l.split() for l in open(sys.argv[1]) if l.strip()]
conns = {l[0]: l[1] for l in lines}
print(sys.argv[2], sys.argv[3], len(lines), len(conns), sum(1 for v in conns.values() if v == "r"))
PY
done
