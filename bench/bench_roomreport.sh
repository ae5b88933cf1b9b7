#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times roomreport as users run it on the largest input it is made for:
# eight channels of 2 s at 48 kHz (roomgen: direct sounds, reflections,
# RT60 0.5 s) with eqcalc --c's correction of all eight (65536 taps each),
# and prints the best and the median wall-clock time of the runs and the
# page's size against the goals of 5 s and 2 MB. Best of several, since the
# machine may be shared.
# Usage: bench_roomreport.sh [build folder] [repetitions]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
reps=${2:-7}
roomreport=$build/roomreport/roomreport
eqcalc=$build/eqcalc/eqcalc
roomgen=$build/simcard/roomgen
for p in "$roomreport" "$eqcalc" "$roomgen"; do
  [ -x "$p" ] || { echo "bench_roomreport: no $p (build the release configuration first)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$roomgen" "$work/room.wav" 48000 96000 0.5 11 96:0.5 150:-0.4 210:0.45 260:0.4 330:-0.5 400:0.3 470:0.35 520:-0.3
"$eqcalc" --c "$work/room.wav" "$work/filter.wav"

times=()
for ((i = 0; i < reps; i++)); do
  start=$(date +%s%N)
  "$roomreport" "$work/room.wav" "$work/report.html" "$work/filter.wav"
  end=$(date +%s%N)
  times+=("$(( (end - start) / 1000000 ))")
done
size=$(stat -c %s "$work/report.html")
printf '%s\n' "${times[@]}" | sort -g | awk -v reps="$reps" -v size="$size" '
  { t[NR] = $1 / 1000 }
  END {
    median = t[int((NR + 1) / 2)]
    printf "roomreport, 8 channels x 2 s at 48 kHz with an 8 x 65536-tap filter, %d runs: best %.3f s, median %.3f s (goal: under 5 s); page %.2f MB (goal: under 2 MB)\n", reps, t[1], median, size / 1e6
    exit (t[1] < 5.0 && size < 2000000 ? 0 : 1)
  }'
