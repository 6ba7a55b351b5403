#!/usr/bin/env bash
# Chunked-release benchmark: the release `kestrel --silent` installs the same application release
# twice over, from its chunked form (the feed's `chunked:` fields: stream and index) and from its
# whole archive (the same feed without those fields), from nginx on 127.0.0.1 behind the throttling
# relay (bench/lib/relay.py) with a token bucket for each TCP connection. The application: the
# first 130 MB of this machine's shared libraries in name order (a few hundred, none over 20 MB)
# and 30 MB of media (random bytes in 2 MB files), packed with 7z LZMA2 -mx5 as releases are, and
# its chunked form made by `kestrel-feed make --chunked` at --chunk-level (default 19, a release's).
#
#   cold 40     a first install at --fast-rate per connection (default 40 MiB/s): chunked against
#               whole-archive wall time, goal ≤ 0.65;
#   cold 10     the same at --slow-rate (default 10 MiB/s), goal ≤ 1.05;
#   update      release 1.1.0 over an installed 1.0.0 that differs in 5 % of its files (each such
#               file replaced as a rebuild replaces it): bytes served against the packed size of the
#               chunks the installed copy lacks (what `kestrel-feed make --previous` prints), goal
#               ≤ 1.10, and against the whole archive, goal ≤ 0.10;
#   seeded      a first install with another bundle on disk that holds a third of the files at
#               other paths, placed where an installed copy would be (the installer seeds from
#               installed copies of its application); bytes served against the stream;
#   kill        a chunked first install at the slow rate killed (kill -9 of its process group) at a
#               random moment, then run again: bytes of the stream served in both runs against the
#               stream, goal ≤ 1.05.
#
# Bytes and requests come from nginx's access log, counted once nginx has no connection left
# besides the one asking (stub_status), so that a request cut by a kill is counted too. Cases run
# in interleaved rounds; medians of N rounds.
#
#   bench/chunked.sh [--runs N] [--fast-rate RATE] [--slow-rate RATE] [--chunk-level N]
#                    [--kestrel PATH] [--feed-tool PATH] [--releases DIR] [--in-flight BYTES]
#                    [--burst BYTES] [--out FILE] [--kill-only]
#
# --in-flight (default 256Ki) bounds what a connection holds between nginx and the relay (nginx's
# sndbuf, the relay's --upstream-buffer), as a real link holds about its bandwidth-delay product;
# 0 leaves loopback's own buffers (megabytes), which nginx then counts as served at a kill.
#
# --kill-only runs the chunked slow install (which times the kills) and the kill case alone, and
# prints their rows instead of writing --out: for looking at the kill case round by round.
#
# --burst (default 16Ki) sets the size of each connection's bucket in the relay. Every new TCP
# connection starts with a full bucket, so a client that opens a connection per request gets that
# much ahead of the rate each time: relay.py's own default (a fiftieth of a second at the rate,
# 210 KB at 10 MiB/s) handed 150 short ranges 31 MB for nothing, enough for a chunked install to
# beat the link's own floor. 16 KiB keeps the head start under 1 % of such a range; "" restores
# relay.py's default.
#
# Making the two releases takes minutes (7z -mx5 and zstd -19 of 160 MB each): --releases DIR
# keeps them in DIR and reuses them when DIR holds them already (same --chunk-level).
#
# Runs itself inside private mount and network namespaces (unshare -mn), as bench/install.sh does,
# so that the statistics and report hosts fail at once; the feed is plain http on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

runs=3
fast_rate=40Mi
slow_rate=10Mi
level=19
kestrel="$repo/build/release/src/app/kestrel"
feed_tool="$repo/build/release/tools/kestrel-feed/kestrel-feed"
out="$repo/bench/RESULTS-chunked.md"
releases=""
in_flight=256Ki
kill_only=""
burst=16Ki
args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --fast-rate) fast_rate=$2; shift 2 ;;
    --slow-rate) slow_rate=$2; shift 2 ;;
    --chunk-level) level=$2; shift 2 ;;
    --kestrel) kestrel=$2; shift 2 ;;
    --feed-tool) feed_tool=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --releases) releases=$2; shift 2 ;;
    --in-flight) in_flight=$2; shift 2 ;;
    --kill-only) kill_only=1; shift ;;
    --burst) burst=$2; shift 2 ;;
    -h|--help) sed -n '2,50p' "$0"; exit 0 ;;
    *) echo "chunked.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

