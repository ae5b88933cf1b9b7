#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Figures of eqcalc --c on rooms with modes, nulls and reverberation: how
flat the corrected response is in 1/3-octave bands from 40 Hz to 16 kHz,
how much the filter boosts, its pre-echo and its length.

    eqcalc_correction_figures.py <eqcalc> <work folder> [<response.wav> ...]

With no response files, the synthetic rooms below are made and measured.
Each response (every channel) is corrected toward flat; the synthetic rooms
are also corrected toward a tilted target. Prints one line per channel.
"""
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
from scipy.io import wavfile
from scipy import signal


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

def write_wave(path, channels, rate):
    """32-bit float WAVE, one channel per row of channels."""
    wavfile.write(path, rate, np.asarray(channels, dtype=np.float32).T.copy())

def third_octaves(x, rate, low=40.0, high=16000.0):
    """Centres and power-mean levels (dB) of the 1/3-octave bands."""
    n = 1 << int(np.ceil(np.log2(len(x) * 2)))
    power = np.abs(np.fft.rfft(x, n)) ** 2
    freq = np.fft.rfftfreq(n, 1.0 / rate)
    centres = 1000.0 * 2.0 ** (np.arange(-30, 30) / 3.0)
    centres = centres[(centres >= low * 0.98) & (centres <= high * 1.01)]
    levels = []
    for c in centres:
        band = (freq >= c * 2 ** (-1 / 6)) & (freq < c * 2 ** (1 / 6))
        levels.append(10 * np.log10(np.mean(power[band]) + 1e-300))
    return centres, np.array(levels)


def target_levels(points, centres):
    if points is None:
        return np.zeros(len(centres))
    f = np.array([p[0] for p in points])
    l = np.array([p[1] for p in points])
    return np.interp(np.log(centres), np.log(f), l)


def deviation(x, rate, points=None):
    centres, levels = third_octaves(x, rate)
    d = levels - target_levels(points, centres)
    d -= np.mean(d)
    return float(np.sqrt(np.mean(d ** 2))), float(np.max(np.abs(d)))


def filter_figures(h, rate):
    n = 4 * len(h)
    gain = 20 * np.log10(np.abs(np.fft.rfft(h, n)) + 1e-300)
    freq = np.fft.rfftfreq(n, 1.0 / rate)
    band = (freq >= 40) & (freq <= 16000)
    logf = np.exp(np.linspace(np.log(40), np.log(16000), 2000))
    log_gain = np.interp(logf, freq, gain)
    boost_lin = gain.max() - np.median(gain[band])
    boost_log = gain.max() - np.median(log_gain)
    return float(gain.max()), float(max(boost_lin, boost_log))


def pre_echo(y, rate):
    peak = int(np.argmax(np.abs(y)))
    before = peak - int(0.001 * rate)
    early = np.sum(y[:max(before, 0)] ** 2)
    return 10 * np.log10(early / np.sum(y ** 2) + 1e-300)


def figures(name, response, h, rate, points=None):
    y = signal.fftconvolve(response, h)
    rms0, max0 = deviation(response, rate, points)
    rms1, max1 = deviation(y, rate, points)
    gmax, boost = filter_figures(h, rate)
    pre0 = pre_echo(response, rate)
    print(f"{name:28s} before {rms0:5.2f} rms {max0:5.2f} max | after {rms1:5.2f} rms {max1:5.2f} max |"
          f" boost {boost:5.2f} dB | max gain {gmax:+.3f} dB | pre-echo {pre_echo(y, rate):7.1f} dB"
          f" (response {pre0:6.1f}) | taps {len(h)}")
    return rms1, max1


def biquad_peak(f0, gain_db, q, rate):
    a = 10 ** (gain_db / 40)
    w = 2 * np.pi * f0 / rate
    alpha = np.sin(w) / (2 * q)
    b = [1 + alpha * a, -2 * np.cos(w), 1 - alpha * a]
    den = [1 + alpha / a, -2 * np.cos(w), 1 - alpha / a]
    return np.array(b) / den[0], np.array(den) / den[0]


def room(rate, seed, length_s=1.0, modes=None, reflections=None, t60=(0.5, 0.25), tail=0.05,
         noise=3e-5, delay=0.005, notch=None):
    """A loudspeaker in a room: the loudspeaker's own response (bass
    roll-off, a presence bump, treble roll-off), early reflections, room
    modes ringing as decaying resonances, and a diffuse tail whose high
    frequencies decay faster, with a noise floor."""
    rng = np.random.default_rng(seed)
    n = int(length_s * rate)
    d = int(delay * rate)
    x = np.zeros(n)
    x[d] = 1.0
    for at, level in (reflections or []):
        x[d + int(at * rate)] += level
    t = np.arange(n - d) / rate
    for f, level, decay in (modes or []):
        x[d:] += level * 2 * np.pi * f / rate * np.exp(-6.9 * t / decay) * np.sin(2 * np.pi * f * t + rng.uniform(0, 6.28))
    lo, hi = rng.normal(size=n - d), rng.normal(size=n - d)
    sos_lo = signal.butter(2, 1000, "low", fs=rate, output="sos")
    sos_hi = signal.butter(2, 1000, "high", fs=rate, output="sos")
    env = np.minimum(1.0, np.maximum(0.0, (t - 0.002) / 0.005))
    x[d:] += tail * env * (signal.sosfilt(sos_lo, lo) * np.exp(-6.9 * t / t60[0]) * 1.4
                           + signal.sosfilt(sos_hi, hi) * np.exp(-6.9 * t / t60[1]) * 1.4)
    x = signal.sosfilt(signal.butter(2, 38, "high", fs=rate, output="sos"), x)
    for f0, g, q in ((2500, 2.0, 1.5), (9000, -2.5, 1.0)) + ((notch,) if notch else ()):
        b, a = biquad_peak(f0, g, q, rate)
        x = signal.lfilter(b, a, x)
    x = signal.sosfilt(signal.butter(2, 19000, "low", fs=rate, output="sos"), x)
    x += noise * rng.normal(size=n)
    return x / np.max(np.abs(x)) * 0.9


ROOMS = {
    "living room": dict(modes=[(43, 2.0, 0.6), (58, 1.5, 0.5), (71, 1.8, 0.5), (87, 1.0, 0.4), (112, 1.2, 0.4),
                               (141, 0.8, 0.35), (176, 0.6, 0.3)],
                        reflections=[(0.0032, 0.6), (0.0051, -0.35), (0.011, 0.3), (0.017, -0.25)]),
    "strong modes": dict(modes=[(37, 3.0, 0.9), (50, 4.0, 0.8), (63, 2.5, 0.7), (95, 3.0, 0.6), (126, 1.5, 0.5)],
                         reflections=[(0.004, 0.5), (0.009, 0.4)], t60=(0.7, 0.35)),
    "null at 120 Hz": dict(modes=[(45, 2.0, 0.6), (80, 2.5, 0.6)],
                           reflections=[(0.0042, -0.95), (0.0084, 0.4)], notch=(120, -18.0, 3.0)),
    "bright small room": dict(modes=[(66, 2.0, 0.4), (99, 2.5, 0.4), (132, 1.5, 0.35), (198, 1.0, 0.3)],
                              reflections=[(0.0018, 0.45), (0.0031, 0.35), (0.006, -0.3)], t60=(0.35, 0.3), tail=0.08),
}
TILT = [(20.0, 4.0), (20000.0, -4.0)]


def run_eqcalc(eqcalc, response_file, out_file, target=None):
    args = [eqcalc, "--c", str(response_file), str(out_file)] + ([str(target)] if target else [])
    r = subprocess.run(args, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(r.stderr)
    return read_wave(out_file)[0]


def main():
    eqcalc, work = sys.argv[1], Path(sys.argv[2])
    work.mkdir(parents=True, exist_ok=True)
    files = sys.argv[3:]
    if files:
        for f in files:
            x, rate = read_wave(f)
            h = run_eqcalc(eqcalc, f, work / "filter.wav")
            for c in range(x.shape[0]):
                figures(f"{Path(f).name} ch{c}", x[c], h[c], rate)
        return
    tilt = work / "tilt.txt"
    tilt.write_text("# 8 dB tilt over the audio band\n" + "".join(f"{f} {l}\n" for f, l in TILT))
    for rate in (44100, 48000):
        for seed, (name, kw) in enumerate(ROOMS.items()):
            x = room(rate, seed, **kw)
            path = work / "room.wav"
            write_wave(path, [x], rate)
            figures(f"{name} {rate}", x, run_eqcalc(eqcalc, path, work / "flat.wav")[0], rate)
            if rate == 48000:
                figures(f"{name} tilted", x, run_eqcalc(eqcalc, path, work / "tilt.wav", tilt)[0], rate, TILT)


if __name__ == "__main__":
    main()
