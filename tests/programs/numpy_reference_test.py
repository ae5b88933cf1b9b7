# SPDX-License-Identifier: GPL-3.0-or-later
"""eqcalc and magphase against a second, plain numpy reading of their
algorithms, sample by sample, on inputs of many shapes.

Usage: numpy_reference_test.py <eqcalc> <magphase>
"""
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testsupport"))
from ctest_skip import cannot_run  # noqa: E402  (skipped, never passed, when it cannot run)

try:
    import numpy as np
except ImportError as missing:
    cannot_run("numpy_reference_test", f"numpy is missing ({missing}); scripts/setup.sh installs python3-numpy")

TWO_PI_SHORT = 6.2831853
np.seterr(all="ignore")


# ---------------------------------------------------------------- WAVE files

def write_wave(path, channels, rate):
    data = np.stack(channels, 1).astype("<f4").tobytes()
    nch = len(channels)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt ")
        f.write(struct.pack("<IHHIIHH", 16, 3, nch, rate, rate * 4 * nch, 4 * nch, 32))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def read_wave(path):
    b = open(path, "rb").read()
    fmt, nch, rate = struct.unpack("<HHI", b[20:28])
    assert fmt == 3, "output is not 32-bit float"
    size = struct.unpack("<I", b[40:44])[0]
    x = np.frombuffer(b[44:44 + size], "<f4").astype(float).reshape(-1, nch)
    return [x[:, c].copy() for c in range(nch)], rate


def stored(channels):
    return [np.asarray(c, dtype="<f4").astype(float) for c in channels]


# ---------------------------------------------------------------- reference

def frame_of(n):
    size = 128
    while size < 2 * n:
        size *= 2
    return size


def hamming(n):
    if n < 2:
        return np.ones(n)
    return 0.54 - 0.46 * np.cos(TWO_PI_SHORT * np.arange(n) / (n - 1))


def lowpass(x, width):
    w = min(width, 128)
    if w < 1:
        return x.copy()
    t = np.arange(2 * w + 1)
    k = np.exp(-0.5 * ((t - w) / (0.5 * w)) ** 2)
    n = len(x)
    num = np.convolve(x, k)[w:w + n]
    den = np.convolve(np.ones(n), k)[w:w + n]
    return num / den


def robust(d):
    lo, hi, prev = -1e10, 1e10, 1000.0
    mean = sd = float("nan")
    for _ in range(10):
        inside = d[~((lo > d) | (d > hi))]
        mean = inside.sum() / len(inside) if len(inside) else float("nan")
        sd = np.sqrt(((inside - mean) ** 2).sum() / (len(inside) - 1)) if len(inside) != 1 else float("nan")
        if abs(sd - prev) / sd < 1e-5:
            break
        lo, hi, prev = mean - 5 * sd, mean + 5 * sd, sd
    return mean, sd


