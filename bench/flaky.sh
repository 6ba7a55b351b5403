#!/usr/bin/env bash
# A link that loses every other request: `kestrel-feed get` against `curl --retry 5
# --retry-all-errors` and `aria2c -x4 --max-tries=5`, from tests/support/fault_server.py on
# 127.0.0.1 whose every other request is closed without an answer (drop_every 2), or reset.
# Counts the runs that end with the whole file and the bytes served (from the server's request
# record: what each answered request's Range asked for, the whole file without one; an upper
# bound, since a body cut short counts whole). Writes bench/RESULTS-flaky.md.
#
#   bench/flaky.sh [--runs N] [--size MIB] [--kestrel-feed PATH] [--out FILE]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

runs=10
size=60
kfeed="$repo/build/release/tools/kestrel-feed/kestrel-feed"
out="$repo/bench/RESULTS-flaky.md"
source "$repo/bench/lib/args.sh"
bench_args flaky.sh 2,9 --runs=runs --size=size --kestrel-feed=kfeed --out=out -- "$@"
bench_need flaky.sh curl aria2c python3
bench_need_kestrel_feed flaky.sh "$kfeed"

source "$repo/bench/lib/nginx.sh"
bench_work_dir kestrel-flaky
mkdir -p "$work/dl"
head -c $((size * 1048576)) /dev/urandom > "$work/www/f.bin"
bytes=$(stat -c %s "$work/www/f.bin")

rows=""
for how in close reset; do
  printf '{"routes": {"/*": {"drop_every": 2, "drop_how": "%s"}}}\n' "$how" > "$work/config.json"
  : > "$work/record.jsonl"
  python3 "$repo/tests/support/fault_server.py" --root "$work/www" --config "$work/config.json" \
    --record "$work/record.jsonl" --max-lifetime 3600 > "$work/port.json" &
  bench_pids+=($!)
  for _ in $(seq 100); do [ -s "$work/port.json" ] && break; sleep 0.1; done
  port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$work/port.json")
  url="http://127.0.0.1:$port/f.bin"
  for tool in kestrel curl aria2c; do
    ok=0
    : > "$work/served.txt"
    for r in $(seq "$runs"); do
      rm -rf "$work/dl"; mkdir -p "$work/dl"
      before=$(wc -l < "$work/record.jsonl")
      start=$(date +%s.%N)
      case $tool in
        kestrel) "$kfeed" get --quiet "$url" "$work/dl" > /dev/null 2>&1 || true ;;
        curl) curl -sS --retry 5 --retry-all-errors --retry-delay 1 -o "$work/dl/f.bin" "$url" 2>/dev/null || true ;;
        aria2c) aria2c -x4 -s4 -q --max-tries=5 --allow-overwrite=true --auto-file-renaming=false \
                  -d "$work/dl" -o f.bin "$url" > /dev/null 2>&1 || true ;;
      esac
      wall=$(echo "$(date +%s.%N) - $start" | bc)
      cmp -s "$work/www/f.bin" "$work/dl/f.bin" && ok=$((ok + 1))
      tail -n +"$((before + 1))" "$work/record.jsonl" | python3 -c '
import json, sys
size = int(sys.argv[1]); total = 0; asked = 0
for line in sys.stdin:
    r = json.loads(line); asked += 1
    if r.get("dropped"):
        continue
    rng = dict((k.lower(), v) for k, v in r["headers"]).get("range")
    if not rng:
        total += size; continue
    first, _, last = rng[6:].partition("-")
    end = min(int(last), size - 1) if last else size - 1
    total += end + 1 - int(first)
print(total, asked, sys.argv[2])' "$bytes" "$wall" >> "$work/served.txt"
    done
    rows+=$(python3 -c '
import statistics, sys
size = int(sys.argv[1]); rows = [l.split() for l in open(sys.argv[2])]
served = [int(r[0]) / size for r in rows]; asked = [int(r[1]) for r in rows]
wall = [float(r[2]) for r in rows]
print(f"| {sys.argv[3]} | {sys.argv[4]} | {sys.argv[5]} of {len(rows)} | {statistics.median(served):.3f} x (max {max(served):.3f} x) | {statistics.median(asked):.0f} | {statistics.median(wall):.2f} |")' \
      "$bytes" "$work/served.txt" "$how" "$tool" "$ok")$'\n'
  done
  kill "${bench_pids[-1]}"; wait "${bench_pids[-1]}" 2>/dev/null || true
done

cat > "$out" <<REPORT
# Downloads behind a link that drops every other request

Written by \`bench/flaky.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores visible (shared
with other builds; load average before the end: $(cut -d' ' -f1-3 /proc/loadavg)); engine at commit
$(git -C "$repo" rev-parse --short HEAD). A ${size} MiB file from \`tests/support/fault_server.py\`
on 127.0.0.1 over HTTP, every other request closed without an answer ("close") or reset; $runs runs
per tool. Bytes served are what the answered requests asked for, over the file (an upper bound).

- kestrel: \`kestrel-feed get --quiet URL DIR\`
- curl: \`curl -sS --retry 5 --retry-all-errors --retry-delay 1 -o DIR/f.bin URL\`
- aria2c: \`aria2c -x4 -s4 -q --max-tries=5 -d DIR -o f.bin URL\`

| drop | tool | whole file | bytes served (median) | requests (median) | wall s (median) |
|---|---|---|---|---|---|
$rows
REPORT
echo "== wrote $out"
