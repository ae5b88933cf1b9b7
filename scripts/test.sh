#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing, builds the Release, the ASan+UBSan and the
# ThreadSanitizer configurations, and runs the whole test suite on the first
# two and the tests whose code runs threads (label "threads") on the third.
# Real-time checks that the machine disturbed and retried are listed after
# each configuration's tests (see testsupport/real_time.h).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
status=0
for kind in release asan tsan; do
  echo "== $kind build" >&2
  bash "$root/scripts/build.sh" "$kind"
  echo "== $kind tests" >&2
  build="$root/build/$kind"
  rm -f "$build/real_time_retries.log"
  filter=()
  [ "$kind" = tsan ] && filter=(-L threads)
  # Sanitizer findings end the test that meets them. A race report makes the
  # program exit with status 66 at its end, which fails the test; the
  # suppressions file says what is not ours, and why.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp" \
    ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "${filter[@]}" || status=1
  if [ -s "$build/real_time_retries.log" ]; then
    echo "== $kind: real-time checks retried because the machine disturbed them" >&2
    cat "$build/real_time_retries.log" >&2
  fi
done
exit $status
