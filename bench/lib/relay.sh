# Sourced after bench/lib/nginx.sh: a throttling relay (bench/lib/relay.py) in front of a server on
# 127.0.0.1, stopped by its pid at exit like nginx.
#
#   bench_start_relay per-connection|shared RATE PORT [EXTRA...]
#                                  sets $relay_port; RATE as relay.py reads it (10Mi = 10 MiB/s);
#                                  EXTRA are further relay.py options (--upstream-buffer 256Ki)

bench_start_relay() {
  local mode=$1 rate=$2 target=$3
  shift 3
  local port_file
  port_file=$(mktemp "$work/relay-port-XXXXXX")
  rm -f "$port_file"
  python3 "$repo/bench/lib/relay.py" "--$mode" --rate "$rate" --to "127.0.0.1:$target" \
    --port-file "$port_file" --lifetime 3600 "$@" >/dev/null &
  bench_pids+=("$!")
  local _
  for _ in $(seq 100); do
    if [ -s "$port_file" ]; then
      relay_port=$(cat "$port_file")
      return 0
    fi
    sleep 0.05
  done
  echo "the relay did not start within 5 s" >&2
  return 1
}
