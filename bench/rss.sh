#!/usr/bin/env bash
# Peak memory benchmark: the resident set high-water mark (GNU time's %M) of `kestrel-feed get`
# against curl for a tiny file (702 bytes, a feed's size) and a large one (200 MiB), both over
# HTTPS from nginx on 127.0.0.1 with a throwaway CA (trusted only inside a private mount
# namespace, where it is bind-mounted over the system bundle, for both tools alike), and of
# `kestrel-feed --help` as the floor of the executable itself. Rounds are interleaved; medians of
# N rounds. Prints a Markdown table (and writes it to FILE with --out).
#
#   bench/rss.sh [--runs N] [--large-mib M] [--kestrel-feed PATH] [--out FILE]
#
# The process runs as it would on a machine without a desktop session: no proxy variables and no
# XDG_CURRENT_DESKTOP, so the desktop's proxy settings are read and found to ask for no proxy.
# Needs nginx, curl, openssl, python3 and GNU time (scripts/setup.sh installs them), and root or
# user namespaces for the mount namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

runs=5
large=200
kfeed="$repo/build/release/tools/kestrel-feed/kestrel-feed"
out=""
source "$repo/bench/lib/args.sh"
bench_args rss.sh 2,14 --runs=runs --large-mib=large --kestrel-feed=kfeed --out=out -- "$@"
bench_need rss.sh nginx curl openssl python3 /usr/bin/time
bench_need_kestrel_feed rss.sh "$kfeed"

unset HTTP_PROXY http_proxy HTTPS_PROXY https_proxy ALL_PROXY all_proxy NO_PROXY no_proxy \
  XDG_CURRENT_DESKTOP GIO_USE_PROXY_RESOLVER

source "$repo/bench/lib/nginx.sh"
bench_work_dir kestrel-bench-rss
mkdir -p "$work/dl"
port=$(bench_free_port)

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=kestrel bench CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$work/server.key" \
  -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > "$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null
cat /etc/ssl/certs/ca-certificates.crt "$work/ca.pem" > "$work/ca-bundle.crt"
chmod 644 "$work"/*.pem "$work"/server.key "$work/ca-bundle.crt"

head -c 702 /dev/urandom > "$work/www/tiny.bin"
head -c $((large * 1048576)) /dev/urandom > "$work/www/large.bin"
chmod 644 "$work"/www/*.bin

bench_start_nginx 2 "
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    root $work/www;
  }"
for _ in $(seq 100); do
  curl -sf --cacert "$work/ca.pem" -o /dev/null "https://127.0.0.1:$port/tiny.bin" && break
  sleep 0.1
done
curl -sf --cacert "$work/ca.pem" -o /dev/null "https://127.0.0.1:$port/tiny.bin" || {
  echo "rss.sh: nginx did not answer; its log:" >&2; cat "$work/nginx-error.log" >&2; exit 1; }

if [ "$(id -u)" -eq 0 ]; then ns=(-m); else ns=(-rm); fi
cat > "$work/with-ca" <<SCRIPT
#!/bin/sh
exec unshare ${ns[*]} sh -c 'mount --bind "\$0" /etc/ssl/certs/ca-certificates.crt && exec "\$@"' \\
  "$work/ca-bundle.crt" "\$@"
SCRIPT
chmod 755 "$work/with-ca"

raw="$work/raw.csv"
: > "$raw"

# measure CASE TOOL FILE CMD...: GNU time's peak resident set in KiB; the file is compared with
# what was served.
measure() {
  local case=$1 tool=$2 file=$3
  shift 3
  rm -f "$work"/dl/*
  /usr/bin/time -f '%M' -o "$work/mem" "$@" >/dev/null 2>"$work/err" || {
    echo "rss.sh: $tool failed on $case:" >&2; cat "$work/err" >&2; exit 1; }
  if [ -n "$file" ]; then
    cmp -s "$file" "$work/dl/out.bin" || cmp -s "$file" "$work/dl/$(basename "$file")" || {
      echo "rss.sh: $tool produced a different file for $case" >&2; exit 1; }
  fi
  echo "$case,$tool,$(tail -1 "$work/mem")" >> "$raw"
}

echo "== $runs rounds" >&2
for r in $(seq "$runs"); do
  measure "--help" kestrel "" "$kfeed" --help
  for f in tiny large; do
    url="https://127.0.0.1:$port/$f.bin"
    measure "$f" kestrel "$work/www/$f.bin" "$work/with-ca" "$kfeed" get --quiet "$url" "$work/dl"
    measure "$f" curl "$work/www/$f.bin" "$work/with-ca" curl -sS -o "$work/dl/out.bin" "$url"
  done
done

table=$(python3 - "$raw" "$large" "$runs" <<'PY'
import csv, statistics, sys
rows = list(csv.reader(open(sys.argv[1])))
large, runs = sys.argv[2], sys.argv[3]
def median(case, tool):
    values = [int(r[2]) for r in rows if r[0] == case and r[1] == tool]
    return statistics.median(values) / 1024 if values else None
names = {"--help": "`kestrel-feed --help`", "tiny": "702 bytes over HTTPS",
         "large": f"{large} MiB over HTTPS"}
print(f"| peak RSS, MiB (median of {runs}) | kestrel-feed | curl |")
print("|---|---:|---:|")
for case in ("--help", "tiny", "large"):
    k, c = median(case, "kestrel"), median(case, "curl")
    print(f"| {names[case]} | {k:.1f} | {'' if c is None else f'{c:.1f}'} |")
PY
)
machine="$(date -u +%Y-%m-%d), $(nproc) cores, $(curl --version | head -1 | cut -d' ' -f1-2), nginx $(nginx -v 2>&1 | sed 's/.*\///')"
echo "$table"
echo
echo "$machine"
[ -z "$out" ] || printf '%s\n\n%s\n' "$table" "$machine" > "$out"
