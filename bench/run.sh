#!/usr/bin/env bash
# Download and digest benchmark: `kestrel-feed get` against aria2c -x4 -s4, curl and wget, from
# nginx on loopback unthrottled and behind the throttling relay (bench/lib/relay.py) at 25 MiB/s,
# once for each TCP connection and once for the whole link together, and unthrottled over
# HTTPS (a throwaway CA, trusted only inside a private mount namespace where it is bind-mounted over
# the system bundle, for every tool alike); a download killed with kill -9 half-way and started
# again (bytes served in total, from nginx's log); the installer's MD5 and SHA-512 against
# `openssl dgst`. Writes bench/RESULTS.md (figures, commands and the machine; raw figures beside it
# in RESULTS.csv and RESULTS-resume.csv), keeping the section that bench/install.sh writes.
#
#   bench/run.sh [--runs N] [--sizes "9 40 200"] [--no-1g] [--kestrel-feed PATH] [--out FILE]
#
# 9 MiB is just past the part plan's single-part limit: two parts, against one connection.
#
# Needs a release build of kestrel-feed (default build/release/tools/kestrel-feed/kestrel-feed;
# `cmake --preset release && cmake --build --preset release --target kestrel-feed`), and nginx,
# aria2c, curl, wget, openssl and GNU time (scripts/setup.sh installs them). Everything runs on
# 127.0.0.1 in a temporary folder that is removed at the end; nginx is stopped by its pid.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

runs=5
sizes="9 40 200"
big=1
kfeed="$repo/build/release/tools/kestrel-feed/kestrel-feed"
out="$repo/bench/RESULTS.md"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --no-1g) big=0; shift ;;
    --kestrel-feed) kfeed=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

for tool in nginx aria2c curl wget openssl python3 g++; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/setup.sh)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "run.sh: GNU time is missing (scripts/setup.sh)" >&2; exit 1; }
[ -x "$kfeed" ] || { echo "run.sh: no kestrel-feed at $kfeed (see --help)" >&2; exit 1; }

source "$repo/bench/lib/nginx.sh"
source "$repo/bench/lib/relay.sh"
bench_work_dir kestrel-bench
mkdir -p "$work/dl"

port_open=$(bench_free_port)
port_tls=$(bench_free_port)
port_resume=$(bench_free_port)

echo "== making a throwaway CA and a certificate for 127.0.0.1"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=kestrel bench CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$work/server.key" \
  -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > "$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null
