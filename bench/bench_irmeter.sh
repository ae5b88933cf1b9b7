#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# How long irmeter works after its acquisition, against the acquisition
# itself: 48000 Hz, 1-second period, 2 repeats (6 s of audio), through the
# simulated card with a room of 0.5 s. Prints both times and their ratio.
#   bash bench/bench_irmeter.sh [runs]      (default 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
bin=$root/build/release
[ -x "$bin/irmeter/irmeter" ] || bash "$root/scripts/build.sh" release >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/simcard/roomgen" "$work/room.wav" 48000 24000 0.3 3 150:0.12 530:-0.09
printf 'simcard.room "%s"\nsimcard.noise 0.001\n' "$work/room.wav" > "$work/card.conf"
export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$bin/simcard/simcard.conf:$work/card.conf
cd "$work"
/usr/bin/python3 - "$bin/irmeter/irmeter" "$runs" <<'PY'
import os, subprocess, sys, time
program, runs = sys.argv[1], int(sys.argv[2])
acquisition = 2 * (2 + 1) * 1.0  # channels x (repeats + 1) x period
tick = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system time the process has used so far, all threads."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick


for run in range(runs):
    start = time.monotonic()
    p = subprocess.Popen([program, "--m", "48000", "1", "2", "r.wav", "i.wav", "v.wav", "4096", "s.wav", "t.wav"],
                         stderr=subprocess.PIPE, text=True)
    after = cpu_at = None
    for line in p.stderr:
        if "writing captured" in line:
            after = time.monotonic()
            cpu_at = cpu_seconds(p.pid)
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    end = time.monotonic()
    if p.returncode != 0 or after is None:
        sys.exit(f"irmeter failed with status {p.returncode}")
    cpu_after = usage.ru_utime + usage.ru_stime - cpu_at
    # The wall time is what a user waits; on a busy machine it grows with the
    # load. The CPU time (both deconvolution threads added) does not.
    print(f"run {run + 1}: acquisition and set-up {after - start:.2f} s, after it {end - after:.3f} s,"
          f" {100 * (end - after) / acquisition:.1f} % of the {acquisition:.0f} s acquisition"
          f" (CPU {cpu_after:.2f} s; load {os.getloadavg()[0]:.1f})")
PY
