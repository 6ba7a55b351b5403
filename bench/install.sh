#!/usr/bin/env bash
# Whole-install benchmark: the release `kestrel --silent` installs a feed of a 150 MB application
# archive compressed as releases are (LZMA2 7z, or a deflate ZIP with --format zip), a 40 MB
# component of many small files and a 30 MB one from nginx on 127.0.0.1, throttled to 10 MB/s
# per connection. Its wall time is set against the floor: the installer's own download of the
# application archive alone (`kestrel-feed get`, the same part plan) plus that archive's
# unpacking alone (`7z x`); a second figure adds the SHA-512 check alone (`openssl dgst`), which
# the installer must make between the two. All are run in interleaved rounds in the same
# benchmark run; medians of N rounds. Replaces the "Whole install" section of bench/RESULTS.md.
#
#   bench/install.sh [--runs N] [--kestrel PATH] [--feed-tool PATH] [--format 7z|zip] [--out FILE]
#
# Runs itself inside private mount and network namespaces (unshare -mn, as root or with user
# namespaces): the installer's build-time statistics and report hosts resolve to 127.0.0.1 there,
# where nothing listens on 443, so they fail at once instead of waiting on DNS. The feed is plain
# http on 127.0.0.1 (the installer accepts any address beginning with "http"), so no CA is needed.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

runs=3
kestrel="$repo/build/release/src/app/kestrel"
feed_tool="$repo/build/release/tools/kestrel-feed/kestrel-feed"
format=7z
out="$repo/bench/RESULTS.md"
args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --kestrel) kestrel=$2; shift 2 ;;
    --feed-tool) feed_tool=$2; shift 2 ;;
    --format) format=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "install.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

if [ -z "${KESTREL_BENCH_ISOLATED:-}" ]; then
  export KESTREL_BENCH_ISOLATED=1
  if [ "$(id -u)" -eq 0 ]; then flags=(-mn); else flags=(-rmn); fi
  exec unshare "${flags[@]}" -- sh -c 'ip link set lo up && exec "$@"' bench "$0" "${args[@]}"
fi

case "$format" in 7z|zip) ;; *) echo "install.sh: --format is 7z or zip" >&2; exit 2 ;; esac
for tool in nginx curl 7z python3; do
  command -v "$tool" >/dev/null || { echo "install.sh: $tool is missing (scripts/setup.sh)" >&2; exit 1; }
done
[ -x "$kestrel" ] || { echo "install.sh: no kestrel at $kestrel (cmake --build --preset release --target kestrel)" >&2; exit 1; }
[ -x "$feed_tool" ] || { echo "install.sh: no kestrel-feed at $feed_tool (cmake --build --preset release --target kestrel-feed)" >&2; exit 1; }

source "$repo/bench/lib/nginx.sh"
bench_work_dir kestrel-bench-install
mkdir -p "$work/src" "$work/bin"

# Statistics and report hosts to loopback, seen only inside this mount namespace.
echo "127.0.0.1 localhost stats.halcyra.example stats.tessaly.example stats.brenwick.example stats.quorvel.example bugreport.tamrisk.example config.tamrisk.example dl.tamrisk.example dl2.tamrisk.example" > "$work/hosts"
mount --bind "$work/hosts" /etc/hosts
printf '#!/bin/sh\nexit 0\n' > "$work/bin/xdg-open"
chmod 755 "$work/bin/xdg-open"

echo "== making the feed"
app="$work/src/app/Tamrisk Clipway.app/Contents"
mkdir -p "$app/MacOS" "$app/Resources"
printf '<?xml version="1.0"?>\n<plist version="1.0"><dict/></plist>\n' > "$app/Info.plist"
# An application is part machine code and media (hardly compressible) and part text and tables:
# 100 MB of random bytes and 50 MB of generated text, so that the unpacking does real work.
head -c $((100 * 1000 * 1000)) /dev/urandom > "$app/Resources/payload.bin"
python3 - "$app/Resources/strings.txt" <<'PY'
import random, sys
random.seed(7)
words = ["%x%s" % (random.getrandbits(24), w) for w in ("view", "load", "clip", "frame", "codec")
         for _ in range(400)]
