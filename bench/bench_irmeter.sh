#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# How long irmeter works after its acquisition, against the acquisition
# itself: 48000 Hz, 1-second period, 2 repeats (3 s of audio per loudspeaker),
# through the simulated card with a room of 0.5 s, its capture clock ppm off
# the playback clock (default 50, a USB microphone: the capture is resampled;
# 0 keeps it as it is), two loudspeakers or up to eight measured in one run
# (--o 1,2,...). Prints both times and their ratio.
#   bash bench/bench_irmeter.sh [runs [ppm [loudspeakers]]]   (default 3 runs, 50 ppm, 2)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
ppm=${2:-50}
speakers=${3:-2}
case $speakers in [1-8]) ;; *) echo "bench_irmeter: 1 to 8 loudspeakers, not $speakers" >&2; exit 2 ;; esac
bin=$root/build/release
[ -x "$bin/irmeter/irmeter" ] || bash "$root/scripts/build.sh" release >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The loudspeakers 50 samples apart, each a little quieter than the one before.
delays=()
outputs=()
for ((k = 0; k < speakers; ++k)); do
  delays+=("$((150 + 50 * k)):$(printf "0.%02d" $((12 - k)))")
  outputs+=("$((k + 1))")
done
"$bin/simcard/roomgen" "$work/room.wav" 48000 24000 0.3 3 "${delays[@]}"
printf 'simcard.room "%s"\nsimcard.noise 0.001\nsimcard.capture_ppm %.3f\n' "$work/room.wav" "$ppm" > "$work/card.conf"
export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$bin/simcard/simcard.conf:$work/card.conf
cd "$work"
/usr/bin/python3 - "$bin/irmeter/irmeter" "$runs" "$(IFS=,; echo "${outputs[*]}")" <<'PY'
import math, os, subprocess, sys, threading, time
program, runs, outputs = sys.argv[1], int(sys.argv[2]), sys.argv[3]
speakers = len(outputs.split(","))
acquisition = speakers * (2 + 1) * 1.0  # loudspeakers x (repeats + 1) x period
# The capture goes on a little past the periods: what a capture clock 2000 ppm
# fast takes more, and the resampler's margin of 8192 samples.
periods = speakers * (2 + 1) * 48000
capture = (periods + math.ceil(periods * 2000e-6) + 8192) / 48000
tick = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system time the process has used so far, all threads."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick


for run in range(runs):
    start = time.monotonic()
    p = subprocess.Popen([program, "--m", "--o", outputs, "48000", "1", "2", "r.wav", "i.wav", "v.wav", "4096", "s.wav",
                          "t.wav"],
                         stderr=subprocess.PIPE, text=True)
    began = threading.Event()
    at = {}

    def read_messages():
        for line in p.stderr:
            if "start measuring" in line:
                at["began"] = time.monotonic()
                began.set()
        began.set()

    reader = threading.Thread(target=read_messages)
    reader.start()
    began.wait()
    if "began" not in at:
        reader.join()
        p.wait()
        sys.exit(f"irmeter failed with status {p.returncode}")
    # The offline phase (the clock's drift, averaging, deconvolution, inverse,
    # files) begins when the last captured sample is in: the capture runs in
    # real time from the start line on.
    after = at["began"] + capture
    time.sleep(max(0.0, after - time.monotonic()))
    cpu_at = cpu_seconds(p.pid)
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    end = time.monotonic()
    reader.join()
    if p.returncode != 0:
        sys.exit(f"irmeter failed with status {p.returncode}")
    cpu_after = usage.ru_utime + usage.ru_stime - cpu_at
    # The wall time is what a user waits; on a busy machine it grows with the
    # load. The CPU time (the deconvolution threads, one per loudspeaker,
    # added) does not.
    print(f"run {run + 1}, {speakers} loudspeakers: set-up {at['began'] - start:.2f} s, capture {capture:.2f} s, after it {end - after:.3f} s,"
          f" {100 * (end - after) / acquisition:.1f} % of the {acquisition:.0f} s acquisition"
          f" (CPU {cpu_after:.2f} s, {100 * cpu_after / acquisition:.1f} %; load {os.getloadavg()[0]:.1f})")
PY
