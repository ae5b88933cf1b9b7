#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The demo's loudspeaker alignment (eqcalc --ca): when each loudspeaker's
direct sound arrives at the listening position, and how loud each is in the
reference band, as measured, after the room correction alone (eqcalc --c)
and after the aligned one (eqcalc --ca), both through firrun --c, and as
measured again through the roomfir plugin playing the aligned filters.
Appends to summary.txt and prints what it appends.

    demo_alignment.py <out folder>
"""
import sys
from pathlib import Path

import numpy as np

from demo_report import read_wave, third_octave_levels


def direct_sound(x):
    """The first sample within 20 dB of the loudest."""
    energy = x * x
    return int(np.argmax(energy >= energy.max() / 100.0))


def reference_level(x, rate):
    """The median of the 1/3-octave power levels from 200 Hz to 2 kHz (dB)."""
    return float(np.median([level for _, level in third_octave_levels(x, rate, 200.0 * 2 ** (-1 / 6), 2000.0 * 2 ** (1 / 6))]))


def eqcalc_lines(log):
    """eqcalc's --m lines and warnings, without the program's path."""
    if not Path(log).exists():
        return []
    return [f"{Path(name).name}: {rest}" for name, _, rest in
            (line.partition(": ") for line in Path(log).read_text().splitlines())]


def main(out):
    out = Path(out)
    rows = [("measured", "impulse.wav"), ("room-corrected (--c)", "corrected.wav"),
            ("aligned (--ca)", "aligned_corrected.wav"), ("measured through roomfir", "impulse_aligned_live.wav")]
    lines = ["Loudspeaker alignment at the listening position (eqcalc --ca, applied with firrun --c, and measured",
             "again with irmeter through the roomfir plugin playing the aligned filters; arrivals count from the",
             "start of each file):",
             "  arrival of the direct sound [sample, ms] and level in the reference band 200 Hz-2 kHz [dB]:"]
    for label, name in rows:
        if not (out / name).exists():
            continue
        channels, rate = read_wave(out / name)
        arrival = [direct_sound(x) for x in channels]
        level = [reference_level(x, rate) for x in channels]
        cells = "  ".join(f"loudspeaker {ch}: {arrival[ch]:6d} ({1000.0 * arrival[ch] / rate:7.2f} ms) {level[ch]:7.2f} dB"
                          for ch in range(len(channels)))
        lines.append(f"  {label:<24} {cells}  apart: {arrival[1] - arrival[0]:+d} samples, {level[1] - level[0]:+.2f} dB")
    lines.append("  eqcalc --ca --m:")
    lines += [f"    {line}" for line in eqcalc_lines(out / "alignment.log")]
    text = "\n".join(lines) + "\n"
    with open(out / "summary.txt", "a") as summary:
        summary.write(text)
    sys.stdout.write(text)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "out")
