#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Fuzzes the WAVE and raw readers with libFuzzer (clang, ASan+UBSan).
#   bash scripts/fuzz.sh [seconds]      (default 60)
# New findings land in build/fuzz/findings; copy a crash input into
# fuzz/corpus once it is fixed, so that the tests replay it for ever.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
bash "$root/scripts/setup.sh"
CC=clang CXX=clang++ cmake -S "$root" -B "$root/build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSUITE_SANITIZE=ON -DSUITE_FUZZ=ON -DSUITE_BENCHMARKS=OFF >/dev/null
cmake --build "$root/build/fuzz" --target wave_fuzz
mkdir -p "$root/build/fuzz/findings" "$root/build/fuzz/work"
cp -n "$root"/fuzz/corpus/* "$root/build/fuzz/work/" 2>/dev/null || true
"$root/build/fuzz/fuzz/wave_fuzz" -max_total_time="$seconds" -max_len=65536 -close_fd_mask=2 \
  -artifact_prefix="$root/build/fuzz/findings/" "$root/build/fuzz/work"