def remove_spikes(v):
    v = v.copy()
    bad = ~(v > 0)
    if bad.any():
        good = v[~bad]
        v[bad] = good.min() if len(good) else 1e-300
    n = len(v)
    lg = np.log(v)
    trend = lowpass(lg, n // 32)
    res = lg - trend
    theta = 3.0 * robust(res)[1]
    if n >= 31:
        for c in range(15, n - 15):
            r = res[c]
            if not abs(r) > theta:
                continue
            if r > 0 and r > res[c - 1] and r > res[c + 1]:
                far = lambda i: res[i] <= 0
            elif r < 0 and r < res[c - 1] and r < res[c + 1]:
                far = lambda i: res[i] >= 0
            else:
                continue
            left = next((i for i in range(c - 1, c - 15, -1) if far(i)), None)
            right = next((i for i in range(c + 1, c + 15) if far(i)), None)
            if left is not None and right is not None:
                res[left + 1:right] *= 0.8
    return np.exp(trend + res)


def fft_inverse(channels):
    n = len(channels[0])
    size = frame_of(n)
    off = (size - n) // 2
    full = []
    for x in channels:
        z = np.zeros(size, complex)
        z[off:off + n] = hamming(n) * x
        spectrum = np.fft.fft(z)
        power = remove_spikes(np.abs(spectrum) ** 2 + 1e-8)
        full.append(np.fft.ifft(np.conj(spectrum) / power).real)
    flat = np.abs(np.concatenate(full))
    position = off if flat.max() == 0 else int(np.argmax(flat)) % size
    wanted = position - n // 2
    start = min(max(wanted, 0), size - n)
    return [f[start:start + n] for f in full], start != wanted


def power_inverse(channels, rate):
    n = len(channels[0])
    size = frame_of(n)
    off = (size - n) // 2
    df = rate / size
    out = []
    for x in channels:
        t = np.zeros(size)
        t[off:off + n] = x
        z = np.fft.fft(t * hamming(size))
        half = size // 2
        p = np.empty(half + 1)
        p[0] = z[0].real ** 2
        p[1:half] = np.abs(z[1:half]) ** 2 + np.abs(z[size - 1:half:-1]) ** 2
        p[half] = np.abs(z[half]) ** 2
        p /= float(size) * float(size)
        f = np.arange(half + 1) * df
        band = (f >= 800.0) & (f <= 1200.0)
        ref = p[band].mean() if band.any() else p[int(np.argmin(np.abs(f - 1000.0)))]
        positive = p[p > 0]
        floor = positive.min() if len(positive) else 1e30
        g = np.sqrt(ref / (p + floor))
        h = np.fft.ifft(np.concatenate([g, g[half - 1:0:-1]])).real
        centred = np.roll(h, half)
        out.append(centred[off:off + n])
    return out


def mix(signal, power):
    n = len(signal[0])
    size = frame_of(n)
    off = (size - n) // 2
    out = []
    for c, x in enumerate(signal):
        s = np.zeros(size, complex)
        p = np.zeros(size, complex)
        s[off:off + n] = hamming(n) * x
        p[off:off + n] = power[c]
        S = np.fft.fft(s)
        P = np.fft.fft(p)
        ratio = remove_spikes(np.abs(P) / np.sqrt(np.abs(S) ** 2 + 1e-16))
        out.append(np.fft.ifft(S * ratio).real[off:off + n])
    return out


def peak_normalised(channels):
    peak = max(np.abs(c).max() for c in channels)
    return [c / peak for c in channels] if peak > 0 else channels


# ---------------------------------------------------------------- inputs

rng = np.random.default_rng(2011)


def resonant(n, onset, freqs, noise):
    t = np.arange(n) - onset
    x = np.where(t >= 0, 0.0, 0.0)
    x[onset] = 0.6
    for f, decay, gain in freqs:
        x += np.where(t > 0, gain * decay ** np.maximum(t, 0) * np.sin(2 * np.pi * f * t), 0.0)
    return x + noise * (rng.random(n) - 0.5)


def ringing_at_an_end(at_start):
    """128 samples whose windowed form is a three-tap resonance, r = 0.9 and
    0.2 rad, at the first samples (minimum phase) or the last (maximum phase).
    Its inverse rings away from the response and peaks about four samples
    into the ringing, beyond where a cut around the peak fits in the frame:
    past the frame end for the first, before the frame start for the last."""
    n = 128
    taps = np.array([1.0, -2 * 0.9 * np.cos(0.2), 0.81])
    x = np.zeros(n)
    where = np.arange(3) if at_start else np.arange(n - 3, n)
    x[where] = (taps if at_start else taps[::-1]) / hamming(n)[where]
    return x


def check(name, got, want, failures, tol=2e-5):
    if len(got) != len(want):
        failures.append(f"{name}: {len(got)} channels, expected {len(want)}")
        return
    for c, (g, w) in enumerate(zip(got, want)):
        if len(g) != len(w):
            failures.append(f"{name}: channel {c} has {len(g)} samples, expected {len(w)}")
            continue
        err = np.abs(g - w).max() if len(g) else 0.0
        if not err < tol:
            failures.append(f"{name}: channel {c} differs by {err:.3g} at {int(np.argmax(np.abs(g - w)))}")


def run(argv):
    r = subprocess.run(argv, capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"{' '.join(argv)} failed ({r.returncode}): {r.stderr}")


def main():
    eqcalc, magphase = sys.argv[1:3]
    with tempfile.TemporaryDirectory() as scratch:
        failures, counts = compare(eqcalc, magphase, scratch)
    for f in failures:
        print(f)
    print(counts + f", {len(failures)} failures")
    sys.exit(1 if failures else 0)


def compare(eqcalc, magphase, scratch):
    failures = []
    inp = os.path.join(scratch, "in.wav")
    pw = os.path.join(scratch, "power.wav")
    out = os.path.join(scratch, "out.wav")

    eq_cases = [
        ("speaker 3000", [resonant(3000, 1200, [(0.02, 0.995, 0.5), (0.11, 0.98, -0.3)], 1e-3)], 48000),
        ("stereo odd 777", [resonant(777, 300, [(0.05, 0.97, 0.4)], 1e-3),
                            resonant(777, 330, [(0.3, 0.9, 0.2)], 1e-3)], 44100),
        ("short 40", [resonant(40, 10, [(0.1, 0.8, 0.5)], 1e-2)], 48000),
        ("two samples", [np.array([0.3, -0.7])], 8000),
        ("spiky 5000", [resonant(5000, 2000, [(0.013, 0.9995, 0.05), (0.2, 0.9995, 0.05)], 1e-4)], 96000),
    ]
    for seed in range(6):
        eq_cases.append((f"noise {seed}", [rng.standard_normal(300 + 37 * seed)], 48000))
    # The cut of the inverse is clamped to the frame only for these.
    at_frame_ends = {"ringing past the frame end", "ringing before the frame start"}
    eq_cases.append(("ringing past the frame end", [ringing_at_an_end(True)], 48000))
    eq_cases.append(("ringing before the frame start", [ringing_at_an_end(False)], 48000))
    clamped = set()
    for name, channels, rate in eq_cases:
        channels = stored(channels)
        write_wave(inp, channels, rate)
        run([eqcalc, inp, out])
        got, got_rate = read_wave(out)
        want, was_clamped = fft_inverse(channels)
        if was_clamped:
            clamped.add(name)
        check(f"eqcalc {name}", got, peak_normalised(want), failures)
        run([eqcalc, "--p", inp, out])
        got, _ = read_wave(out)
        check(f"eqcalc --p {name}", got, peak_normalised(power_inverse(channels, rate)), failures)

    mix_cases = [
        ("mono 2048", [resonant(2048, 900, [(0.023, 0.99, 0.5)], 1e-3)],
         [resonant(2048, 700, [(0.06, 0.98, -0.4), (0.2, 0.95, 0.3)], 1e-3)]),
        ("stereo with 3-channel power", [resonant(1001, 400, [(0.04, 0.97, 0.4)], 1e-3),
                                         resonant(1001, 420, [(0.15, 0.96, 0.3)], 1e-3)],
         [resonant(1001, 300, [(0.08, 0.98, 0.4)], 1e-3), rng.standard_normal(1001) * 0.1,
          rng.standard_normal(1001)]),
        ("short 50", [rng.standard_normal(50) * 0.2], [rng.standard_normal(50) * 0.3]),
        ("two samples", [np.array([0.5, 0.25])], [np.array([-0.5, 0.75])]),
    ]
    if clamped != at_frame_ends:
        failures.append(f"eqcalc: the cases cut at a frame end are {sorted(clamped)}, "
                        f"expected {sorted(at_frame_ends)}")

    for name, signal, power in mix_cases:
        signal, power = stored(signal), stored(power)
        write_wave(inp, signal, 48000)
        write_wave(pw, power, 48000)
        run([magphase, inp, pw, out])
        got, _ = read_wave(out)
        check(f"magphase {name}", got, peak_normalised(mix(signal, power)), failures)

    return failures, (f"{len(eq_cases)} eqcalc and {len(mix_cases)} magphase cases, "
                      f"{len(clamped)} cut at a frame end")


if __name__ == "__main__":
    main()
