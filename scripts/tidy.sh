#!/usr/bin/env bash
# clang-tidy (the checks in .clang-tidy) over every source file of src/ and tools/ that the release
# build compiles, in parallel. Needs the release build's compile_commands.json
# (`cmake --preset release`; generated headers need one `cmake --build --preset release` first).
# Prints each finding once and exits non-zero when there is any.
#
#   scripts/tidy.sh [-j N] [FILE...]     FILEs: only these (paths from the repository root)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${KESTREL_JOBS:-$(nproc)}
if [ "${1:-}" = -j ]; then jobs=$2; shift 2; fi
build=build/release
tidy=${CLANG_TIDY:-clang-tidy-16}
command -v "$tidy" >/dev/null || { echo "tidy.sh: $tidy is missing (scripts/setup.sh)" >&2; exit 1; }
[ -f "$build/compile_commands.json" ] ||
  { echo "tidy.sh: no $build/compile_commands.json (cmake --preset release)" >&2; exit 1; }

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(python3 - "$build/compile_commands.json" "$(pwd)" <<'PY'
import json, os, sys
root = sys.argv[2] + "/"
seen = set()
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = path[len(root):] if path.startswith(root) else ""
    if rel.startswith(("src/", "tools/")) and rel not in seen:
        seen.add(rel)
        print(rel)
PY
  )
fi

# The build flags are GCC's: clang 16 spells C++23 as c++2b, and before clang 19 it reports
# __cpp_concepts as 201907L, which hides libstdc++'s <expected> although clang copes with it. The
# compiler's own warnings are the build's business (-Werror there), not findings here.
export TIDY="$tidy" TIDY_BUILD="$build" TIDY_OUT=$(mktemp -d /tmp/kestrel-tidy-XXXXXX)
export TIDY_ARGS="--extra-arg=-std=c++2b --extra-arg=-D__cpp_concepts=202002L
  --extra-arg=-Wno-macro-redefined --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-error"
trap 'rm -rf "$TIDY_OUT"' EXIT

echo "tidy.sh: ${#files[@]} files, $jobs at a time"
start=$SECONDS
# shellcheck disable=SC2016 # expanded by the inner shell
printf '%s\n' "${files[@]}" | xargs -P "$jobs" -n 1 sh -c \
  '"$TIDY" -p "$TIDY_BUILD" --quiet $TIDY_ARGS "$0" > "$TIDY_OUT/$(echo "$0" | tr / _).log" 2>&1 || true'

# A header's finding shows once per file that includes it: keep one of each.
findings=$(cat "$TIDY_OUT"/*.log | grep -E '^/.*: (warning|error): ' | sed "s|^$(pwd)/||" | sort -u || true)
echo "tidy.sh: $((SECONDS - start)) s"
if [ -n "$findings" ]; then
  echo "$findings"
  echo "tidy.sh: $(echo "$findings" | wc -l) findings"
  exit 1
fi
echo "tidy.sh: clean"
