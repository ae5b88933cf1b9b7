# SPDX-License-Identifier: GPL-3.0-or-later
"""irmeter --e against a plain numpy reading of the synchronized exponential
sweep and of its periodic deconvolution, on one measurement through the
simulated card with a loudspeaker nonlinearity.

numpy builds the sweep from its definition, inverts one period of it by
division of spectra, deconvolves the response irmeter wrote, clears the
harmonics' stretch and lays the result out as the impulse file is laid out;
and it reads the second and third harmonics from that deconvolution with
plain rectangular windows, for the rows of the table from 100 Hz to 5 kHz.

Usage: irmeter_exponential_reference_test.py <irmeter> <simcard.conf> <roomgen>
"""
import math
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
    cannot_run("irmeter_exponential_reference_test", f"numpy is missing ({missing}); "
               "scripts/setup.sh installs python3-numpy")

RATE = 48000
PERIOD = 32768          # Interval 0: the swept sine's length at 48 kHz
AMPLITUDE = 0.25
HIGHEST_START = 20 * 10 ** -0.05
A2, A3 = 0.1, 0.2


def read_wave(path):
    b = open(path, "rb").read()
    fmt, nch, rate = struct.unpack("<HHI", b[20:28])
    assert fmt == 3, "output is not 32-bit float"
    size = struct.unpack("<I", b[40:44])[0]
    x = np.frombuffer(b[44:44 + size], "<f4").astype(float).reshape(-1, nch)
    return [x[:, c].copy() for c in range(nch)], rate


def sweep_shape():
    """f1, L and the length: the longest synchronized sweep in 3/4 of the
    period, f1 L whole, from at most the 20 Hz band's lower edge to RATE/2."""
    end = RATE / 2
    longest = 0.75 * PERIOD / RATE
    n = max(1, math.floor(HIGHEST_START * longest / math.log(end / HIGHEST_START)))
    lo, hi = 1e-4, 10.0           # L ln(end L / n) = longest, by bisection
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if mid * math.log(end * mid / n) < longest:
            lo = mid
        else:
            hi = mid
    rate_s = 0.5 * (lo + hi)
    return n / rate_s, rate_s, min(math.floor(rate_s * math.log(end * rate_s / n) * RATE + 1e-6),
                                   math.floor(0.75 * PERIOD))


def run_irmeter(irmeter, conf, roomgen, work):
    # Each loudspeaker a direct sound alone, at its own delay and level.
    room = os.path.join(work, "room.wav")
    subprocess.run([roomgen, "--e", room, str(RATE), "400", "0", "1", "40:0.9", "260:0.6"], check=True)
    overlay = os.path.join(work, "card.conf")
    with open(overlay, "w") as f:
        f.write("simcard {\nlatency 200\nnoise 0.000122\n"
                f"distortion_a2 {A2}\ndistortion_a3 {A3}\nroom \"{room}\"\n}}\n")
    env = dict(os.environ, ALSA_CONFIG_PATH=f"/usr/share/alsa/alsa.conf:{conf}:{overlay}")
    for _ in range(4):
        r = subprocess.run([irmeter, "--es", str(RATE), "0", "1", "response.wav", "impulse.wav",
                            "inverse.wav"], cwd=work, env=env, capture_output=True, text=True,
                           timeout=120)
        if r.returncode != 0 or "dropouts during the measurement" not in r.stderr:
            return r
        print("dropouts, measuring again:\n" + r.stderr)
    return r


def table(out, channel):
    rows, current = {}, None
    for line in out.splitlines():
        if line.startswith("# channel "):
            current = int(line.split()[2])
        elif not line.startswith("#") and current == channel:
            f = line.split()
            rows[f[0]] = f[1:]
    return rows