with open(sys.argv[1], "w") as out:
    written = 0
    while written < 50 * 1000 * 1000:
        line = " ".join(random.choice(words) for _ in range(12)) + "\n"
        out.write(line)
        written += len(line)
PY
printf '#!/bin/sh\n' > "$app/MacOS/Tamrisk Clipway"
if [ "$format" = 7z ]; then app_file=app.7z; app_switches=(-t7z -m0=lzma2 -mx5); else app_file=app.zip; app_switches=(-tzip -mm=Deflate -mx5); fi
(cd "$work/src/app" && 7z a "${app_switches[@]}" -bd "$work/www/$app_file" "Tamrisk Clipway.app" >/dev/null)
# 40 MB of many small files: 4000 files of 10 kB in 40 folders.
python3 - "$work/src/nm/node_modules" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(40):
    os.makedirs(os.path.join(root, "pkg%02d" % d), exist_ok=True)
    for f in range(100):
        with open(os.path.join(root, "pkg%02d" % d, "f%03d.js" % f), "wb") as out:
            out.write(os.urandom(10000))
PY
(cd "$work/src/nm" && 7z a -mx1 -bd "$work/www/node_modules.7z" node_modules >/dev/null)
mkdir -p "$work/src/ff/ffmpeg/bin"
head -c $((30 * 1000 * 1000)) /dev/urandom > "$work/src/ff/ffmpeg/bin/ffmpeg"
(cd "$work/src/ff" && 7z a -mx1 -bd "$work/www/ffmpeg.7z" ffmpeg >/dev/null)
chmod 644 "$work"/www/*

port=$(bench_free_port)
base="http://127.0.0.1:$port"
python3 - "$work/www" "$base" "$app_file" <<'PY'
import base64, hashlib, os, sys
d, base, app = sys.argv[1], sys.argv[2], sys.argv[3]
def data(name):
    with open(os.path.join(d, name), "rb") as f:
        return f.read()
a = data(app)
lines = ["version: 1.2.0", "files:", "  - url: %s/%s" % (base, app),
         "    sha512: %s" % base64.b64encode(hashlib.sha512(a).digest()).decode(),
         "    size: %d" % len(a), "componments:"]
for role, name in (("node_modules", "node_modules.7z"), ("ffmpeg", "ffmpeg.7z")):
    b = data(name)
    lines += ["  - role: %s" % role, '    version: "1.0"', "    url: %s/%s" % (base, name),
              '    md5: "%s"' % hashlib.md5(b).hexdigest(), "    size: %d" % len(b)]
with open(os.path.join(d, "latest-mac.yml"), "w") as f:
    f.write("\n".join(lines) + "\n")
PY
chmod 644 "$work/www/latest-mac.yml"

bench_start_nginx 2 "  server { listen 127.0.0.1:$port; root $work/www; limit_rate 10m; }"
bench_wait_for "$base/latest-mac.yml"

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
median() { python3 -c 'import statistics,sys; print("%.2f" % statistics.median(map(float, sys.argv[1:])))' "$@"; }
# Wall time of one command in seconds; its output is dropped, a failure ends the benchmark.
timed() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || { echo "install.sh: failed: $*" >&2; exit 1; }
  python3 -c 'import sys; print("%.3f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$start" "$EPOCHREALTIME"
}

home="$work/home"
t_get=(); t_sum=(); t_7z=(); t_install=()
# Interleaved, so that the load of this shared machine weighs on the floor and the install alike.
for round in $(seq "$runs"); do
  echo "== round $round of $runs"
  rm -rf "$work/get" && mkdir -p "$work/get"
  t_get+=("$(timed env -i HOME="$work/get-home" PATH=/usr/bin:/bin "$feed_tool" get "$base/$app_file" "$work/get" --quiet)")
  rm -rf "$work/unpacked"
  t_sum+=("$(timed openssl dgst -sha512 "$work/www/$app_file")")
  t_7z+=("$(timed 7z x -y "$work/www/$app_file" "-o$work/unpacked")")
  rm -rf "$home" && mkdir -p "$home"
  t_install+=("$(timed env -i HOME="$home" PATH="$work/bin:/usr/bin:/bin" LANG=C.UTF-8 "$kestrel" --silent --feed-url "$base/latest-mac.yml")")
  # Each run's result must be a whole install, or the time means nothing.
  [ -f "$home/Applications/Tamrisk Clipway.app/Contents/Resources/payload.bin" ] ||
    { echo "install.sh: the installer did not install the application" >&2; exit 1; }
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

m_get=$(median "${t_get[@]}")
m_sum=$(median "${t_sum[@]}")
m_7z=$(median "${t_7z[@]}")
m_install=$(median "${t_install[@]}")
# The verdict comes last: it may be two words, and `read` gives the last name the rest of the line.
read -r floor ratio share checked checked_ratio verdict < <(python3 -c '
import sys
g, s, z, i = map(float, sys.argv[1:])
floor = g + z; ratio = i / floor; checked = floor + s
print("%.2f %.3f %.0f %.2f %.3f %s" % (floor, ratio, 100 * z / floor, checked, i / checked,
      "met" if ratio <= 1.05 else "NOT met"))' \
  "$m_get" "$m_sum" "$m_7z" "$m_install")

mb() { python3 -c 'import os,sys; print("%.1f" % (os.path.getsize(sys.argv[1]) / 1e6))' "$1"; }
section=$(cat <<MD
## Whole install (bench/install.sh)

\`$(realpath --relative-to="$repo" "$kestrel") --silent --feed-url http://127.0.0.1:PORT/latest-mac.yml\` with a fresh temporary HOME, against nginx on 127.0.0.1 with \`limit_rate 10m\` (10 MiB/s per connection); inside \`unshare -mn\` so the statistics and report hosts fail at once. The floor and the install run in $runs interleaved rounds; medians; $(date -u '+%Y-%m-%d %H:%M') UTC; $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores visible; load average before: $load_before, after: $load_after (shared machine).

| part | file | rounds s | median s |
|---|---|---|---|
| the installer's download alone (\`kestrel-feed get\`, same part plan) | application archive ($format), $(mb "$work/www/$app_file") MB | ${t_get[*]} | $m_get |
| unpacking alone (\`7z x\`) | application archive | ${t_7z[*]} | $m_7z |
| floor: download + unpacking of the application archive | | | $floor |
| the SHA-512 check alone (\`openssl dgst -sha512\`) | application archive | ${t_sum[*]} | $m_sum |
| floor with the check that must stand between the two | | | $checked |
| **whole install** (\`kestrel --silent\`) | application $(mb "$work/www/$app_file") MB, node_modules 4000 files $(mb "$work/www/node_modules.7z") MB, ffmpeg $(mb "$work/www/ffmpeg.7z") MB; checks, staging, commit and records included | ${t_install[*]} | **$m_install** |

Goal: whole install ≤ 1.05 × floor: $m_install s vs $floor s (ratio $ratio): $verdict. Unpacking is $share % of the floor. Against the floor with the SHA-512 check: $m_install s vs $checked s (ratio $checked_ratio).

The floor counts the application archive alone. Every verified archive is unpacked into its staging folder as soon as it arrives, while the others still download: node_modules and ffmpeg come in four parts each (files over 8 MiB do), so both are unpacked before the application has arrived. What the install adds to the floor is the application's SHA-512 check between its download and its unpacking (no byte reaches the archive tool before the feed's checksum vouches for it, so the check cannot overlap the unpacking, and SHA-512 cannot be split across the four parts), the commit and the removal of the archives.
MD
)
python3 - "$out" "$section" <<'PY'
import sys
path, section = sys.argv[1], sys.argv[2].rstrip("\n") + "\n"
try:
    text = open(path).read()
except FileNotFoundError:
    text = ""
head = "## Whole install (bench/install.sh)"
start = text.find(head)
if start < 0:
    text = text.rstrip("\n") + ("\n\n" if text else "") + section
else:
    end = text.find("\n## ", start + len(head))
    text = text[:start] + section + (text[end + 1:] if end >= 0 else "")
open(path, "w").write(text)
PY
echo "$section"
