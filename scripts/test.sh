#!/usr/bin/env bash
# Sets everything up, builds (these presets make warnings errors), and runs every test: the
# release build's whole suite, clang-tidy over src/ and tools/, the unit and integration tests
# under AddressSanitizer+UBSan and ThreadSanitizer, the page's own tests and a short run of each
# fuzzer. Exits non-zero if anything fails, and also when end-to-end tests of the release suite
# were skipped (where private namespaces are refused, say), since a skipped test proved nothing;
# KESTREL_ALLOW_E2E_SKIP=1 accepts skips and still prints how many there were.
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

# Counts the release suite's results from ctest's JUnit file and the labels ctest knows, prints the
# counts, and fails when an end-to-end test (label e2e) was skipped or never ran, unless
# KESTREL_ALLOW_E2E_SKIP=1.
count_release_tests() {
  local listing="${1%.xml}-tests.json"
  ctest --preset release --show-only=json-v1 > "$listing" 2>/dev/null || return 1
  python3 - "$1" "$listing" "${KESTREL_ALLOW_E2E_SKIP:-}" <<'PY'
import json, sys
import xml.etree.ElementTree as ET

junit, allow = sys.argv[1], sys.argv[3] == "1"
with open(sys.argv[2]) as f:
    listing = json.load(f)
e2e = set()
for test in listing["tests"]:
    for prop in test.get("properties", []):
        if prop["name"] == "LABELS" and "e2e" in prop["value"]:
            e2e.add(test["name"])
try:
    cases = ET.parse(junit).getroot().iter("testcase")
except (OSError, ET.ParseError) as error:
    print(f"no test results in {junit}: {error}")
    sys.exit(1)
status = {}
reason = {}
for case in cases:
    name = case.get("name")
    if case.find("skipped") is not None:
        status[name] = "skipped"
        # gtest writes "file:line: Skipped" and the test's reason on the next line.
        lines = (case.findtext("system-out") or "").splitlines()
        at = next((i for i, l in enumerate(lines) if l.endswith(": Skipped")), None)
        reason[name] = lines[at + 1].strip() if at is not None and at + 1 < len(lines) else ""
    elif case.find("failure") is not None or case.get("status") == "fail":
        status[name] = "failed"
    elif case.get("status") == "run":
        status[name] = "passed"
    else:
        status[name] = "not run"
counts = {k: sum(1 for v in status.values() if v == k) for k in ("passed", "failed", "skipped", "not run")}
print("release tests: %d in all, %d passed, %d failed, %d skipped, %d not run"
      % (len(status), counts["passed"], counts["failed"], counts["skipped"], counts["not run"]))
missing = sorted(e2e - status.keys())
e2e_skipped = sorted(n for n in e2e if status.get(n) in ("skipped", "not run"))
e2e_passed = sum(1 for n in e2e if status.get(n) == "passed")
print("end-to-end tests: %d in all, %d passed, %d skipped or not run, %d missing from the results"
      % (len(e2e), e2e_passed, len(e2e_skipped), len(missing)))
for name in e2e_skipped:
    print("  skipped: %s (%s)" % (name, reason.get(name) or status[name]))
for name in missing:
    print("  missing: %s" % name)
others = sorted(n for n, v in status.items() if v == "skipped" and n not in e2e)
for name in others:
    print("  skipped, not end-to-end: %s (%s)" % (name, reason.get(name, "")))
if (e2e_skipped or missing) and not allow:
    print("end-to-end tests did not run; fix what they need (private mount and network namespaces "
          "through unshare, Xvfb, the built page), or set KESTREL_ALLOW_E2E_SKIP=1 to accept it")
    sys.exit(1)
PY
}

build_preset() {
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j"$jobs"
}

step "include layers" bash scripts/check_layers.sh
step "format" bash -c 'find src tools tests bench \( -name "*.cpp" -o -name "*.h" \) -print0 |
  xargs -0 clang-format --dry-run -Werror'
step "release build" build_preset release
junit="$PWD/build/release/ctest-results.xml"
rm -f "$junit"
step "release tests" ctest --preset release -j"$jobs" --timeout 600 --output-junit "$junit"
step "end-to-end tests ran" count_release_tests "$junit"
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
