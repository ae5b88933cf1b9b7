#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times firrun against sox's `fir` effect on the same convolution jobs, paired
# run by run (firrun then sox, then the next pair), and prints for each pair
# firrun's wall-clock time as a fraction of sox's, then the median and the
# range of those ratios, and the peak resident memory of both programs.
#   3 min: 3 minutes of stereo 48 kHz float WAVE
#   20 min: 20 minutes of the same
# with an 80768-tap kernel of decaying noise scaled to unit energy x 0.1, so
# that neither program's output clips (sox's clipping path is slow and would
# flatter the ratio; the script checks sox reported no clipping).
# Where firrun's time goes: its user and system time beside those of a
# plain sox copy of the input to float WAVE (reading and writing the files,
# no filtering), which is the floor of any program doing this job.
# Usage: bench_firrun.sh [firrun binary] [pairs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
firrun=${1:-$root/build/release/firrun/firrun}
pairs=${2:-5}
[ -x "$firrun" ] || { echo "bench_firrun: no firrun at $firrun (build the release configuration first)" >&2; exit 1; }
command -v sox >/dev/null || { echo "bench_firrun: sox is missing (scripts/setup.sh)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "bench_firrun: /usr/bin/time is missing (scripts/setup.sh)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
taps=80768

# The kernel: decaying white noise, scaled to an energy of 0.01 (unit energy
# x 0.1 in amplitude); as a float WAVE for firrun and as text for sox.
sox -n -r 48000 -c 1 -e floating-point -b 32 "$work/noise.wav" synth "${taps}s" whitenoise fade l 0 "${taps}s" "${taps}s"
rms=$(sox "$work/noise.wav" -n stat 2>&1 | awk '/RMS +amplitude/ {print $3}')
gain=$(awk -v r="$rms" -v n="$taps" 'BEGIN { printf "%.12f", 0.1 / (r * sqrt(n)) }')
sox "$work/noise.wav" "$work/kernel.wav" vol "$gain"
sox "$work/kernel.wav" -t dat - | awk '!/^;/ {print $2}' > "$work/kernel.txt"
got=$(wc -l < "$work/kernel.txt")
[ "$got" -eq "$taps" ] || { echo "bench_firrun: the kernel has $got taps, not $taps" >&2; exit 1; }

# One run: prints "wall user system peak_kB" of the command.
measure() {
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt" || {
    echo "bench_firrun: failed: $*" >&2; cat "$work/stderr.txt" >&2; exit 1; }
  cat "$work/time.txt"
}

job() { # label seconds
  local label=$1 input=$work/input_$2.wav
  sox -n -r 48000 -c 2 -e floating-point -b 32 "$input" synth "$2" pinknoise vol 0.5
  echo "== $label: $2 s of stereo 48 kHz, $taps taps; $pairs pairs; $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"
  local ratios=() frss=0 srss=0 fu=0 fs=0 fw=0
  for ((i = 1; i <= pairs; i++)); do
    read -r fwall fuser fsys fkb < <(measure "$firrun" "$work/kernel.wav" "$input" "$work/out_firrun.wav")
    read -r swall suser ssys skb < <(measure sox "$input" -e floating-point -b 32 "$work/out_sox.wav" fir "$work/kernel.txt")
    if grep -qi clip "$work/stderr.txt"; then echo "bench_firrun: sox clipped: $(cat "$work/stderr.txt")" >&2; exit 1; fi
    ratio=$(awk -v f="$fwall" -v s="$swall" 'BEGIN { printf "%.3f", f / s }')
    ratios+=("$ratio")
    printf '  pair %d: firrun %5.2f s (user %.2f, system %.2f)  sox %5.2f s (user %.2f, system %.2f)  ratio %s\n' \
      "$i" "$fwall" "$fuser" "$fsys" "$swall" "$suser" "$ssys" "$ratio"
    ((fkb > frss)) && frss=$fkb; ((skb > srss)) && srss=$skb
    fu=$(awk -v a="$fu" -v b="$fuser" 'BEGIN { print a + b }'); fs=$(awk -v a="$fs" -v b="$fsys" 'BEGIN { print a + b }')
    fw=$(awk -v a="$fw" -v b="$fwall" 'BEGIN { print a + b }')
  done
  sox "$work/out_sox.wav" -n stat 2>&1 | awk '/Maximum amplitude/ { if ($3 >= 1.0) { print "bench_firrun: sox output reaches full scale" > "/dev/stderr"; exit 1 } }'
  printf '%s\n' "${ratios[@]}" | sort -n | awk -v l="$label" '{ r[NR] = $1 } END {
    m = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
    printf "%s firrun/sox: median %.2f, range %.2f-%.2f\n", l, m, r[1], r[NR] }'
  echo "$label peak memory: firrun $((frss / 1024)) MB, sox $((srss / 1024)) MB"
  read -r iwall iuser isys _ < <(measure sox "$input" -e floating-point -b 32 "$work/copy.wav")
  awk -v w="$fw" -v u="$fu" -v s="$fs" -v n="$pairs" -v iw="$iwall" -v iu="$iuser" -v is="$isys" -v l="$label" 'BEGIN {
    printf "%s firrun mean: wall %.2f s, user %.2f s, system %.2f s\n", l, w / n, u / n, s / n
    printf "%s reading and writing alone (sox copy): wall %.2f s, user %.2f s, system %.2f s\n", l, iw, iu, is }'
}

job "3 min" 180
job "20 min" 1200
