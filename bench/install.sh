#!/usr/bin/env bash
# Whole-install benchmark: the release `kestrel --silent` installs a feed of a compressed
# application archive (7z LZMA2 -mx5 of real shared libraries from /usr/lib and random bytes, as a
# release compresses; or a deflate ZIP with --format zip), a 40 MB component of many small files
# and a 30 MB one, from nginx on 127.0.0.1 behind the throttling relay (bench/lib/relay.py), in two
# cases:
#
#   one link    one token bucket for every connection together (--link-rate, default 40 MiB/s):
#               floor = the bytes of every archive over the link's rate, plus the unpacking of the
#               application archive, which arrives last and so is on the critical path;
#   per conn.   a bucket for each TCP connection (--conn-rate, default 10 MiB/s): no link rate
#               exists, so the floor is every archive fetched at once by the installer's own engine
#               (`kestrel-feed get` per archive, in parallel, the same part plan), plus the
#               application archive's unpacking.
#
# The verdict is the whole install against that plain floor. Anything else (the floor plus the
# SHA-512 check that stands between the application's download and its unpacking, the engine's
# own download through the link) is printed as a labelled diagnostic. Floors and installs run in
# interleaved rounds in the same benchmark run; medians of N rounds. Replaces the "Whole install"
# section of bench/RESULTS.md.
#
#   bench/install.sh [--runs N] [--link-rate RATE] [--conn-rate RATE] [--kestrel PATH]
#                    [--feed-tool PATH] [--format 7z|zip] [--out FILE]
#
# Rates as the relay reads them (40Mi = 40 MiB/s). Runs itself inside private mount and network
# namespaces (unshare -mn, as root or with user namespaces): the installer's build-time statistics
# and report hosts resolve to 127.0.0.1 there, where nothing listens on 443, so they fail at once
# instead of waiting on DNS. The feed is plain http on 127.0.0.1 (the installer accepts any address
# beginning with "http"), so no CA is needed.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

runs=3
link_rate=40Mi
conn_rate=10Mi
kestrel="$repo/build/release/src/app/kestrel"
feed_tool="$repo/build/release/tools/kestrel-feed/kestrel-feed"
format=7z
out="$repo/bench/RESULTS.md"
args=("$@")
source "$repo/bench/lib/args.sh"
bench_args install.sh 2,29 --runs=runs --link-rate=link_rate --conn-rate=conn_rate \
  --kestrel=kestrel --feed-tool=feed_tool --format=format --out=out -- "$@"

if [ -z "${KESTREL_BENCH_ISOLATED:-}" ]; then
  export KESTREL_BENCH_ISOLATED=1
  if [ "$(id -u)" -eq 0 ]; then flags=(-mn); else flags=(-rmn); fi
  exec unshare "${flags[@]}" -- sh -c 'ip link set lo up && exec "$@"' bench "$0" "${args[@]}"
fi

case "$format" in 7z|zip) ;; *) echo "install.sh: --format is 7z or zip" >&2; exit 2 ;; esac
for tool in nginx curl 7z python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "install.sh: $tool is missing (scripts/setup.sh)" >&2; exit 1; }
done
[ -x "$kestrel" ] || { echo "install.sh: no kestrel at $kestrel (cmake --build --preset release --target kestrel)" >&2; exit 1; }
[ -x "$feed_tool" ] || { echo "install.sh: no kestrel-feed at $feed_tool (cmake --build --preset release --target kestrel-feed)" >&2; exit 1; }

source "$repo/bench/lib/nginx.sh"
source "$repo/bench/lib/relay.sh"
bench_work_dir kestrel-bench-install
mkdir -p "$work/src" "$work/bin"

# Statistics and report hosts to loopback, seen only inside this mount namespace.
echo "127.0.0.1 localhost stats.halcyra.example stats.tessaly.example stats.brenwick.example stats.quorvel.example bugreport.tamrisk.example config.tamrisk.example dl.tamrisk.example dl2.tamrisk.example" > "$work/hosts"
mount --bind "$work/hosts" /etc/hosts
printf '#!/bin/sh\nexit 0\n' > "$work/bin/xdg-open"
chmod 755 "$work/bin/xdg-open"

