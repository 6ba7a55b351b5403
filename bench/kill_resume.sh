#!/usr/bin/env bash
# What a kill at an arbitrary moment costs: `kestrel-feed get` of a 100 MiB file from nginx on
# loopback at 5 MiB/s per connection, killed with kill -9 at a random moment after its control
# file appeared, then started again. The figure is the bytes nginx served for the file in both
# runs together (from its access log) against the file's size; the goal is at most 1.05.
#
#   bench/kill_resume.sh [--runs N] [--size MiB] [--kestrel-feed PATH] [--out FILE]
#
# Needs a release build of kestrel-feed and nginx, curl, python3 (scripts/setup.sh installs them).
# Everything runs on 127.0.0.1 in a temporary folder removed at the end; nginx is stopped by pid.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

runs=5
size=100
kfeed="$repo/build/release/tools/kestrel-feed/kestrel-feed"
out="$repo/bench/RESULTS-kill.md"
source "$repo/bench/lib/args.sh"
bench_args kill_resume.sh 2,10 --runs=runs --size=size --kestrel-feed=kfeed --out=out -- "$@"
bench_need kill_resume.sh nginx curl python3
bench_need_kestrel_feed kill_resume.sh "$kfeed"

source "$repo/bench/lib/nginx.sh"
bench_work_dir kestrel-killbench
mkdir -p "$work/dl"
head -c $((size * 1048576)) /dev/urandom > "$work/www/f.bin"
chmod 644 "$work/www/f.bin"
port=$(bench_free_port)
bench_start_nginx 1 "
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    limit_rate 5m;
    access_log $work/access.log served;
  }"
bench_wait_for "http://127.0.0.1:$port/f.bin"

url="http://127.0.0.1:$port/f.bin"
bytes=$((size * 1048576))
control="$work/dl/f.bin.kestrel-part"
# How long a whole download takes here, from its control file's appearance to its end: the kills
# are drawn inside that span, so each one lands while the download runs.
"$kfeed" get --quiet "$url" "$work/dl" >/dev/null 2>&1 &
pid=$!
for _ in $(seq 600); do [ -f "$control" ] && break; sleep 0.05; done
started=$(date +%s.%N)
wait "$pid"
span=$(python3 -c "print($(date +%s.%N) - $started)")
echo "a whole download takes ${span} s after its control file appears"
echo "run,kill_after_seconds,bytes_served,file_bytes,ratio" > "$work/kill.csv"
for r in $(seq "$runs"); do
  rm -f "$work"/dl/* 2>/dev/null || true
  : > "$work/access.log"
  delay=$(python3 -c "import random; print(f'{random.uniform(0.1, 0.9) * $span:.2f}')")
  "$kfeed" get --quiet "$url" "$work/dl" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 600); do [ -f "$control" ] && break; sleep 0.05; done
  sleep "$delay"
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "run $r: the download ended before the kill; not counted"
    continue
  fi
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  "$kfeed" get --quiet "$url" "$work/dl" >/dev/null 2>"$work/err" || {
    echo "kill_resume.sh: the resumed download failed:" >&2; cat "$work/err" >&2; exit 1; }
  cmp -s "$work/www/f.bin" "$work/dl/f.bin" || { echo "kill_resume.sh: the file differs" >&2; exit 1; }
  # nginx logs a request when it ends; the killed connections have ended too.
  served=$(awk '$1 == "/f.bin" { s += $3 } END { print s + 0 }' "$work/access.log")
  ratio=$(python3 -c "print(f'{$served / $bytes:.3f}')")
  echo "run $r: killed ${delay} s after the control file appeared, served ${ratio} x the file"
  echo "$r,$delay,$served,$bytes,$ratio" >> "$work/kill.csv"
done

{
  echo "# A kill at a random moment"
  echo
  echo "\`bench/kill_resume.sh --runs $runs --size $size\`: \`kestrel-feed get\` of a $size MiB file"
  echo "from nginx on loopback at 5 MiB/s per connection, killed with kill -9 at a random moment"
  echo "after its control file appeared, then run again. Bytes served in both runs together over"
  echo "the file's size (goal: at most 1.05). The kill falls at a moment drawn uniformly from 10 % to"
  echo "90 % of the time a whole download takes here after its control file appears (${span} s)."
  echo
  echo "| run | killed after (s) | served / file |"
  echo "|---|---|---|"
  tail -n +2 "$work/kill.csv" | while IFS=, read -r run delay served file ratio; do
    echo "| $run | $delay | $ratio |"
  done
  echo
  echo "Machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at the end; $(date -u +%Y-%m-%d)."
} > "$out"
cp "$work/kill.csv" "${out%.md}.csv"
echo "wrote $out"
