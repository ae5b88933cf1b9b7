#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Summary of the demo measurement: the measured impulse response against the
simulated room, flatness before and after equalising at 1/3-octave
resolution, and the reverberation time by octave band (decaycurve --r).
Writes data files for the plots.

    demo_report.py <out folder>
"""
import sys
import warnings
from pathlib import Path

import numpy as np
from scipy.io import wavfile


def read_wave(path):
    """Channels x samples of a WAVE file, full scale 1.0, and its rate. The
    suite's files end in a block of zeros after the data chunk, which
    scipy.io.wavfile reports as a chunk it does not understand."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", wavfile.WavFileWarning)
        rate, data = wavfile.read(path)
    x = np.asarray(data)
    if x.dtype.kind == "i":
        x = x / float(2 ** (8 * x.dtype.itemsize - 1))
    x = x.astype(float)
    return (x.T if x.ndim == 2 else x[np.newaxis, :]), rate

def third_octave_levels(x, rate, low=100.0, high=20000.0):
    """Band levels in dB of the magnitude response of x, 1/3-octave bands."""
    n = 1 << int(np.ceil(np.log2(max(len(x), 2) * 2)))
    power = np.abs(np.fft.rfft(x, n)) ** 2
    freq = np.fft.rfftfreq(n, 1.0 / rate)
    levels, centre = [], low
    while centre * 2 ** (1 / 6) <= high:
        band = (freq >= centre * 2 ** (-1 / 6)) & (freq < centre * 2 ** (1 / 6))
        levels.append((centre, 10 * np.log10(np.mean(power[band]) + 1e-300)))
        centre *= 2 ** (1 / 3)
    return levels


def largest_boost(h, rate):
    """The filter's largest gain above its median gain (dB), the median over
    log frequency from 40 Hz to 16 kHz."""
    n = 4 * len(h)
    gain = 20 * np.log10(np.abs(np.fft.rfft(h, n)) + 1e-300)
    freq = np.fft.rfftfreq(n, 1.0 / rate)
    log_freq = np.exp(np.linspace(np.log(40.0), np.log(16000.0), 2000))
    return float(gain.max() - np.median(np.interp(log_freq, freq, gain)))


def spread(levels):
    values = [level for _, level in levels]
    return max(values) - min(values)


def align(measured, truth):
    """Lag of truth inside measured, by cross-correlation."""
    n = 1 << int(np.ceil(np.log2(len(measured) + len(truth))))
    xc = np.fft.irfft(np.fft.rfft(measured, n) * np.conj(np.fft.rfft(truth, n)), n)
    return int(np.argmax(np.abs(xc[: len(measured)])))


def compare(measured, truth, lag, span=8192):
    m = measured[lag:lag + span]
    t = truth[:span]
    t = np.pad(t, (0, len(m) - len(t))) if len(t) < len(m) else t[: len(m)]
    corr = float(np.dot(m, t) / np.sqrt(np.dot(m, m) * np.dot(t, t)))
    gain = np.dot(m, t) / np.dot(t, t)
    error = m - gain * t
    floor = 20 * np.log10(np.sqrt(np.mean(error ** 2)) / np.max(np.abs(m)) + 1e-300)
    return corr, floor


def room_parameters(path):
    """Rows of `decaycurve --r` per channel: {band: {name: value or None}}."""
    names = ["EDT_s", "T20_s", "T30_s", "C50_dB", "C80_dB", "D50_pct"]
    channels = []
    for line in Path(path).read_text().splitlines():
        if line.startswith("# channel"):
            channels.append({})
        elif line and not line.startswith("#"):
            band, *values = line.split()
            channels[-1][band] = {n: (None if v == "-" else float(v)) for n, v in zip(names, values)}
    return channels


def irmeter_report(log):
    """irmeter's report lines and warnings from its standard error, without
    the program's path."""
    found = {"report": [], "warnings": []}
    if not Path(log).exists():
        return found
    for line in Path(log).read_text().splitlines():
        name, _, rest = line.partition(": ")
        if rest.startswith("channel "):
            found["report"].append(f"{Path(name).name}: {rest}")
        elif rest.startswith("warning: "):
            found["warnings"].append(f"{Path(name).name}: {rest}")
    return found



