#!/usr/bin/env bash
# Download and digest benchmark: `kestrel-feed get` against aria2c -x4 -s4, curl and wget, from
# nginx on loopback unthrottled and behind the throttling relay (bench/lib/relay.py) at 25 MiB/s,
# once for each TCP connection and once for the whole link together, and unthrottled over
# HTTPS (a throwaway CA, trusted only inside a private mount namespace where it is bind-mounted over
# the system bundle, for every tool alike); a download killed with kill -9 half-way and started
# again (bytes served in total, from nginx's log); the installer's MD5 and SHA-512 against
# `openssl dgst`. The unthrottled largest size also comes from a server with many workers (8)
# beside the one with few (2), over HTTP and HTTPS: a server that spreads the parts' connections
# over several workers serves them in parallel. A feed-sized file (702 bytes) over HTTPS gives the
# peak memory of a tiny download beside the large ones'. Writes bench/RESULTS.md (figures,
# commands, the machine's cores and the date; raw figures beside it in RESULTS.csv and
# RESULTS-resume.csv), keeping the section that bench/install.sh writes.
#
#   bench/run.sh [--runs N] [--sizes "9 40 200"] [--no-1g] [--cpus LIST] [--only GROUPS]
#                [--kestrel-feed PATH] [--out FILE]
#
# --cpus 0,1 runs every tool (and only the tools, not the servers) under `taskset -c 0,1`: the
# figures of a 2-core machine. --only takes a subset of the groups "throttled connections
# unlimited workers https tiny resume digests" (default: all of them).
#
# connections: a 150 MiB file (an application archive's size) behind each relay, fetched by
# kestrel-feed get as it is (up to 8 connections where each is capped), by the same engine held to
# its four first parts (--connections 4), and by aria2c -x4 -s4 and -x8 -s8, with -k1M so that
# aria2c may split the file that often (its default, 20 MiB pieces, leaves it 7): more connections
# should pay behind a cap on each, and cost nothing behind one for the whole link.
#
# 9 MiB is just past the part plan's single-part limit: two parts, against one connection.
#
# Needs a release build of kestrel-feed (default build/release/tools/kestrel-feed/kestrel-feed;
# `cmake --preset release && cmake --build --preset release --target kestrel-feed`), and nginx,
# aria2c, curl, wget, openssl, taskset and GNU time (scripts/setup.sh installs them). Everything
# runs on 127.0.0.1 in a temporary folder that is removed at the end; nginx is stopped by its pid.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

runs=5
sizes="9 40 200"
big=1
cpus=""
only="throttled connections unlimited workers https tiny resume digests"
many=8
kfeed="$repo/build/release/tools/kestrel-feed/kestrel-feed"
out="$repo/bench/RESULTS.md"
source "$repo/bench/lib/args.sh"
bench_args run.sh 2,27 --runs=runs --sizes=sizes --no-1g=big:0 --cpus=cpus --only=only \
  --kestrel-feed=kfeed --out=out -- "$@"
bench_need run.sh nginx aria2c curl wget openssl python3 g++ taskset /usr/bin/time
bench_need_kestrel_feed run.sh "$kfeed"
wanted() { [[ " $only " == *" $1 "* ]]; }
# The tools run pinned with --cpus; the servers and the relay are left where the system puts them.
pin=()
if [ -n "$cpus" ]; then pin=(taskset -c "$cpus"); fi
echo "== $(nproc) cores visible, tools on ${cpus:-all of them}; load average $(cut -d' ' -f1-3 /proc/loadavg); $(date -u '+%Y-%m-%d %H:%M UTC')"

source "$repo/bench/lib/nginx.sh"
source "$repo/bench/lib/relay.sh"
bench_work_dir kestrel-bench
mkdir -p "$work/dl"

port_open=$(bench_free_port)
port_tls=$(bench_free_port)
port_resume=$(bench_free_port)
port_many=$(bench_free_port)
port_many_tls=$(bench_free_port)

echo "== making a throwaway CA and a certificate for 127.0.0.1"
bench_make_test_ca

