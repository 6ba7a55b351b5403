#!/usr/bin/env bash
# Peak memory benchmark: the resident set high-water mark (GNU time's %M) of `kestrel-feed get`
# against curl for a tiny file (702 bytes, a feed's size) and a large one (200 MiB), both over
# HTTPS from nginx on 127.0.0.1 with a throwaway CA (trusted only inside a private mount
# namespace, where it is bind-mounted over the system bundle, for both tools alike), and of
# `kestrel-feed --help` as the floor of the executable itself. An install's download phase:
# `kestrel-feed check` of a release's feed (an application archive of 112 MB and two components
# of 40 and 30 MB, 7z archives of random bytes), which fetches and verifies every file with the
# installer's own fetch, one file after another (the installer runs them at once, in a process
# that also holds its window's libraries), against curl fetching the same three files in one
# process. The installer itself (`kestrel`): `kestrel --silent --help` as its floor, and
# `kestrel --silent` installing a tiny feed (a 2 KB application archive and a 1 KB component) and
# the release above: GNU time's figure for the whole run, which counts the largest of its 7z
# children too, and the installer's own VmHWM and VmRSS read from /proc when its log says
# "Download finished" (the download phase, without the unpacking or 7z). Rounds are interleaved;
# medians of N rounds. Prints Markdown tables (and writes them to FILE with --out).
#
#   bench/rss.sh [--runs N] [--large-mib M] [--no-release] [--no-installer] [--kestrel-feed PATH]
#                [--kestrel PATH] [--out FILE]
#
# The process runs as it would on a machine without a desktop session: no proxy variables and no
# XDG_CURRENT_DESKTOP, so the desktop's proxy settings are read and found to ask for no proxy.
# Needs nginx, curl, openssl, python3, 7z and GNU time (scripts/setup.sh installs them), and root
# or user namespaces: the whole script runs inside private mount and network namespaces
# (unshare -mn), where the installer's build-time statistics and report hosts resolve to
# 127.0.0.1, on which nothing listens on 443, so they fail at once instead of leaving the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

runs=5
large=200
kfeed="$repo/build/release/tools/kestrel-feed/kestrel-feed"
kestrel="$repo/build/release/src/app/kestrel"
out=""
release=1
installer=1
args=("$@")
source "$repo/bench/lib/args.sh"
bench_args rss.sh 2,26 --runs=runs --large-mib=large --no-release=release:0 \
  --no-installer=installer:0 --kestrel-feed=kfeed --kestrel=kestrel --out=out -- "$@"
bench_need rss.sh nginx curl openssl python3 /usr/bin/time
[ "$release" = 0 ] && [ "$installer" = 0 ] || bench_need rss.sh 7z
bench_need_kestrel_feed rss.sh "$kfeed"
if [ "$installer" = 1 ]; then
  [ -x "$kestrel" ] || {
    echo "rss.sh: no kestrel at $kestrel (cmake --build --preset release --target kestrel)" >&2
    exit 1
  }
  kestrel=$(realpath "$kestrel")
fi
[ -z "$out" ] || out=$(realpath -m "$out")

if [ -z "${KESTREL_BENCH_ISOLATED:-}" ]; then
  export KESTREL_BENCH_ISOLATED=1
  if [ "$(id -u)" -eq 0 ]; then flags=(-mn); else flags=(-rmn); fi
  exec unshare "${flags[@]}" -- sh -c 'ip link set lo up && exec "$@"' bench "$repo/bench/rss.sh" \
    ${args[@]+"${args[@]}"}
fi

unset HTTP_PROXY http_proxy HTTPS_PROXY https_proxy ALL_PROXY all_proxy NO_PROXY no_proxy \
  XDG_CURRENT_DESKTOP GIO_USE_PROXY_RESOLVER

source "$repo/bench/lib/nginx.sh"
bench_work_dir kestrel-bench-rss
mkdir -p "$work/dl"
port=$(bench_free_port)

bench_make_test_ca

# Statistics and report hosts to loopback, seen only inside this mount namespace.
echo "127.0.0.1 localhost stats.halcyra.example stats.tessaly.example stats.brenwick.example stats.quorvel.example bugreport.tamrisk.example config.tamrisk.example dl.tamrisk.example dl2.tamrisk.example" > "$work/hosts"
mount --bind "$work/hosts" /etc/hosts