echo "== making the feed"
app="$work/src/app/Tamrisk Clipway.app/Contents"
mkdir -p "$app/MacOS" "$app/Frameworks" "$app/Resources"
printf '<?xml version="1.0"?>\n<plist version="1.0"><dict/></plist>\n' > "$app/Info.plist"
# An application is machine code (which LZMA2 shrinks to a third or so) and media that hardly
# compresses: the first 100 MB of this machine's shared libraries in name order (none over 20 MB,
# so no single library stands for all), and 80 MB of random bytes.
python3 - "$app/Frameworks" <<'PY'
import os, shutil, sys
lib = "/usr/lib/x86_64-linux-gnu"
taken = 0
for name in sorted(os.listdir(lib)):
    path = os.path.join(lib, name)
    if ".so" not in name or os.path.islink(path) or not os.path.isfile(path):
        continue
    size = os.path.getsize(path)
    if size > 20 * 1000 * 1000:
        continue
    shutil.copyfile(path, os.path.join(sys.argv[1], name))
    taken += size
    if taken >= 100 * 1000 * 1000:
        break
PY
head -c $((80 * 1000 * 1000)) /dev/urandom > "$app/Resources/media.bin"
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
archives=("$app_file" node_modules.7z ffmpeg.7z)

port=$(bench_free_port)
bench_start_nginx 2 "  server { listen 127.0.0.1:$port; root $work/www; }"
bench_wait_for "http://127.0.0.1:$port/$app_file"
bench_start_relay shared "$link_rate" "$port"
link_port=$relay_port
bench_start_relay per-connection "$conn_rate" "$port"
conn_port=$relay_port

# One feed per case, each naming the archives behind its relay.
for case in link conn; do
  if [ "$case" = link ]; then base="http://127.0.0.1:$link_port"; else base="http://127.0.0.1:$conn_port"; fi
  mkdir -p "$work/www/$case"
  python3 - "$work/www" "$base" "$app_file" "$case" <<'PY'
import base64, hashlib, os, sys
d, base, app, case = sys.argv[1:]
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
with open(os.path.join(d, case, "latest-mac.yml"), "w") as f:
    f.write("\n".join(lines) + "\n")
PY
  chmod 755 "$work/www/$case"
  chmod 644 "$work/www/$case/latest-mac.yml"
done

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
median() { python3 -c 'import statistics,sys; print("%.2f" % statistics.median(map(float, sys.argv[1:])))' "$@"; }
seconds_since() { python3 -c 'import sys; print("%.3f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$1" "$EPOCHREALTIME"; }
# Wall time of one command in seconds; its output is dropped, a failure ends the benchmark.
timed() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || { echo "install.sh: failed: $*" >&2; exit 1; }
  seconds_since "$start"
}
# Wall time of every archive fetched at once by the installer's engine through the relay on PORT,
# each file checked against the original.
timed_gets() {
  local relay=$1 start=$EPOCHREALTIME pids=() name pid
  rm -rf "$work/get" && mkdir -p "$work/get"
  for name in "${archives[@]}"; do
    env -i HOME="$work/get-home" PATH=/usr/bin:/bin "$feed_tool" get --quiet \
      "http://127.0.0.1:$relay/$name" "$work/get" >/dev/null 2>&1 &
    pids+=("$!")
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || { echo "install.sh: kestrel-feed get failed" >&2; exit 1; }
  done
  seconds_since "$start"
  for name in "${archives[@]}"; do
    cmp -s "$work/www/$name" "$work/get/$name" || { echo "install.sh: $name came out different" >&2; exit 1; }
  done
}
timed_install() {
  local case=$1 home="$work/home"
  rm -rf "$home" && mkdir -p "$home"
  # GNU time adds the run's peak memory (KiB) to $work/peak-CASE, one line a run.
  timed /usr/bin/time -a -o "$work/peak-$case" -f '%M' env -i HOME="$home" \
    PATH="$work/bin:/usr/bin:/bin" LANG=C.UTF-8 "$kestrel" --silent \
    --feed-url "http://127.0.0.1:$port/$case/latest-mac.yml"
  # Each run's result must be a whole install, or the time means nothing.
  [ -f "$home/Applications/Tamrisk Clipway.app/Contents/Resources/media.bin" ] ||
    { echo "install.sh: the installer did not install the application" >&2; exit 1; }
}

