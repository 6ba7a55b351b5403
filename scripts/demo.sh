#!/usr/bin/env bash
# The demo: sets the machine up, builds the release installer, builds a demo feed, serves it from
# nginx on loopback, and installs from it with HOME under build/release/demo, so nothing of yours
# is touched. The installer window opens when a display is available ($DISPLAY); otherwise the
# installation runs in silent mode on the terminal.
#
# The feed carries a generated 40 MB component, and nginx sends each request at 2 MB/s (a large
# file comes in up to four ranged parts), so the download takes a few seconds: long enough to see
# the progress, the time left and the slides. --fast serves at full speed.
#
#   bash scripts/demo.sh [--silent] [--fast]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${KESTREL_JOBS:-$(nproc)}

silent=0
fast=0
for arg in "$@"; do
  case "$arg" in
    --silent) silent=1 ;;
    --fast) fast=1 ;;
    -h | --help)
      sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "demo: unknown argument $arg (try --help)" >&2
      exit 2
      ;;
  esac
done
if [ -z "${DISPLAY:-}" ]; then
  silent=1
fi

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$jobs" --target kestrel kestrel-feed

build=$root/build/release
demo=$build/demo
kestrel=$build/src/app/kestrel
feed_tool=$(find "$build/tools" -type f -name kestrel-feed -perm -u+x | head -n 1)
if [ -z "$feed_tool" ]; then
  echo "demo: kestrel-feed was not built" >&2
  exit 1
fi

rm -rf "$demo"
mkdir -p "$demo/home" "$demo/nginx/logs" "$demo/nginx/tmp"
bash scripts/make-demo-feed.sh "$demo/feed" "$feed_tool" >/dev/null

# A support component large enough to watch: 40 MB that do not compress, stored as they are.
media=$demo/media-src
mkdir -p "$media/media"
head -c 40M /dev/urandom >"$media/media/samples.bin"
(cd "$media" && 7z a -mx0 -bd -bso0 -bsp0 "$demo/feed/media-1.0.7z" media >/dev/null)
rm -rf "$media"
"$feed_tool" make "$demo/feed" --version 1.2.0 >/dev/null

rate_limit=""
if [ "$fast" -eq 0 ]; then
  rate_limit="limit_rate 2m;"
fi

# nginx on a free loopback port, plain HTTP, in the foreground of its own process; it ends with
# this script (by its pid) or after an hour at the latest.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$demo/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $demo/nginx/nginx.pid;
error_log $demo/nginx/logs/error.log;
events { worker_connections 64; }
http {
  types { text/yaml yml; application/x-7z-compressed 7z; }
  default_type application/octet-stream;
  access_log $demo/nginx/logs/access.log;
  client_body_temp_path $demo/nginx/tmp/body;
  proxy_temp_path $demo/nginx/tmp/proxy;
  fastcgi_temp_path $demo/nginx/tmp/fastcgi;
  uwsgi_temp_path $demo/nginx/tmp/uwsgi;
  scgi_temp_path $demo/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $demo/feed;
    $rate_limit
  }
}
CONF
timeout 3600 nginx -p "$demo/nginx" -c "$demo/nginx/nginx.conf" &
nginx_pid=$!
trap 'kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  if python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null; then
    break
  fi
  sleep 0.1
done

feed_url="http://127.0.0.1:$port/latest-mac.yml"
echo "demo feed: $feed_url"
echo "demo HOME: $demo/home"
args=(--feed-url "$feed_url")
if [ "$silent" -eq 1 ]; then
  args+=(--silent)
fi
set +e
HOME="$demo/home" "$kestrel" "${args[@]}"
code=$?
set -e
if [ "$code" -eq 0 ]; then
  echo "installed: $demo/home/Applications/Tamrisk Clipway.app"
  echo "log: $demo/home/Library/Logs/com.tamrisk.clipway.installer/Tamrisk Clipway Installer.log"
fi
exit "$code"
