#!/usr/bin/env bash
# Installs what is missing, builds the Release and the ASan+UBSan
# configurations, and runs the whole test suite on both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
status=0
for kind in release asan; do
  echo "== $kind build" >&2
  bash "$root/scripts/build.sh" "$kind"
  echo "== $kind tests" >&2
  # Sanitizer findings end the test that meets them.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$root/build/$kind" --output-on-failure -j "$(nproc)" || status=1
done
exit $status