if [ -z "${KESTREL_BENCH_ISOLATED:-}" ]; then
  export KESTREL_BENCH_ISOLATED=1
  if [ "$(id -u)" -eq 0 ]; then flags=(-mn); else flags=(-rmn); fi
  exec unshare "${flags[@]}" -- sh -c 'ip link set lo up && exec "$@"' bench "$0" "${args[@]}"
fi

for tool in nginx curl 7z python3 setsid; do
  command -v "$tool" >/dev/null || { echo "chunked.sh: $tool is missing (scripts/setup.sh)" >&2; exit 1; }
done
[ -x "$kestrel" ] || { echo "chunked.sh: no kestrel at $kestrel" >&2; exit 1; }
[ -x "$feed_tool" ] || { echo "chunked.sh: no kestrel-feed at $feed_tool" >&2; exit 1; }

source "$repo/bench/lib/nginx.sh"
source "$repo/bench/lib/relay.sh"
bench_work_dir kestrel-bench-chunked
mkdir -p "$work/bin"

echo "127.0.0.1 localhost stats.halcyra.example stats.tessaly.example stats.brenwick.example stats.quorvel.example bugreport.tamrisk.example config.tamrisk.example dl.tamrisk.example dl2.tamrisk.example" > "$work/hosts"
mount --bind "$work/hosts" /etc/hosts
printf '#!/bin/sh\nexit 0\n' > "$work/bin/xdg-open"
chmod 755 "$work/bin/xdg-open"

app_name="Tamrisk Clipway.app"
rel=${releases:-$work/releases}
mkdir -p "$rel" && chmod 755 "$rel"
rel=$(cd "$rel" && pwd)
if [ -f "$rel/made-$level" ]; then
  echo "== reusing releases 1.0.0 and 1.1.0 in $rel"
else
rm -rf "$rel/src" "$rel/www" "$rel"/made-*
mkdir -p "$rel/src" "$rel/www/v1" "$rel/www/v2"
echo "== making releases 1.0.0 and 1.1.0"
# 1.1.0 differs from 1.0.0 in 5 % of its files: each such library is replaced by another library
# of this machine (a rebuild changes nearly every byte), each such media file by new bytes. The
# other bundle holds every third file of 1.1.0 under another folder, as a sibling product would.
python3 - "$rel/src" "$app_name" <<'PY'
import os, random, shutil, sys
src, app = sys.argv[1], sys.argv[2]
lib = "/usr/lib/x86_64-linux-gnu"
libs = []
for name in sorted(os.listdir(lib)):
    path = os.path.join(lib, name)
    if ".so" in name and not os.path.islink(path) and os.path.isfile(path) \
            and os.path.getsize(path) <= 20 * 1000 * 1000:
        libs.append(path)
taken, used = 0, 0
for path in libs:
    if taken >= 130 * 1000 * 1000:
        break
    taken += os.path.getsize(path)
    used += 1