cat /etc/ssl/certs/ca-certificates.crt "$work/ca.pem" > "$work/ca-bundle.crt"
chmod 644 "$work"/*.pem "$work"/server.key "$work/ca-bundle.crt"

echo "== making files"
for s in $sizes; do head -c $((s * 1048576)) /dev/urandom > "$work/www/f$s.bin"; done
if [ "$big" = 1 ]; then head -c $((1024 * 1048576)) /dev/urandom > "$work/www/f1024.bin"; fi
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
bench_wait_for "http://127.0.0.1:$port_open/f$(echo "$sizes" | cut -d' ' -f1).bin"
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
  /usr/bin/time -f '%M %U %S' -o "$work/mem" "$@" >/dev/null 2>"$work/err" || {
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

download_case() {
  local label=$1 port=$2 size=$3 n=$4
  local url="http://127.0.0.1:$port/f$size.bin" src="$work/www/f$size.bin"
  local case="$size MiB $label"
  echo "== $case x $n runs"
  for r in $(seq "$n"); do
    # Interleaved so that load from elsewhere on the machine spreads over every tool.
    run_one "$case" kestrel "$r" "$src" "$kfeed" get --quiet "$url" "$work/dl"
    run_one "$case" aria2c "$r" "$src" aria2c -x4 -s4 -q --allow-overwrite=true \
      --auto-file-renaming=false -d "$work/dl" -o out.bin "$url"
    run_one "$case" curl "$r" "$src" curl -sS -o "$work/dl/out.bin" "$url"
    run_one "$case" wget "$r" "$src" wget -q -O "$work/dl/out.bin" "$url"
  done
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
  local size=$1 n=$2
  local url="https://127.0.0.1:$port_tls/f$size.bin" src="$work/www/f$size.bin"
  local case="$size MiB unlimited over HTTPS"
  echo "== $case x $n runs"
  for r in $(seq "$n"); do
    run_one "$case" kestrel "$r" "$src" "$with_test_ca" "$kfeed" get --quiet "$url" "$work/dl"
    run_one "$case" aria2c "$r" "$src" "$with_test_ca" aria2c -x4 -s4 -q --allow-overwrite=true \
      --auto-file-renaming=false -d "$work/dl" -o out.bin "$url"
    run_one "$case" curl "$r" "$src" "$with_test_ca" curl -sS -o "$work/dl/out.bin" "$url"
    run_one "$case" wget "$r" "$src" "$with_test_ca" wget -q -O "$work/dl/out.bin" "$url"
  done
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
    "$kfeed" get --quiet "$url" "$work/dl" >/dev/null 2>&1 &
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
    "$kfeed" get --quiet "$url" "$work/dl" >/dev/null 2>"$work/err" || {
      echo "run.sh: the resumed download failed:" >&2; cat "$work/err" >&2; exit 1; }
    cmp -s "$src" "$work/dl/f$size.bin" || { echo "run.sh: the resumed file differs" >&2; exit 1; }
    # nginx writes its access log when a request ends; the killed connections have ended too.
    local served
    served=$(awk -v uri="/f$size.bin" '$1 == uri { s += $3 } END { print s + 0 }' "$work/resume-access.log")
    echo "$size MiB killed at ${half}% and resumed,kestrel,$r,$served,$bytes" >> "$work/resume.csv"
  done
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for s in $sizes; do download_case "at 25 MiB/s per connection" "$port_per_connection" "$s" "$runs"; done
for s in $sizes; do download_case "at 25 MiB/s for the whole link" "$port_shared" "$s" "$runs"; done
for s in $sizes; do download_case "unlimited" "$port_open" "$s" "$runs"; done
if [ "$big" = 1 ]; then download_case "unlimited" "$port_open" 1024 3; fi
https_size=$(echo "$sizes" | tr ' ' '\n' | sort -n | tail -1)
https_case "$https_size" "$runs"
echo "case,tool,run,bytes_served,file_bytes" > "$work/resume.csv"
resume_case "$https_size" 3

digest_file="$work/www/f$(echo "$sizes" | tr ' ' '\n' | sort -n | tail -1).bin"
[ "$big" = 1 ] && digest_file="$work/www/f1024.bin"
digest_mib=$(( $(stat -c %s "$digest_file") / 1048576 ))
cat "$digest_file" > /dev/null
echo "== digests of $digest_mib MiB"
ours_md5=$("$work/digest" md5 "$digest_file")
ref_md5=$(openssl dgst -md5 -r "$digest_file" | cut -d' ' -f1)
ours_sha=$("$work/digest" sha512 "$digest_file")
ref_sha=$(openssl dgst -sha512 -r "$digest_file" | cut -d' ' -f1)
[ "$ours_md5" = "$ref_md5" ] && [ "$ours_sha" = "$ref_sha" ] || { echo "run.sh: digests differ" >&2; exit 1; }
for r in $(seq "$runs"); do
  run_one "MD5 of $digest_mib MiB" kestrel "$r" "" "$work/digest" md5 "$digest_file"
  run_one "MD5 of $digest_mib MiB" openssl "$r" "" openssl dgst -md5 "$digest_file"
  run_one "SHA-512 of $digest_mib MiB" kestrel "$r" "" "$work/digest" sha512 "$digest_file"
  run_one "SHA-512 of $digest_mib MiB" openssl "$r" "" openssl dgst -sha512 "$digest_file"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

machine=$(cat <<INFO
- CPU: $(lscpu | sed -n 's/^Model name:[[:space:]]*//p' | head -1), $(nproc) cores visible
- Memory: $(free -h | awk '/^Mem:/ {print $2}'); kernel $(uname -r); $(. /etc/os-release && echo "$PRETTY_NAME")
- Load average (1/5/15 min) before: $load_before, after: $load_after
- nginx $(nginx -v 2>&1 | sed 's/.*\///'), $(aria2c --version | head -1), $(curl --version | head -1 | cut -d' ' -f1-2), $(wget --version | head -1 | cut -d' ' -f1-3), $(openssl version | cut -d' ' -f1-2)
- Engine: src/ and tools/ as at commit $(git -C "$repo" rev-parse --short HEAD)$(git -C "$repo" diff --quiet HEAD -- src tools || echo ', with changes not committed')
- Runs per case: $runs$( [ "$big" = 1 ] && echo " (the 1 GiB case: 3)"); date: $(date -u '+%Y-%m-%d %H:%M UTC')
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