def main():
    irmeter, conf, roomgen = sys.argv[1], sys.argv[2], sys.argv[3]
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory() as work:
        r = run_irmeter(irmeter, conf, roomgen, work)
        if r.returncode != 0:
            sys.exit(f"irmeter failed ({r.returncode}):\n{r.stderr}")
        if "dropouts during the measurement" in r.stderr:
            cannot_run("irmeter_exponential_reference_test",
                       "the machine was too busy for the card in every attempt; nothing checked",
                       machine_lacks_a_tool=False)
        sweep, _ = read_wave(os.path.join(work, "Irmeter.wav"))
        inverse, _ = read_wave(os.path.join(work, "IrmeterInverse.wav"))
        response, _ = read_wave(os.path.join(work, "response.wav"))
        impulse, rate = read_wave(os.path.join(work, "impulse.wav"))
        check(rate == RATE, f"impulse rate {rate}")

        # The sweep from its definition.
        f1, rate_s, length = sweep_shape()
        t = np.arange(length) / RATE
        x = AMPLITUDE * np.sin(2 * np.pi * f1 * rate_s * np.expm1(t / rate_s))
        check(len(sweep[0]) == length, f"sweep length {len(sweep[0])}, numpy {length}")
        n = min(len(sweep[0]), length)
        err = np.max(np.abs(sweep[0][:n] - x[:n]))
        check(err < 1e-6, f"sweep differs from its definition by {err}")

        # Its periodic inverse by division of spectra.
        X = np.fft.rfft(np.concatenate([x, np.zeros(PERIOD - length)]))
        V = np.conj(X) / (np.abs(X) ** 2 + 1e-12 * np.max(np.abs(X) ** 2))
        v = np.fft.irfft(V, PERIOD)
        err = np.max(np.abs(inverse[0] - v)) / np.max(np.abs(v))
        check(len(inverse[0]) == PERIOD and err < 1e-5, f"inverse differs from numpy's by {err} of its peak")

        # The deconvolution, its harmonics' stretch before the direct sound
        # (the first sample above a quarter of the peak in the 10 ms up to
        # it) cleared, laid out as the impulse file: one period, starting
        # 10 ms before the earlier direct sound of the two channels.
        lead = [0.0] + [rate_s * RATE * math.log(k) for k in range(1, 8)]
        raw, reference, onsets = [], [], []
        for c in range(2):
            h = np.fft.irfft(np.fft.rfft(response[c]) * V, PERIOD)
            peak_at = int(np.argmax(np.abs(h)))
            before = (peak_at + np.arange(-RATE // 100 + 1, 1)) % PERIOD
            onset = peak_at - RATE // 100 + 1 + int(np.argmax(np.abs(h[before]) > 0.25 * np.abs(h[peak_at])))
            onsets.append(onset)
            gate_begin = math.floor(onset - lead[6] - 0.5 * (lead[7] - lead[6]))
            gate_end = math.ceil(onset - 0.5 * (lead[2] - lead[1]))
            raw.append(h.copy())
            h[np.arange(gate_begin, gate_end) % PERIOD] = 0.0
            reference.append(h)
        # The earlier onset is the one the other follows within half a period.
        a, b = (o % PERIOD for o in onsets)
        earlier = a if (b - a) % PERIOD < PERIOD // 2 else b
        first = (earlier - RATE // 100) % PERIOD
        reference = [np.roll(h, -first) for h in reference]
        peak = max(np.max(np.abs(h)) for h in reference)
        for c in range(2):
            err = np.max(np.abs(impulse[c] - reference[c] / peak))
            check(len(impulse[c]) == PERIOD and err < 2e-5,
                  f"channel {c}: impulse differs from numpy's deconvolution by {err}")

        # H2 and H3 with rectangular windows reaching half-way to the
        # neighbours, against the fundamental in the same window.
        for c in range(2):
            rows = table(r.stdout, c)
            for n_band in range(-10, 8):             # 100 Hz .. 5 kHz
                centre = 1000 * 10 ** (n_band / 10)
                lo, hi = centre * 10 ** -0.05, centre * 10 ** 0.05
                name = ["100", "125", "160", "200", "250", "315", "400", "500", "630", "800", "1000",
                        "1250", "1600", "2000", "2500", "3150", "4000", "5000"][n_band + 10]
                for k in (2, 3):
                    pre, post = 0.5 * (lead[k + 1] - lead[k]), 0.5 * (lead[k] - lead[k - 1])

                    def band(onset, f_lo, f_hi):
                        idx = np.arange(math.floor(onset - pre), math.ceil(onset + post))
                        y = np.zeros(PERIOD)
                        y[idx % PERIOD] = raw[c][idx % PERIOD]
                        p = np.abs(np.fft.rfft(y)) ** 2
                        f = np.arange(len(p)) * RATE / PERIOD
                        return np.mean(p[(f >= f_lo) & (f < f_hi)])
                    level = 10 * np.log10(band(onsets[c] - lead[k], k * lo, k * hi) / band(onsets[c], lo, hi))
                    printed = rows.get(name, ["-"] * 5)[k - 2]
                    check(printed != "-" and abs(float(printed) - level) < 0.5,
                          f"channel {c}, {name} Hz, H{k}: printed {printed}, numpy {level:.2f}")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
