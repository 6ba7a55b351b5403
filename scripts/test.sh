#!/usr/bin/env bash
# Sets everything up, builds (these presets make warnings errors), and runs every test: the
# release build's whole suite, clang-tidy over src/ and tools/, the unit and integration tests
# under AddressSanitizer+UBSan and ThreadSanitizer, the page's own tests and a short run of each
# fuzzer. Exits non-zero if anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KESTREL_JOBS:-$(nproc)}

bash scripts/setup.sh

failed=()
step() {
  local name=$1
  shift
  echo "==> $name"
  if ! "$@"; then
    failed+=("$name")
    echo "==> $name FAILED"
  fi
}

build_preset() {
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j"$jobs"
}

step "include layers" bash scripts/check_layers.sh
step "format" bash -c 'find src tools tests bench \( -name "*.cpp" -o -name "*.h" \) -print0 |
  xargs -0 clang-format --dry-run -Werror'
step "release build" build_preset release
step "release tests" ctest --preset release -j"$jobs" --timeout 600
step "tidy" bash scripts/tidy.sh -j "$jobs"

if [ -z "${KESTREL_SKIP_SANITIZERS:-}" ]; then
  step "asan build" build_preset asan
  step "asan tests" ctest --preset asan -j"$jobs" -L 'unit|integration' --timeout 900
  step "tsan build" build_preset tsan
  step "tsan tests" ctest --preset tsan -j"$jobs" -L tsan --timeout 900
fi

if [ -f page/package.json ]; then
  step "page tests" bash -c 'cd page && npm ci --no-audit --no-fund && npm test'
fi

if [ -z "${KESTREL_SKIP_FUZZ:-}" ] && [ -f tests/fuzz/run.sh ]; then
  step "fuzz" bash tests/fuzz/run.sh
fi

if [ "${#failed[@]}" -ne 0 ]; then
  echo "FAILED steps: ${failed[*]}"
  exit 1
fi
echo "all test steps passed"