echo "== making files"
for s in $sizes; do head -c $((s * 1048576)) /dev/urandom > "$work/www/f$s.bin"; done
if [ "$big" = 1 ]; then head -c $((1024 * 1048576)) /dev/urandom > "$work/www/f1024.bin"; fi
head -c 702 /dev/urandom > "$work/www/tiny.bin"
if wanted connections; then head -c $((150 * 1048576)) /dev/urandom > "$work/www/f150.bin"; fi
chmod 644 "$work"/www/*.bin

bench_start_nginx 2 "
  server { listen 127.0.0.1:$port_open; root $work/www; }
  server {
    listen 127.0.0.1:$port_tls ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    root $work/www;
  }
  server {
    listen 127.0.0.1:$port_resume;
    root $work/www;
    # Slow enough that the control file, written every 2 s, shows the half-way point.
    limit_rate 5m;
    access_log $work/resume-access.log served;
  }"
bench_start_nginx "$many" "
  server { listen 127.0.0.1:$port_many; root $work/www; }
  server {
    listen 127.0.0.1:$port_many_tls ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    root $work/www;
  }" nginx-many
bench_wait_for "http://127.0.0.1:$port_open/f$(echo "$sizes" | cut -d' ' -f1).bin"
bench_wait_for "http://127.0.0.1:$port_many/f$(echo "$sizes" | cut -d' ' -f1).bin"
bench_start_relay per-connection 25Mi "$port_open"
port_per_connection=$relay_port
bench_start_relay shared 25Mi "$port_open"
port_shared=$relay_port

echo "== building the digest probe"
g++ -std=c++2b -O3 -DNDEBUG -I"$repo/src" -o "$work/digest" "$repo/bench/digest_main.cpp" \
  "$repo/src/download/checksum.cpp" -lcrypto -lfmt

raw="$work/raw.csv"
echo "case,tool,run,seconds,peak_kib,cpu_seconds" > "$raw"

# run_one CASE TOOL RUN FILE CMD...: wall time from the shell's clock; peak memory and CPU time
# (user + system) from GNU time.
run_one() {
  local case=$1 tool=$2 run=$3 file=$4
  shift 4
  rm -f "$work"/dl/*
  sync
  local start end
  start=$EPOCHREALTIME
  /usr/bin/time -f '%M %U %S' -o "$work/mem" "${pin[@]}" "$@" >/dev/null 2>"$work/err" || {
    echo "run.sh: $tool failed on $case:" >&2; cat "$work/err" >&2; exit 1; }
  end=$EPOCHREALTIME
  if [ "$run" = 1 ] && [ -n "$file" ]; then
    cmp -s "$file" "$work/dl/out.bin" || cmp -s "$file" "$work/dl/$(basename "$file")" || {
      echo "run.sh: $tool produced a different file for $case" >&2; exit 1; }
  fi
  local peak user sys
  read -r peak user sys < <(tail -1 "$work/mem")
  echo "$case,$tool,$run,$(python3 -c "print(f'{$end - $start:.4f},$peak,{$user + $sys:.2f}')")" >> "$raw"
}

# fetch_case CASE URL FILE N [WRAPPER]: every tool fetches URL N times, interleaved run by run so
# that load from elsewhere on the machine spreads over every tool; WRAPPER runs each of them
# (with-ca for HTTPS).
fetch_case() {
  local case=$1 url=$2 src=$3 n=$4
  shift 4
  echo "== $case x $n runs"
  for r in $(seq "$n"); do
    run_one "$case" kestrel "$r" "$src" "$@" "$kfeed" get --quiet "$url" "$work/dl"
    run_one "$case" aria2c "$r" "$src" "$@" aria2c -x4 -s4 -q --allow-overwrite=true \
      --auto-file-renaming=false -d "$work/dl" -o out.bin "$url"
    run_one "$case" curl "$r" "$src" "$@" curl -sS -o "$work/dl/out.bin" "$url"
    run_one "$case" wget "$r" "$src" "$@" wget -q -O "$work/dl/out.bin" "$url"
  done
}

# connections_case LABEL PORT N: the 150 MiB file by the engine as it is and held to four parts,
# and by aria2c with four and eight connections, interleaved run by run.
connections_case() {
  local case="150 MiB $1 (connections)" url="http://127.0.0.1:$2/f150.bin" src="$work/www/f150.bin"
  echo "== $case x $3 runs"
  for r in $(seq "$3"); do
    run_one "$case" kestrel "$r" "$src" "$kfeed" get --quiet "$url" "$work/dl"
    run_one "$case" kestrel-4 "$r" "$src" "$kfeed" get --quiet --connections 4 "$url" "$work/dl"
    for x in 4 8; do
      run_one "$case" "aria2c-x$x" "$r" "$src" aria2c "-x$x" "-s$x" -k1M -q --allow-overwrite=true \
        --auto-file-renaming=false -d "$work/dl" -o out.bin "$url"
    done
  done
}

download_case() {
  local label=$1 port=$2 size=$3 n=$4
  fetch_case "$size MiB $label" "http://127.0.0.1:$port/f$size.bin" "$work/www/f$size.bin" "$n"
}

# with-ca CMD...: CMD in a private mount namespace whose system CA bundle also holds the throwaway
# CA, so every tool verifies the server the way it verifies any other (a script, so that GNU time
# can run it).
cat > "$work/with-ca" <<SCRIPT
#!/bin/sh
exec unshare -m sh -c 'mount --bind "\$0" /etc/ssl/certs/ca-certificates.crt && exec "\$@"' \\
  "$work/ca-bundle.crt" "\$@"
SCRIPT
chmod 755 "$work/with-ca"
with_test_ca="$work/with-ca"

https_case() {
  local size=$1 n=$2 port=${3:-$port_tls} label=${4:-}
  fetch_case "$size MiB unlimited over HTTPS$label" "https://127.0.0.1:$port/f$size.bin" \
    "$work/www/f$size.bin" "$n" "$with_test_ca"
}

# The share of the file the partial download's control file says is written, in percent.
written_percent() {
  python3 - "$1" <<'PY' 2>/dev/null || echo 0
import json, sys
doc = json.load(open(sys.argv[1]))
done = sum(p["offset"] - p["start"] for p in doc["parts"])
print(int(100 * done / doc["size"]))
PY
}

# resume_case SIZE N: kestrel-feed get killed with kill -9 once half the file is written, then
# started again; the bytes nginx served for the file in both runs together, against its size.
resume_case() {
  local size=$1 n=$2
  local url="http://127.0.0.1:$port_resume/f$size.bin" src="$work/www/f$size.bin"
  local bytes=$((size * 1048576))
  echo "== $size MiB killed at half and resumed x $n runs"
  for r in $(seq "$n"); do
    rm -f "$work"/dl/* "$work"/dl/.[!.]* 2>/dev/null || true
    : > "$work/resume-access.log"
    "${pin[@]}" "$kfeed" get --quiet "$url" "$work/dl" >/dev/null 2>&1 &
    local pid=$!
    local control="$work/dl/f$size.bin.kestrel-part"
    # Bounded: at 5 MB/s per connection a file is half written within a minute.
    for _ in $(seq 1200); do
      if [ -f "$control" ] && [ "$(written_percent "$control")" -ge 50 ]; then break; fi
      sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    local half
    half=$(written_percent "$control")
    "${pin[@]}" "$kfeed" get --quiet "$url" "$work/dl" >/dev/null 2>"$work/err" || {
      echo "run.sh: the resumed download failed:" >&2; cat "$work/err" >&2; exit 1; }
    cmp -s "$src" "$work/dl/f$size.bin" || { echo "run.sh: the resumed file differs" >&2; exit 1; }
    # nginx writes its access log when a request ends; the killed connections have ended too.
    local served
    served=$(awk -v uri="/f$size.bin" '$1 == uri { s += $3 } END { print s + 0 }' "$work/resume-access.log")
    echo "$size MiB killed at ${half}% and resumed,kestrel,$r,$served,$bytes" >> "$work/resume.csv"
  done
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
largest=$(echo "$sizes" | tr ' ' '\n' | sort -n | tail -1)
# Case names say the server's workers only where there are many: the plain ones are served by
# nginx with 2 (few).
from_many=" from $many server workers"
if wanted throttled; then
  for s in $sizes; do download_case "at 25 MiB/s per connection" "$port_per_connection" "$s" "$runs"; done
  for s in $sizes; do download_case "at 25 MiB/s for the whole link" "$port_shared" "$s" "$runs"; done
fi
if wanted connections; then
  connections_case "at 25 MiB/s per connection" "$port_per_connection" "$runs"
  connections_case "at 25 MiB/s for the whole link" "$port_shared" "$runs"
fi
if wanted unlimited; then
  for s in $sizes; do download_case "unlimited" "$port_open" "$s" "$runs"; done
  if [ "$big" = 1 ]; then download_case "unlimited" "$port_open" 1024 3; fi
fi
if wanted workers; then download_case "unlimited$from_many" "$port_many" "$largest" "$runs"; fi
if wanted https; then
  https_case "$largest" "$runs"
  if wanted workers; then https_case "$largest" "$runs" "$port_many_tls" "$from_many"; fi
fi
if wanted tiny; then
  fetch_case "702 bytes over HTTPS" "https://127.0.0.1:$port_tls/tiny.bin" "$work/www/tiny.bin" \
    "$runs" "$with_test_ca"
fi
echo "case,tool,run,bytes_served,file_bytes" > "$work/resume.csv"
if wanted resume; then resume_case "$largest" 3; fi

if wanted digests; then
  digest_file="$work/www/f$largest.bin"
  [ "$big" = 1 ] && digest_file="$work/www/f1024.bin"
  digest_mib=$(( $(stat -c %s "$digest_file") / 1048576 ))
  cat "$digest_file" > /dev/null
  echo "== digests of $digest_mib MiB"
  ours_md5=$("$work/digest" md5 "$digest_file")
  ref_md5=$(openssl dgst -md5 -r "$digest_file" | cut -d' ' -f1)
  ours_sha=$("$work/digest" sha512 "$digest_file")
  ref_sha=$(openssl dgst -sha512 -r "$digest_file" | cut -d' ' -f1)
  [ "$ours_md5" = "$ref_md5" ] && [ "$ours_sha" = "$ref_sha" ] || {
    echo "run.sh: digests differ" >&2; exit 1; }
  for r in $(seq "$runs"); do
    run_one "MD5 of $digest_mib MiB" kestrel "$r" "" "$work/digest" md5 "$digest_file"
    run_one "MD5 of $digest_mib MiB" openssl "$r" "" openssl dgst -md5 "$digest_file"
    run_one "SHA-512 of $digest_mib MiB" kestrel "$r" "" "$work/digest" sha512 "$digest_file"
    run_one "SHA-512 of $digest_mib MiB" openssl "$r" "" openssl dgst -sha512 "$digest_file"
  done
fi
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

machine=$(cat <<INFO
- CPU: $(lscpu | sed -n 's/^Model name:[[:space:]]*//p' | head -1), $(nproc) cores visible; the tools ran on $( [ -n "$cpus" ] && echo "CPUs $cpus only (\`taskset -c $cpus\`; the servers on any)" || echo "all of them")
- Memory: $(free -h | awk '/^Mem:/ {print $2}'); kernel $(uname -r); $(. /etc/os-release && echo "$PRETTY_NAME")
- Load average (1/5/15 min) before: $load_before, after: $load_after
- nginx $(nginx -v 2>&1 | sed 's/.*\///') (2 workers; $many for the cases that say so), $(aria2c --version | head -1), $(curl --version | head -1 | cut -d' ' -f1-2), $(wget --version | head -1 | cut -d' ' -f1-3), $(openssl version | cut -d' ' -f1-2)
- Engine: src/ and tools/ as at commit $(git -C "$repo" rev-parse --short HEAD)$(git -C "$repo" diff --quiet HEAD -- src tools || echo ', with changes not committed')
- Runs per case: $runs$( [ "$big" = 1 ] && echo " (the 1 GiB case: 3)"); groups: $only; date: $(date -u '+%Y-%m-%d %H:%M UTC')
INFO
)

install_section=""
if [ -f "$out" ]; then
  install_section=$(sed -n '/^## Whole install/,$p' "$out")
fi
python3 "$repo/bench/report.py" "$raw" "$machine" "$work/resume.csv" > "$out"
if [ -n "$install_section" ]; then printf '\n%s\n' "$install_section" >> "$out"; fi
cp "$raw" "${out%.md}.csv"
cp "$work/resume.csv" "${out%.md}-resume.csv"
echo "== wrote $out"
