#!/usr/bin/env bash
# Builds the libFuzzer targets with the "fuzz" preset and runs each one briefly, starting from the
# committed seeds in tests/fuzz/corpus/<target>/ (new inputs stay in a temp folder). A crash, a
# leak, a timeout or the memory limit fails the run; the input that did it is kept under
# build/fuzz/artifacts/. KESTREL_FUZZ_SECONDS sets the time per target (default 20).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${KESTREL_FUZZ_SECONDS:-20}
targets=(feed_reader url)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"${KESTREL_JOBS:-2}" --target "${targets[@]/#/fuzz_}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
status=0
for t in "${targets[@]}"; do
  mkdir -p "$work/$t"
  cp tests/fuzz/corpus/"$t"/* "$work/$t/"
  echo "==> fuzz_$t for ${seconds}s"
  if build/fuzz/tests/fuzz/fuzz_"$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
      -max_len=262144 -print_final_stats=1 -artifact_prefix="$artifacts/$t-" \
      "$work/$t" >"$work/$t.log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^Done' "$work/$t.log" || true
  else
    tail -n 60 "$work/$t.log"
    echo "==> fuzz_$t FAILED (inputs in $artifacts)"
    status=1
  fi
done
exit "$status"
