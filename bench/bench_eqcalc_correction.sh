#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times `eqcalc --c` as users run it, on a two-channel room response of 1 s
# at 48 kHz made by roomgen (direct sound, reflections, RT60 0.4 s), and
# prints the best and the median wall-clock time of the runs against the
# goal of 1 s. Best of several, since the machine may be shared.
# Usage: bench_eqcalc_correction.sh [build folder] [repetitions]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
reps=${2:-7}
eqcalc=$build/eqcalc/eqcalc
roomgen=$build/simcard/roomgen
for p in "$eqcalc" "$roomgen"; do
  [ -x "$p" ] || { echo "bench_eqcalc_correction: no $p (build the release configuration first)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$roomgen" "$work/room.wav" 48000 48000 0.4 3 120:0.6 180:-0.5

times=()
for ((i = 0; i < reps; i++)); do
  start=$(date +%s%N)
  "$eqcalc" --c "$work/room.wav" "$work/filter.wav"
  end=$(date +%s%N)
  times+=("$(( (end - start) / 1000000 ))")
done
printf '%s\n' "${times[@]}" | sort -g | awk -v reps="$reps" '
  { t[NR] = $1 / 1000 }
  END {
    median = t[int((NR + 1) / 2)]
    printf "eqcalc --c, 2 channels x 1 s at 48 kHz, %d runs: best %.3f s, median %.3f s (goal: at most 1 s)\n", reps, t[1], median
    exit (t[1] <= 1.0 ? 0 : 1)
  }'