t_7z=(); t_sum=(); t_get_link=(); t_get_conn=(); t_link=(); t_conn=()
# Interleaved, so that the load of this shared machine weighs on the floors and the installs alike.
for round in $(seq "$runs"); do
  echo "== round $round of $runs"
  rm -rf "$work/unpacked"
  t_7z+=("$(timed 7z x -y "$work/www/$app_file" "-o$work/unpacked")")
  t_sum+=("$(timed openssl dgst -sha512 "$work/www/$app_file")")
  t_link+=("$(timed_install link)")
  t_get_link+=("$(timed_gets "$link_port")")
  t_conn+=("$(timed_install conn)")
  t_get_conn+=("$(timed_gets "$conn_port")")
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

m_7z=$(median "${t_7z[@]}")
m_sum=$(median "${t_sum[@]}")
m_get_link=$(median "${t_get_link[@]}")
m_get_conn=$(median "${t_get_conn[@]}")
m_link=$(median "${t_link[@]}")
m_conn=$(median "${t_conn[@]}")
peak_mib() { python3 -c 'import statistics,sys; print("%.1f" % (statistics.median(int(l) for l in open(sys.argv[1]) if l.strip()) / 1024))' "$1"; }
p_link=$(peak_mib "$work/peak-link")
p_conn=$(peak_mib "$work/peak-conn")
total_bytes=0
for name in "${archives[@]}"; do total_bytes=$((total_bytes + $(stat -c %s "$work/www/$name"))); done
rate_bytes() {
  python3 -c 'import importlib.util as u, sys
spec = u.spec_from_file_location("relay", sys.argv[1]); relay = u.module_from_spec(spec)
spec.loader.exec_module(relay); print("%.0f" % relay.parse_rate(sys.argv[2]))' "$repo/bench/lib/relay.py" "$1"
}
link_bps=$(rate_bytes "$link_rate")
conn_bps=$(rate_bytes "$conn_rate")
# The verdicts come last: each may be two words, and `read` gives the last name the rest of the line.
read -r wire link_floor link_ratio conn_floor conn_ratio link_checked link_checked_ratio conn_checked conn_checked_ratio link_get_ratio link_verdict conn_verdict < <(python3 -c '
import sys
total, rate, z, s, gl, gc, il, ic = map(float, sys.argv[1:])
wire = total / rate
lf = wire + z; cf = gc + z
verdict = lambda r: "met" if r <= 1.05 else "NOT_met"
print("%.2f %.2f %.3f %.2f %.3f %.2f %.3f %.2f %.3f %.3f %s %s" % (
    wire, lf, il / lf, cf, ic / cf, lf + s, il / (lf + s), cf + s, ic / (cf + s), gl / wire,
    verdict(il / lf), verdict(ic / cf)))' \
  "$total_bytes" "$link_bps" "$m_7z" "$m_sum" "$m_get_link" "$m_get_conn" "$m_link" "$m_conn")
link_verdict=${link_verdict/_/ }
conn_verdict=${conn_verdict/_/ }

mb() { python3 -c 'import sys; print("%.1f" % (int(sys.argv[1]) / 1e6))' "$1"; }
size_of() { mb "$(stat -c %s "$work/www/$1")"; }
raw_app=$(du -sb "$work/src/app" | cut -f1)
mib() { python3 -c 'import sys; print("%g" % (float(sys.argv[1]) / 1048576))' "$1"; }
section=$(cat <<MD
## Whole install (bench/install.sh)

\`$(realpath --relative-to="$repo" "$kestrel") --silent --feed-url http://127.0.0.1:PORT/CASE/latest-mac.yml\` with a fresh temporary HOME, against nginx on 127.0.0.1 (2 workers) behind \`bench/lib/relay.py\`: \`--shared --rate $link_rate\` (one cap of $(mib "$link_bps") MiB/s for the whole link) or \`--per-connection --rate $conn_rate\` ($(mib "$conn_bps") MiB/s for each TCP connection); inside \`unshare -mn\` so the statistics and report hosts fail at once. The engine: src/ and tools/ as at commit $(git -C "$repo" rev-parse --short HEAD)$(git -C "$repo" diff --quiet HEAD -- src tools || echo ', with changes not committed'). Floors and installs run in $runs interleaved rounds; medians; $(date -u '+%Y-%m-%d %H:%M') UTC; $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores visible; load average before: $load_before, after: $load_after. The machine was shared with other engineers building and testing at the same time, so the load was present throughout; the interleaving lays it on floors and installs alike.

The feed: the application archive ($format$( [ "$format" = 7z ] && echo ", LZMA2 -mx5"), $(size_of "$app_file") MB from $(mb "$raw_app") MB: the first 100 MB of shared libraries of /usr/lib/x86_64-linux-gnu and 80 MB of random bytes), node_modules (4000 files, $(size_of node_modules.7z) MB) and ffmpeg ($(size_of ffmpeg.7z) MB): $(mb "$total_bytes") MB of archives in all, every one of them counted.

| case | part | rounds s | median s |
|---|---|---|---|
| one link | every archive over the link: $(mb "$total_bytes") MB at $(mib "$link_bps") MiB/s | | $wire |
| | unpacking the application archive alone (\`7z x\`) | ${t_7z[*]} | $m_7z |
| | **floor**: the link's time for every archive + the application's unpacking | | **$link_floor** |
| | **whole install** (\`kestrel --silent\`; checks, staging, commit and records included) | ${t_link[*]} | **$m_link** |
| per connection | every archive fetched at once by the installer's engine (\`kestrel-feed get\` per archive, in parallel) | ${t_get_conn[*]} | $m_get_conn |
| | unpacking the application archive alone (\`7z x\`) | ${t_7z[*]} | $m_7z |
| | **floor**: the engine's download of every archive + the application's unpacking | | **$conn_floor** |
| | **whole install** | ${t_conn[*]} | **$m_conn** |

Verdicts (goal: whole install ≤ 1.05 × its floor):

- one link: $m_link s against a floor of $link_floor s (ratio $link_ratio): $link_verdict
- per connection: $m_conn s against a floor of $conn_floor s (ratio $conn_ratio): $conn_verdict

Diagnostics, not verdicts:

- the SHA-512 check of the application archive alone (\`openssl dgst -sha512\`, rounds ${t_sum[*]}): $m_sum s. No byte reaches the archive tool before the feed's checksum vouches for it, so the check stands between the application's download and its unpacking; the floor plus the check is $link_checked s on one link (install ratio $link_checked_ratio) and $conn_checked s per connection (install ratio $conn_checked_ratio).
- the installer's engine alone through the one link (every archive at once, rounds ${t_get_link[*]}): $m_get_link s, $link_get_ratio × the link's time for the bytes.
- the per-connection floor is the engine's own download, so it says how much the install adds to the engine, not how close the engine comes to what the connections allow.
- the installer's peak memory (GNU time's maximum resident set, median of the rounds; the larger of the installer's own and that of the archive tool it runs): $p_link MiB on one link, $p_conn MiB per connection; \`kestrel-feed check\` of a release, the same download phase in the engine's own executable, is in \`bench/rss.sh\`.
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