def main(out):
    out = Path(out)
    room, rate = read_wave(out / "room.wav")
    impulse, _ = read_wave(out / "impulse.wav")
    equalised = read_wave(out / "equalised.wav")[0]
    corrected = read_wave(out / "corrected.wav")[0]
    correction, _ = read_wave(out / "correction.wav")
    decay = np.loadtxt(out / "decay.txt", ndmin=2)
    parameters = room_parameters(out / "parameters.txt")

    lines = ["Measured impulse response against the simulated room (first 8192 samples):"]
    lags = []
    for ch in range(impulse.shape[0]):
        lag = align(impulse[ch], room[ch])
        lags.append(lag)
        corr, floor = compare(impulse[ch], room[ch], lag)
        lines.append(f"  loudspeaker {ch}: found at lag {lag}, correlation {corr:.5f}, error floor {floor:.1f} dB below the peak")
    direct = [int(np.argmax(np.abs(room[ch]))) for ch in range(room.shape[0])]
    lines.append(f"  delay between the loudspeakers: measured {lags[1] - lags[0] + direct[1] - direct[0]} samples,"
                 f" simulated {direct[1] - direct[0]} samples")

    lines.append("irmeter's report (delay of the loop, input level, impulse-to-noise ratio) and warnings:")
    reported = irmeter_report(out / "irmeter.log")
    lines += [f"  {line}" for line in reported["report"]]
    lines += [f"  {line}" for line in reported["warnings"]] or ["  no warnings"]

    lines.append("Deviation from flat, 1/3 octave, 100 Hz to 20 kHz (max - min band level):")
    with open(out / "bands.txt", "w") as bands:
        bands.write("# centre_Hz  measured_dB_ch0  equalised_dB_ch0  corrected_dB_ch0"
                    "  measured_dB_ch1  equalised_dB_ch1  corrected_dB_ch1\n")
        per_channel = []
        for ch in range(impulse.shape[0]):
            before = third_octave_levels(impulse[ch], rate)
            after = third_octave_levels(equalised[ch], rate)
            room = third_octave_levels(corrected[ch], rate)
            per_channel.append((before, after, room))
            lines.append(f"  loudspeaker {ch}: {spread(before):.2f} dB measured, {spread(after):.2f} dB equalised"
                         f" (eqcalc), {spread(room):.2f} dB room-corrected (eqcalc --c,"
                         f" largest boost {largest_boost(correction[ch], rate):.2f} dB)")
        for k in range(len(per_channel[0][0])):
            row = [per_channel[0][0][k][0]]
            for levels in per_channel:
                row += [each[k][1] - np.mean([v for _, v in each]) for each in levels]
            bands.write(" ".join(f"{v:.4f}" for v in row) + "\n")

    times = decay[:, 0]
    bands = list(parameters[0].keys())
    lines.append("Reverberation time by octave band from decaycurve --r (RT60 as T30; T20 in brackets")
    lines.append("where the decay range is too short for T30; - where neither can be measured), and EDT:")
    lines.append("  band [Hz]          " + " ".join(f"{b:>7}" for b in bands))

    def rt60(row):
        if row["T30_s"] is not None:
            return f"{row['T30_s']:7.3f}"
        if row["T20_s"] is not None:
            return f"({row['T20_s']:.3f})"
        return f"{'-':>7}"

    def edt(row):
        return f"{'-':>7}" if row["EDT_s"] is None else f"{row['EDT_s']:7.3f}"

    for ch, rows in enumerate(parameters):
        lines.append(f"  loudspeaker {ch} RT60 " + " ".join(rt60(rows[b]) for b in bands))
        lines.append(f"  loudspeaker {ch} EDT  " + " ".join(edt(rows[b]) for b in bands))
    with open(out / "t30_bands.txt", "w") as f:
        f.write("# band_Hz " + " ".join(f"T30_s_ch{ch}" for ch in range(len(parameters)))
                + " " + " ".join(f"EDT_s_ch{ch}" for ch in range(len(parameters))) + "\n")
        for band in bands:
            if band == "all":
                continue
            centre = 1000.0 * 2 ** round(np.log2(float(band) / 1000.0))
            values = [rows[band]["T30_s"] for rows in parameters] + [rows[band]["EDT_s"] for rows in parameters]
            f.write(f"{centre:g} " + " ".join("-" if v is None else f"{v:.3f}" for v in values) + "\n")

    # Level of the impulse in dB against time, for the plots.
    with open(out / "impulse_db.txt", "w") as f:
        peak = np.max(np.abs(impulse)) + 1e-300
        step = max(1, impulse.shape[1] // 20000)
        for i in range(0, impulse.shape[1], step):
            # The loudest sample of each stretch, so that no peak is skipped.
            loudest = np.max(np.abs(impulse[:, i:i + step]), axis=1)
            f.write(f"{i / rate:.6f} " + " ".join(f"{20 * np.log10(v / peak + 1e-12):.3f}" for v in loudest) + "\n")
    with open(out / "decay_db.txt", "w") as f:
        step = max(1, len(times) // 20000)
        for i in range(0, len(times), step):
            f.write(f"{times[i]:.6f} " + " ".join(f"{10 * np.log10(max(v, 1e-30)):.3f}" for v in decay[i, 1:]) + "\n")

    # roomreport's page of the measurement, when the demo made one.
    if (out / "report.html").exists():
        lines.append(f"Report of the measurement with its correction (roomreport), to open in a browser:"
                     f" {out / 'report.html'}")
    lines += live_correction(out, rate)

    text = "\n".join(lines) + "\n"
    (out / "summary.txt").write_text(text)
    sys.stdout.write(text)


# -- Live room correction (the roomfir plugin)

def live_correction(out, rate):
    """The room as measured, as the correction predicts it offline (firrun
    --c), and as measured through the roomfir plugin: their 1/3-octave
    deviation from flat, how far the last two differ, and the bands for
    corrected.png."""
    if not (out / "impulse_live.wav").exists():
        return []
    measured = read_wave(out / "impulse.wav")[0]
    predicted = read_wave(out / "corrected.wav")[0]
    live = read_wave(out / "impulse_live.wav")[0]
    lines = ["Room correction played live through the roomfir plugin, 1/3 octave, 100 Hz to 20 kHz"
             " (max - min band level; predicted against live: largest band difference):"]
    rows = []
    for ch in range(measured.shape[0]):
        curves = []
        for x in (measured[ch], predicted[ch], live[ch]):
            levels = third_octave_levels(x, rate)
            mean = np.mean([v for _, v in levels])
            curves.append([(f, v - mean) for f, v in levels])
        differ = max(abs(p - q) for (_, p), (_, q) in zip(curves[1], curves[2]))
        lines.append(f"  loudspeaker {ch}: {spread(curves[0]):.2f} dB measured, {spread(curves[1]):.2f} dB predicted"
                     f" offline, {spread(curves[2]):.2f} dB measured through roomfir; predicted and live differ"
                     f" by at most {differ:.2f} dB")
        rows.append(curves)
    log = out / "irmeter_live.log"
    lines += [f"  {line}" for line in irmeter_report(log)["warnings"]]
    if log.exists():
        lines += [f"  {line}" for line in log.read_text().splitlines() if line.startswith("roomfir: ")]
    with open(out / "corrected_bands.txt", "w") as f:
        f.write("# centre_Hz  measured_dB_ch0  predicted_dB_ch0  live_dB_ch0  measured_dB_ch1  predicted_dB_ch1"
                "  live_dB_ch1\n")
        for k in range(len(rows[0][0])):
            row = [rows[0][0][k][0]] + [curve[k][1] for curves in rows for curve in curves]
            f.write(" ".join(f"{v:.4f}" for v in row) + "\n")
    return lines


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "out")