spare = libs[used:]
random.seed(20270104)
def make(root, pick):
    c = os.path.join(root, app, "Contents")
    for d in ("MacOS", "Frameworks", "Resources"):
        os.makedirs(os.path.join(c, d), exist_ok=True)
    with open(os.path.join(c, "Info.plist"), "w") as f:
        f.write('<?xml version="1.0"?>\n<plist version="1.0"><dict/></plist>\n')
    with open(os.path.join(c, "MacOS", "Tamrisk Clipway"), "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(os.path.join(c, "MacOS", "Tamrisk Clipway"), 0o755)
    for i, path in enumerate(libs[:used]):
        shutil.copyfile(pick("lib", i, path), os.path.join(c, "Frameworks", os.path.basename(path)))
    for i in range(15):
        with open(os.path.join(c, "Resources", "media%02d.bin" % i), "wb") as f:
            f.write(pick("media", i, None))
media = [os.urandom(2 * 1000 * 1000) for _ in range(15)]
files = [("lib", i) for i in range(used)] + [("media", i) for i in range(15)]
changed = set(random.sample(files, max(1, round(len(files) * 0.05))))
spare_for = {}
def v1(kind, i, path):
    return path if kind == "lib" else media[i]
def v2(kind, i, path):
    if (kind, i) not in changed:
        return v1(kind, i, path)
    if kind == "media":
        return os.urandom(2 * 1000 * 1000)
    return spare_for.setdefault(i, spare[len(spare_for) % len(spare)])
make(os.path.join(src, "v1"), v1)
make(os.path.join(src, "v2"), v2)
# The other bundle: every third file of 1.1.0 at another path.
other = os.path.join(src, "other", "Contents", "SharedSupport")
os.makedirs(other, exist_ok=True)
tree = os.path.join(src, "v2", app, "Contents")
names = sorted(os.path.join(d, n) for d in ("Frameworks", "Resources")
               for n in os.listdir(os.path.join(tree, d)))
for n in names[::3]:
    shutil.copyfile(os.path.join(tree, n), os.path.join(other, os.path.basename(n)))
with open(os.path.join(src, "facts"), "w") as f:
    f.write("%d %d %d %d\n" % (len(files), len(changed), used, len(names[::3])))
PY
make_start=$EPOCHREALTIME
for v in 1 2; do
  (cd "$rel/src/v$v" && 7z a -t7z -m0=lzma2 -mx5 -bd "$rel/www/v$v/TamriskClipway-1.$((v - 1)).0.app.7z" "$app_name" >/dev/null)
done
seven_seconds=$(python3 -c "import sys; print('%.0f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$make_start" "$EPOCHREALTIME")
make_start=$EPOCHREALTIME
"$feed_tool" make "$rel/www/v1" --version 1.0.0 --chunked --chunk-level "$level" >/dev/null
"$feed_tool" make "$rel/www/v2" --version 1.1.0 --chunked --chunk-level "$level" \
  --previous "$rel/www/v1/latest-mac.yml" > /dev/null 2> "$work/make-v2.err"
chunk_seconds=$(python3 -c "import sys; print('%.0f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$make_start" "$EPOCHREALTIME")
cat "$work/make-v2.err"
# "an update from 1.0.0 fetches B of S bytes of the application (P %)": the ranges, gaps merged.
planned=$(sed -n 's/.*an update from .* fetches \([0-9]*\) of .*/\1/p' "$work/make-v2.err")
[ -n "$planned" ] || { echo "chunked.sh: kestrel-feed make --previous printed no update size" >&2; exit 1; }
# The packed bytes of the chunks of 1.1.0 whose identity 1.0.0 does not hold (the index layout of
# docs/feed.md: a 48-byte header, then 72 bytes per chunk).
absent=$(python3 - "$rel/www/v1/TamriskClipway-1.0.0.app.kindex" "$rel/www/v2/TamriskClipway-1.1.0.app.kindex" <<'PY2'
import struct, sys
def chunks(path):
    data = open(path, "rb").read()
    count = struct.unpack_from("<I", data, 12)[0]
    return [struct.unpack_from("<II32s", data, 48 + 72 * i) for i in range(count)]
have = {ident for _, _, ident in chunks(sys.argv[1])}
print(sum(packed for _, packed, ident in chunks(sys.argv[2]) if ident not in have))
PY2
)
# The same releases without their chunked form: the whole-archive path of the same binary.
for v in 1 2; do
  python3 - "$rel/www/v$v/latest-mac.yml" "$rel/www/v$v/whole.yml" <<'PY'
import sys
out, skip = [], False
for line in open(sys.argv[1]):
    if line.startswith("    chunked:"):
        skip = True
        continue
    if skip and line.startswith("      "):
        continue
    skip = False
    out.append(line)
open(sys.argv[2], "w").write("".join(out))
PY
done
chmod -R a+rX "$rel/www"
echo "$seven_seconds $chunk_seconds $planned $absent" > "$rel/made-$level"
fi
read -r seven_seconds chunk_seconds planned absent < "$rel/made-$level"
read -r n_files n_changed n_libs n_other < "$rel/src/facts"
archive=$(stat -c %s "$rel/www/v2/TamriskClipway-1.1.0.app.7z")
stream=$(stat -c %s "$rel/www/v2/TamriskClipway-1.1.0.app.kstream")
stream_name=TamriskClipway-1.1.0.app.kstream
raw=$(du -sb "$rel/src/v2" | cut -f1)

port=$(bench_free_port)
status_port=$(bench_free_port)
listen_extra=""; relay_extra=()
if [ "$in_flight" != 0 ]; then
  in_flight_bytes=$(python3 -c 'import importlib.util as u, sys
spec = u.spec_from_file_location("relay", sys.argv[1]); relay = u.module_from_spec(spec)
spec.loader.exec_module(relay); print("%.0f" % relay.parse_rate(sys.argv[2]))' "$repo/bench/lib/relay.py" "$in_flight")
  listen_extra=" sndbuf=$in_flight_bytes"
  relay_extra=(--upstream-buffer "$in_flight_bytes")
fi
[ -z "$burst" ] || relay_extra+=(--burst "$burst")
bench_start_nginx 2 "  log_format ranges '\$request_uri \$status \$bytes_sent \$http_range';
  server { listen 127.0.0.1:$port$listen_extra; root $rel/www; access_log $work/access.log ranges; }
  server { listen 127.0.0.1:$status_port; access_log off; location = /status { stub_status; } }"
bench_wait_for "http://127.0.0.1:$port/v2/whole.yml"
bench_start_relay per-connection "$fast_rate" "$port" ${relay_extra[@]+"${relay_extra[@]}"}
fast_port=$relay_port
bench_start_relay per-connection "$slow_rate" "$port" ${relay_extra[@]+"${relay_extra[@]}"}
slow_port=$relay_port

median() { python3 -c 'import statistics,sys; print("%.2f" % statistics.median(map(float, sys.argv[1:])))' "$@"; }
seconds_since() { python3 -c 'import sys; print("%.2f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$1" "$EPOCHREALTIME"; }
# Returns once nginx holds no connection but the status request's own (bounded: 20 s).
nginx_idle() {
  local _ active
  for _ in $(seq 400); do
    active=$(curl -sf "http://127.0.0.1:$status_port/status" | sed -n 's/^Active connections: *\([0-9]*\).*/\1/p')
    [ "${active:-0}" -le 1 ] && return 0
    sleep 0.05
  done
  echo "chunked.sh: nginx still has $active connections" >&2
  return 1
}
# "BYTES REQUESTS" nginx logged for files whose address matches the pattern, since the last reset.
served() { nginx_idle; awk -v p="$1" '$1 ~ p { s += $3; n++ } END { printf "%d %d\n", s, n }' "$work/access.log"; }
reset_log() { nginx_idle; : > "$work/access.log"; }
# kestrel --silent with HOME=$1 and the feed at $2; prints its wall time. A failure ends the bench.
install() {
  local home=$1 feed=$2 start=$EPOCHREALTIME
  env -i HOME="$home" PATH="$work/bin:/usr/bin:/bin" LANG=C.UTF-8 "$kestrel" --silent \
    --feed-url "$feed" >"$work/kestrel.out" 2>&1 ||
    { echo "chunked.sh: the install failed: $feed" >&2; tail -20 "$work/kestrel.out" >&2; exit 1; }
  seconds_since "$start"
  check_installed "$home"
}
# Every run's result must be the release installed byte for byte, or its figures mean nothing.
check_installed() {
  diff -r -q "$rel/src/v2/$app_name" "$1/Applications/$app_name" >"$work/diff" 2>&1 ||
    { echo "chunked.sh: the installed application differs from release 1.1.0:" >&2; head "$work/diff" >&2; tail -5 "$work/kestrel.out" >&2; exit 1; }
}
fresh_home() { rm -rf "$work/home" && mkdir -p "$work/home/Applications" && echo "$work/home"; }
# Where the stream bytes nginx sent the killed run went, in MB: "S/W/L", S sent (bodies), W in the
# run's local copy of the stream (its written extents, to the file system's block), L recorded there
# as landed (the chunks of its log, each counted once). S − W was still between nginx and the
# installer at the kill; W − L had arrived but belonged to chunks not yet whole.
where_killed_bytes_went() {
  python3 - "$1" "$2" "/v2/$stream_name" "$rel/www/v2/${stream_name%.kstream}.kindex" <<'PY'
import os, struct, sys
home, log, uri, index = sys.argv[1:5]
sent = sum(max(0, int(f[2]) - 300) for f in (l.split() for l in open(log))
           if len(f) >= 3 and f[0] == uri)
data = open(index, "rb").read()
count = struct.unpack_from("<I", data, 12)[0]
packed = [struct.unpack_from("<II", data, 48 + 72 * i)[1] for i in range(count)]
written = landed = 0
for root, _, files in os.walk(home):
    if "landed" in files and "stream" in files:
        with open(os.path.join(root, "stream"), "rb") as f:
            fd, end, pos = f.fileno(), os.fstat(f.fileno()).st_size, 0
            while pos < end:
                try:
                    start = os.lseek(fd, pos, os.SEEK_DATA)
                except OSError:
                    break
                pos = os.lseek(fd, start, os.SEEK_HOLE)
                written += pos - start
        records = open(os.path.join(root, "landed"), "rb").read()[40:]
        chunks = {struct.unpack_from("<I", records, 4 * i)[0] for i in range(len(records) // 4)}
        landed += sum(packed[c] for c in chunks if c < count)
print("%.1f/%.1f/%.1f" % (sent / 1e6, written / 1e6, landed / 1e6))
PY
}

# The installed 1.0.0 that each update round starts from, copied back to the HOME it was installed
# in (its records name the bundle by that path).
fresh_home >/dev/null
env -i HOME="$work/home" PATH="$work/bin:/usr/bin:/bin" LANG=C.UTF-8 "$kestrel" --silent \
  --feed-url "http://127.0.0.1:$port/v1/whole.yml" >/dev/null 2>&1 ||
  { echo "chunked.sh: installing 1.0.0 failed" >&2; exit 1; }
[ -d "$work/home/Applications/$app_name" ] || { echo "chunked.sh: 1.0.0 was not installed" >&2; exit 1; }
cp -a "$work/home" "$work/v1home"

declare -a c40_n c10_n kill_where kill_twice w40 c40 w10 c10 up_t up_b up_n seed_t seed_b seed_n kill_t kill_b kill_n kill_at
# Kills fall at 10 % to 90 % of the chunked slow install's median time so far, counted from the
# start of the process, so that each lands while the stream runs.
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for round in $(seq "$runs"); do
  echo "== round $round of $runs"
  if [ -z "$kill_only" ]; then
  w40+=("$(install "$(fresh_home)" "http://127.0.0.1:$fast_port/v2/whole.yml")")
  reset_log
  c40+=("$(install "$(fresh_home)" "http://127.0.0.1:$fast_port/v2/latest-mac.yml")")
  read -r b n < <(served '^/v2/')
  c40_n+=("$n")
  w10+=("$(install "$(fresh_home)" "http://127.0.0.1:$slow_port/v2/whole.yml")")
  fi
  reset_log
  c10+=("$(install "$(fresh_home)" "http://127.0.0.1:$slow_port/v2/latest-mac.yml")")
  read -r b n < <(served '^/v2/')
  c10_n+=("$n")

  if [ -z "$kill_only" ]; then
  rm -rf "$work/home" && cp -a "$work/v1home" "$work/home"
  reset_log
  up_t+=("$(install "$work/home" "http://127.0.0.1:$fast_port/v2/latest-mac.yml")")
  read -r b n < <(served '^/v2/')
  up_b+=("$b"); up_n+=("$n")

  # The installer seeds from the installed copy of its own application: the other bundle stands
  # where that copy would, its files at other paths than the release's.
  home=$(fresh_home)
  mkdir -p "$home/Applications/$app_name"
  cp -a "$rel/src/other/Contents" "$home/Applications/$app_name/"
  reset_log
  seed_t+=("$(install "$home" "http://127.0.0.1:$fast_port/v2/latest-mac.yml")")
  read -r b n < <(served '^/v2/')
  seed_b+=("$b"); seed_n+=("$n")
  fi

  home=$(fresh_home)
  reset_log
  span=$(median "${c10[@]}")
  delay=$(python3 -c "import random, sys; print('%.2f' % (random.uniform(0.1, 0.9) * float(sys.argv[1])))" "$span")
  start=$EPOCHREALTIME
  setsid env -i HOME="$home" PATH="$work/bin:/usr/bin:/bin" LANG=C.UTF-8 "$kestrel" --silent \
    --feed-url "http://127.0.0.1:$slow_port/v2/latest-mac.yml" >/dev/null 2>&1 &
  pid=$!
  sleep "$delay"
  if kill -0 "$pid" 2>/dev/null; then
    kill -9 -- "-$pid" 2>/dev/null || true
  else
    echo "chunked.sh: round $round: the install ended before its kill"
  fi
  wait "$pid" 2>/dev/null || true
  nginx_idle
  cp "$work/access.log" "$work/killed.log"
  kill_where+=("$(where_killed_bytes_went "$home" "$work/killed.log")")
  install "$home" "http://127.0.0.1:$slow_port/v2/latest-mac.yml" >/dev/null
  kill_t+=("$(seconds_since "$start")")
  read -r b n < <(served "^/v2/$stream_name")
  kill_b+=("$b"); kill_n+=("$n"); kill_at+=("$delay")
  # Of the stream: what the killed run was sent, and what both runs were sent of the same bytes.
  kill_twice+=("$(python3 "$repo/bench/lib/overlap.py" "$work/killed.log" "$work/access.log" "/v2/$stream_name")")
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
if [ -n "$kill_only" ]; then
  echo "chunked slow install, s: ${c10[*]}"
  echo "kill + resume, bytes of the stream served (stream $stream): ${kill_b[*]}"
  echo "kill: killed after s: ${kill_at[*]}; stream requests: ${kill_n[*]}"
  echo "kill: MB the killed run was sent / MB sent to both runs: ${kill_twice[*]}"
  echo "kill: MB sent to the killed run / in its local copy / recorded as landed: ${kill_where[*]}"
  python3 -c 'import sys; s = float(sys.argv[1]); print("served / stream: " + " ".join("%.3f" % (float(b) / s) for b in sys.argv[2:]))' "$stream" "${kill_b[@]}"
  exit 0
fi

ratio() { python3 -c 'import sys; print("%.3f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$1" "$2"; }
verdict() { python3 -c 'import sys; print("met" if float(sys.argv[1]) <= float(sys.argv[2]) else "NOT met")' "$1" "$2"; }
mb() { python3 -c 'import sys; print("%.1f" % (float(sys.argv[1]) / 1e6))' "$1"; }
mbs() { local x o=(); for x in "$@"; do o+=("$(mb "$x")"); done; echo "${o[*]}"; }
m_w40=$(median "${w40[@]}"); m_c40=$(median "${c40[@]}")
m_w10=$(median "${w10[@]}"); m_c10=$(median "${c10[@]}")
r40=$(ratio "$m_c40" "$m_w40"); r10=$(ratio "$m_c10" "$m_w10")
m_up_b=$(median "${up_b[@]}"); m_seed_b=$(median "${seed_b[@]}"); m_kill_b=$(median "${kill_b[@]}")
r_up_absent=$(ratio "$m_up_b" "$absent"); r_up_archive=$(ratio "$m_up_b" "$archive")
r_seed=$(ratio "$m_seed_b" "$stream"); r_kill_max=$(python3 -c 'import sys; print("%.3f" % (max(map(float, sys.argv[2:])) / float(sys.argv[1])))' "$stream" "${kill_b[@]}")
other_bytes=$(du -sb "$rel/src/other" | cut -f1)

section=$(cat <<MD
## Chunked releases (bench/chunked.sh)

\`$(realpath --relative-to="$repo" "$kestrel") --silent\` with a fresh temporary HOME against nginx on 127.0.0.1 (2 workers) behind \`bench/lib/relay.py --per-connection\` (in flight per connection between nginx and the relay: $( [ "$in_flight" = 0 ] && echo "loopback's own buffers" || echo "$in_flight, nginx \`sndbuf\` and the relay's \`--upstream-buffer\`"); each connection's bucket: $( [ -z "$burst" ] && echo "a fiftieth of a second at the rate" || echo "$burst")), inside \`unshare -mn\`. Chunked: the feed as \`kestrel-feed make --chunked --chunk-level $level\` wrote it; whole archive: the same feed without its \`chunked:\` fields, same binary, same server. src/ and tools/ as at commit $(git -C "$repo" rev-parse --short HEAD)$(git -C "$repo" diff --quiet HEAD -- src tools || echo ', with changes not committed'). $runs interleaved rounds, medians; $(date -u '+%Y-%m-%d %H:%M') UTC; $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores visible; load average before: $load_before, after: $load_after (other engineers built and tested on the machine throughout; the rounds interleave every case so the load weighs on all alike).

The release: $(mb "$raw") MB unpacked, $n_files files ($n_libs shared libraries of /usr/lib/x86_64-linux-gnu, 15 media files of 2 MB of random bytes, Info.plist and a launcher); the archive (7z LZMA2 -mx5) $(mb "$archive") MB; the stream $(mb "$stream") MB ($(ratio "$stream" "$archive") × the archive). Making: 7z of both releases ${seven_seconds} s, \`make --chunked\` of both ${chunk_seconds} s. 1.0.0 differs from 1.1.0 in $n_changed of its files (5 %); the chunks of 1.1.0 that 1.0.0 lacks are $(mb "$absent") MB packed (from the two indexes), $(mb "$planned") MB as ranges with their gaps merged (\`make --previous\`).

| case | rounds | median | against | ratio | goal |
|---|---|---|---|---|---|
| cold, $fast_rate/s per connection: whole archive, s | ${w40[*]} | $m_w40 | | | |
| cold, $fast_rate/s per connection: chunked, s | ${c40[*]} | **$m_c40** | whole archive | **$r40** | ≤ 0.65: $(verdict "$r40" 0.65) |
| cold, $slow_rate/s per connection: whole archive, s | ${w10[*]} | $m_w10 | | | |
| cold, $slow_rate/s per connection: chunked, s | ${c10[*]} | **$m_c10** | whole archive | **$r10** | ≤ 1.05: $(verdict "$r10" 1.05) |
| cold chunked: requests at $fast_rate/s; at $slow_rate/s | ${c40_n[*]}; ${c10_n[*]} | | | | |
| update 1.0.0 → 1.1.0, MB served | $(mbs "${up_b[@]}") | **$(mb "$m_up_b")** | chunks absent ($(mb "$absent") MB) | **$r_up_absent** | ≤ 1.10: $(verdict "$r_up_absent" 1.10) |
| | | | whole archive ($(mb "$archive") MB) | **$r_up_archive** | ≤ 0.10: $(verdict "$r_up_archive" 0.10) |
| update: requests, wall s | ${up_n[*]}; ${up_t[*]} | | | | |
| first install beside another bundle ($(mb "$other_bytes") MB, $n_other files), MB served | $(mbs "${seed_b[@]}") | **$(mb "$m_seed_b")** | stream | **$r_seed** | about $(python3 -c 'import sys; print("%.2f" % (1 - float(sys.argv[1]) / float(sys.argv[2])))' "$other_bytes" "$raw") (1 − the bundle's share of the bytes) |
| seeded: requests, wall s | ${seed_n[*]}; ${seed_t[*]} | | | | |
| kill at a random moment + resume, MB of the stream served | $(mbs "${kill_b[@]}") | $(mb "$m_kill_b") | stream (worst round) | **$r_kill_max** | ≤ 1.05: $(verdict "$r_kill_max" 1.05) |
| kill: killed after s, stream requests, wall s of both runs | ${kill_at[*]}; ${kill_n[*]}; ${kill_t[*]} | | | | |
| kill: MB the killed run was sent / MB sent to both runs | ${kill_twice[*]} | | | | |
| kill: MB of the stream sent to the killed run / in its local copy / recorded as landed | ${kill_where[*]} | | | | |
MD
)
python3 - "$out" "$section" <<'PY'
import sys
path, section = sys.argv[1], sys.argv[2].rstrip("\n") + "\n"
try:
    text = open(path).read()
except FileNotFoundError:
    text = ""
head = "## Chunked releases (bench/chunked.sh)"
start = text.find(head)
if start < 0:
    text = text.rstrip("\n") + ("\n\n" if text else "") + section
else:
    end = text.find("\n## ", start + len(head))
    text = text[:start] + section + (text[end + 1:] if end >= 0 else "")
open(path, "w").write(text)
PY
echo "$section"