head -c 702 /dev/urandom > "$work/www/tiny.bin"
head -c $((large * 1048576)) /dev/urandom > "$work/www/large.bin"
chmod 644 "$work"/www/*.bin

# The release: archives whose tops hold what the feed's checks expect of each role, stored
# without compression (random bytes would not shrink), and the feed written by the tool itself.
release_files=(app.7z node_modules.7z ffmpeg.7z)
# A tiny release for the installer: the same tops, a few bytes each.
if [ "$installer" = 1 ]; then
  mkdir -p "$work/www/tinyrel" "$work/src/app/Tamrisk Clipway.app/Contents/MacOS" \
    "$work/src/ff/ffmpeg"
  printf '<?xml version="1.0"?>\n<plist version="1.0"><dict/></plist>\n' \
    > "$work/src/app/Tamrisk Clipway.app/Contents/Info.plist"
  head -c 2000 /dev/urandom > "$work/src/app/Tamrisk Clipway.app/Contents/MacOS/Tamrisk Clipway"
  head -c 1000 /dev/urandom > "$work/src/ff/ffmpeg/ffmpeg"
  (cd "$work/src/app" && 7z a -mx0 -bd "$work/www/tinyrel/app.7z" "Tamrisk Clipway.app" >/dev/null)
  (cd "$work/src/ff" && 7z a -mx0 -bd "$work/www/tinyrel/ffmpeg.7z" ffmpeg >/dev/null)
  rm -rf "$work/src"
  "$kfeed" make "$work/www/tinyrel" --version 1.0.0 --app app.7z >/dev/null
  chmod 755 "$work/www/tinyrel"
  chmod 644 "$work"/www/tinyrel/*
fi
if [ "$release" = 1 ]; then
  mkdir -p "$work/www/release" "$work/src/app/Tamrisk Clipway.app/Contents/MacOS" \
    "$work/src/nm/node_modules" "$work/src/ff/ffmpeg"
  printf '<?xml version="1.0"?>\n<plist version="1.0"><dict/></plist>\n' \
    > "$work/src/app/Tamrisk Clipway.app/Contents/Info.plist"
  head -c 112000000 /dev/urandom > "$work/src/app/Tamrisk Clipway.app/Contents/MacOS/Tamrisk Clipway"
  head -c 40000000 /dev/urandom > "$work/src/nm/node_modules/modules.bin"
  head -c 30000000 /dev/urandom > "$work/src/ff/ffmpeg/ffmpeg"
  (cd "$work/src/app" && 7z a -mx0 -bd "$work/www/release/app.7z" "Tamrisk Clipway.app" >/dev/null)
  (cd "$work/src/nm" && 7z a -mx0 -bd "$work/www/release/node_modules.7z" node_modules >/dev/null)
  (cd "$work/src/ff" && 7z a -mx0 -bd "$work/www/release/ffmpeg.7z" ffmpeg >/dev/null)
  rm -rf "$work/src"
  "$kfeed" make "$work/www/release" --version 1.0.0 --app app.7z >/dev/null
  chmod 755 "$work/www/release"
  chmod 644 "$work"/www/release/*
fi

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

# The installer's own memory at the end of the download phase: runs `/usr/bin/time CMD...`, whose
# child is the installer (with-ca execs it in place), and once the installer's log on standard
# error (--verbose) says "Download finished", reads VmHWM and VmRSS of that child from /proc: the
# 7z children it starts afterwards are processes of their own. Writes "hwm,rss" in KiB to OUT.
cat > "$work/sample.py" <<'PY'
import subprocess, sys
out, cmd = sys.argv[1], sys.argv[2:]
timer = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
sample = None
for line in timer.stderr:
    if sample is None and b"] Download finished" in line:
        with open(f"/proc/{timer.pid}/task/{timer.pid}/children") as f:
            child = f.read().split()[0]
        with open(f"/proc/{child}/status") as f:
            fields = dict(l.split(":", 1) for l in f.read().splitlines() if ":" in l)
        sample = [fields[k].split()[0] for k in ("VmHWM", "VmRSS")]
code = timer.wait()
if sample is None:
    sys.exit(f"no \"Download finished\" line (exit {code})")
open(out, "w").write(",".join(sample) + "\n")
sys.exit(code)
PY

# measure_installer CASE FEED_URL: a silent install into a fresh HOME; GNU time's peak for the whole
# run and the installer's own figures at the end of its download phase.
measure_installer() {
  local case=$1 url=$2
  rm -rf "$work/home"
  mkdir -p "$work/home"
  HOME="$work/home" python3 "$work/sample.py" "$work/sample" /usr/bin/time -f '%M' -o "$work/mem" \
    "$work/with-ca" "$kestrel" --silent --verbose --no-launch --feed-url "$url" 2>"$work/err" || {
    echo "rss.sh: kestrel failed on $case:" >&2; cat "$work/err" >&2; exit 1; }
  [ -d "$work/home/Applications/Tamrisk Clipway.app" ] || {
    echo "rss.sh: kestrel installed nothing for $case" >&2; exit 1; }
  echo "$case,installer run,$(tail -1 "$work/mem")" >> "$raw"
  echo "$case,installer hwm,$(cut -d, -f1 "$work/sample")" >> "$raw"
  echo "$case,installer rss,$(cut -d, -f2 "$work/sample")" >> "$raw"
}

echo "== $runs rounds" >&2
for r in $(seq "$runs"); do
  measure "--help" kestrel "" "$kfeed" --help
  for f in tiny large; do
    url="https://127.0.0.1:$port/$f.bin"
    measure "$f" kestrel "$work/www/$f.bin" "$work/with-ca" "$kfeed" get --quiet "$url" "$work/dl"
    measure "$f" curl "$work/www/$f.bin" "$work/with-ca" curl -sS -o "$work/dl/out.bin" "$url"
  done
  if [ "$release" = 1 ]; then
    base="https://127.0.0.1:$port/release"
    measure release kestrel "" "$work/with-ca" "$kfeed" check "$base/latest-mac.yml"
    curl_args=()
    for f in "${release_files[@]}"; do curl_args+=(-o "$work/dl/$f" "$base/$f"); done
    measure release curl "" "$work/with-ca" curl -sS "${curl_args[@]}"
    for f in "${release_files[@]}"; do
      cmp -s "$work/www/release/$f" "$work/dl/$f" || {
        echo "rss.sh: curl produced a different $f" >&2; exit 1; }
    done
  fi
  if [ "$installer" = 1 ]; then
    measure "installer --help" installer "" "$kestrel" --silent --help
    measure_installer "installer tiny" "https://127.0.0.1:$port/tinyrel/latest-mac.yml"
    [ "$release" = 0 ] ||
      measure_installer "installer release" "https://127.0.0.1:$port/release/latest-mac.yml"
  fi
done

table=$(python3 - "$raw" "$large" "$runs" <<'PY'
import csv, statistics, sys
rows = list(csv.reader(open(sys.argv[1])))
large, runs = sys.argv[2], sys.argv[3]
def median(case, tool):
    values = [int(r[2]) for r in rows if r[0] == case and r[1] == tool]
    return statistics.median(values) / 1024 if values else None
names = {"--help": "`kestrel-feed --help`", "tiny": "702 bytes over HTTPS",
         "release": "a release's 3 files (182 MB) over HTTPS: `check` / curl, one process",
         "large": f"{large} MiB over HTTPS"}
print(f"| peak RSS, MiB (median of {runs}) | kestrel-feed | curl |")
print("|---|---:|---:|")
for case in ("--help", "tiny", "large", "release"):
    if not any(r[0] == case for r in rows):
        continue
    k, c = median(case, "kestrel"), median(case, "curl")
    print(f"| {names[case]} | {k:.1f} | {'' if c is None else f'{c:.1f}'} |")
if any(r[0].startswith("installer") for r in rows):
    print()
    print(f"| `kestrel` (the installer), MiB (median of {runs}) | whole run, 7z included "
          "(GNU time) | own VmHWM at \"Download finished\" | own VmRSS then |")
    print("|---|---:|---:|---:|")
    if any(r[0] == "installer --help" for r in rows):
        print(f"| `kestrel --silent --help` | {median('installer --help', 'installer'):.1f} | | |")
    for case, name in (("installer tiny", "`--silent` install of a tiny feed (3 KB)"),
                       ("installer release", "`--silent` install of the release (182 MB)")):
        if any(r[0] == case for r in rows):
            run, hwm, rss = (median(case, f"installer {k}") for k in ("run", "hwm", "rss"))
            print(f"| {name} | {run:.1f} | {hwm:.1f} | {rss:.1f} |")
PY
)
machine="$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(curl --version | head -1 | cut -d' ' -f1-2), nginx $(nginx -v 2>&1 | sed 's/.*\///'), kestrel-feed$([ "$kestrel" = "$(realpath -m "$repo/build/release/src/app/kestrel")" ] && echo ' and kestrel') at $(git -C "$repo" rev-parse --short HEAD)$(git -C "$repo" diff --quiet HEAD -- src tools || echo ' with changes')$([ "$kestrel" = "$(realpath -m "$repo/build/release/src/app/kestrel")" ] || echo ", kestrel from $kestrel")"
echo "$table"
echo
echo "$machine"
[ -z "$out" ] || printf '%s\n\n%s\n' "$table" "$machine" > "$out"
