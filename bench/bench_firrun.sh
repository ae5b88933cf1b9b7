#!/usr/bin/env bash
# Times firrun against sox's `fir` effect on the same convolution jobs and
# prints firrun's time as a fraction of sox's:
#   long:  3 minutes of stereo 48 kHz float WAVE, 80768-tap kernel
#   short: 1 second of stereo 48 kHz float WAVE, 32768-tap kernel
# Usage: bench_firrun.sh [firrun binary] [repetitions]
# Each job runs `repetitions` times per program, alternating, and the best
# wall-clock time of each counts (the machine may be shared).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
firrun=${1:-$root/build/release/firrun/firrun}
reps=${2:-5}
[ -x "$firrun" ] || { echo "bench_firrun: no firrun at $firrun (build the release configuration first)" >&2; exit 1; }
command -v sox >/dev/null || { echo "bench_firrun: sox is missing" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A kernel of decaying noise, as a float WAVE for firrun and as text for sox.
make_kernel() { # taps name
  sox -n -r 48000 -c 1 -e floating-point -b 32 "$work/$2.wav" \
    synth "$1s" whitenoise vol 0.5 fade l 0 "$1s" "$1s"
  sox "$work/$2.wav" -t dat - | awk '!/^;/ {print $2}' > "$work/$2.txt"
  local got
  got=$(wc -l < "$work/$2.txt")
  [ "$got" -eq "$1" ] || { echo "bench_firrun: kernel $2 has $got taps, not $1" >&2; exit 1; }
}
make_input() { # seconds name
  sox -n -r 48000 -c 2 -e floating-point -b 32 "$work/$2.wav" synth "$1" pinknoise vol 0.5
}

seconds() { # command...: wall-clock seconds of one run
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }'
}

best_of() { # current candidate -> smaller
  if [ -z "$1" ] || awk -v a="$1" -v b="$2" 'BEGIN { exit !(b < a) }'; then echo "$2"; else echo "$1"; fi
}

job() { # label kernel input
  local label=$1 kernel=$2 input=$3 f="" s="" t
  for ((i = 0; i < reps; i++)); do
    t=$(seconds "$firrun" "$work/$kernel.wav" "$work/$input.wav" "$work/out_firrun.wav"); f=$(best_of "$f" "$t")
    t=$(seconds sox "$work/$input.wav" -e floating-point -b 32 "$work/out_sox.wav" fir "$work/$kernel.txt"); s=$(best_of "$s" "$t")
  done
  awk -v l="$label" -v f="$f" -v s="$s" 'BEGIN { printf "%-6s firrun %.3f s   sox %.3f s   firrun/sox %.2f\n", l, f, s, f / s }'
}

make_kernel 80768 kernel_long
make_kernel 32768 kernel_short
make_input 180 input_long
make_input 1 input_short
echo "best of $reps runs each; $(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg)"
job long kernel_long input_long
job short kernel_short input_short
