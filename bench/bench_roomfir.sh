#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The roomfir plugin's CPU against fconvolver (zita-convolver's file
# convolver, Debian package jconvolver) on the same job, paired run by run:
# stereo, a 65536-tap filter of decaying noise, partition 256 (or the one
# given), 48 kHz, 60 s
# of noise. roomfir runs as a player uses it: aplay writes the file as fast
# as it can through a roomfir PCM whose slave is ALSA's file plugin (raw
# 16-bit samples to a file, no card), so both programs read a WAVE file and
# write the convolution to a file. For each pair the script prints the CPU
# time (user + system, all threads) of both and roomfir's as a fraction of
# fconvolver's, then the median and range of the ratios. It then checks that
# roomfir's output is fconvolver's, delayed by the partition, within 3 steps
# of 16 bits.
# Usage: bench_roomfir.sh [build dir] [pairs] [partition]
# Installs jconvolver when it is missing (as root).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
pairs=${2:-5}
plugin=$build/alsa/roomfir/libasound_module_pcm_roomfir.so
[ -f "$plugin" ] || { echo "bench_roomfir: no plugin at $plugin (build the release configuration first)" >&2; exit 1; }
if ! command -v fconvolver >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "bench_roomfir: fconvolver is missing; install the Debian package jconvolver" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends jconvolver >/dev/null
fi
for tool in aplay sox; do
  command -v "$tool" >/dev/null || { echo "bench_roomfir: $tool is missing (scripts/setup.sh)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
taps=65536
partition=${3:-256}

# The filter: decaying noise, two channels, scaled so that the output stays
# well inside full scale; the input: 60 s of stereo noise at -20 dBFS.
sox -n -r 48000 -c 2 -e floating-point -b 32 "$work/filter.wav" synth "${taps}s" whitenoise fade l 0 "${taps}s" "${taps}s" vol 0.01
sox -n -r 48000 -c 2 -e signed -b 16 "$work/input.wav" synth 60 whitenoise vol 0.1

cat >"$work/fconvolver.conf" <<CONF
/convolver/new 2 2 $partition $taps
/impulse/read 1 1 1.0 0 0 0 1 $work/filter.wav
/impulse/read 2 2 1.0 0 0 0 2 $work/filter.wav
CONF
cat >"$work/roomfir.conf" <<CONF
pcm_type.roomfir {
	lib "$plugin"
}
pcm.room_to_file {
	type roomfir
	slave.pcm {
		type file
		slave.pcm null
		file "$work/roomfir.raw"
		format raw
	}
	filter "$work/filter.wav"
	partition $partition
}
CONF
export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$work/roomfir.conf

# CPU seconds (user + system, every thread) of the command, to the
# microsecond: /usr/bin/time rounds to hundredths, a tenth of the figure.
cpu() {
  /usr/bin/python3 -c '
import resource, subprocess, sys
r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
if r.returncode != 0:
    sys.exit("bench_roomfir: failed: " + " ".join(sys.argv[1:]) + "\n" + r.stderr)
u = resource.getrusage(resource.RUSAGE_CHILDREN)
print("%.4f" % (u.ru_utime + u.ru_stime))
' "$@"
}

echo "stereo, $taps taps, partition $partition, 48 kHz, 60 s; CPU seconds (user + system)" >&2
ratios=()
for ((i = 1; i <= pairs; i++)); do
  ours=$(cpu aplay -q -D room_to_file "$work/input.wav")
  theirs=$(cpu fconvolver "$work/fconvolver.conf" "$work/input.wav" "$work/fconvolver.wav")
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", a / b }')
  ratios+=("$ratio")
  echo "pair $i: roomfir $ours s, fconvolver $theirs s, ratio $ratio" >&2
done
printf '%s\n' "${ratios[@]}" | sort -n | awk '
  { r[NR] = $1 }
  END { m = (NR % 2) ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
        printf "roomfir / fconvolver CPU: median %.3f, range %.3f .. %.3f (partition %d)\n", m, r[1], r[NR], p }' p="$partition"

# The same convolution: roomfir's 16-bit output against fconvolver's float
# output, delayed by the partition.
/usr/bin/python3 - "$work/roomfir.raw" "$work/fconvolver.wav" "$partition" <<'PY'
import sys
import numpy as np
from scipy.io import wavfile
ours = np.fromfile(sys.argv[1], dtype="<i2").reshape(-1, 2).astype(float)
_, theirs = wavfile.read(sys.argv[2])
delay = int(sys.argv[3])
# Up to the input's end: roomfir's drain plays the filter's tail exactly,
# fconvolver's tail is not the convolution's.
n = min(len(ours) - delay, len(theirs), 60 * 48000)
want = np.clip(np.round(theirs[:n].astype(float) * 32768), -32768, 32767)
err = np.max(np.abs(ours[delay:delay + n] - want))
print(f"roomfir output against fconvolver's at a delay of {delay}: largest difference {err:.0f} steps of 16 bits")
sys.exit(0 if err <= 3 else 1)
PY
