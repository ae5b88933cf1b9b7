# SPDX-License-Identifier: GPL-3.0-or-later
"""decaycurve --r against a second, plain numpy reading of ISO 3382-1 with
Lundeby's truncation, on a response measured through the simulated card and
on synthetic rooms whose decays are known: among them noisy responses (50
and 40 dB between peak and noise) and a direct sound ahead of a louder
reflection, held to the truth they were built with.

Usage: decaycurve_reference_test.py <decaycurve> <irmeter> <roomgen> <simcard.conf>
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
    from scipy import signal
    from room_parameters_reference import CENTRES, KEYS, NAMES, db, reference
except ImportError as missing:
    cannot_run("decaycurve_reference_test", f"numpy or scipy is missing ({missing}); "
               "scripts/setup.sh installs python3-numpy and python3-scipy")

DECAYCURVE, IRMETER, ROOMGEN, SIMCARD_CONF = sys.argv[1:5]
FAILURES = []


def check(ok, what):
    if not ok:
        FAILURES.append(what)
        print("FAIL:", what)


# ---------------------------------------------------------------- files

def write_wave(path, channels, rate):
    data = np.stack(channels, 1).astype("<f4").tobytes()
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt ")
        f.write(struct.pack("<IHHIIHH", 16, 3, len(channels), rate, rate * 4 * len(channels),
                            4 * len(channels), 32))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def read_wave(path):
    b = open(path, "rb").read()
    fmt, nch, rate = struct.unpack("<HHI", b[20:28])
    at = b.find(b"data")
    size = struct.unpack("<I", b[at + 4:at + 8])[0]
    kind = "<f4" if fmt == 3 else "<i2"
    x = np.frombuffer(b[at + 8:at + 8 + size], kind).astype(float).reshape(-1, nch)
    if fmt != 3:
        x /= 32768.0
    return [x[:, c].copy() for c in range(nch)], rate


def report(path):
    """decaycurve --r as a list (per channel) of {band: {key: value or None}}."""
    r = subprocess.run([DECAYCURVE, "--r", path], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    channels = []
    for line in r.stdout.splitlines():
        if line.startswith("# channel"):
            channels.append({})
        elif not line.startswith("#"):
            f = line.split()
            channels[-1][f[0]] = {k: None if v == "-" else float(v) for k, v in zip(KEYS, f[1:])}
    return channels


# ---------------------------------------------------------------- comparison

LIMITS = dict(edt=0.10, t20=0.05, t30=0.05)  # relative
CLARITY_DB = 1.0


def agrees(key, ours, ref):
    if key in LIMITS:
        return abs(ours / ref - 1) <= LIMITS[key]
    if key == "d50":
        return abs(ours - ref) <= 5.0
    return abs(ours - ref) <= CLARITY_DB


def compare(label, ours, ref, bands, missing_is_miss, keys=KEYS):
    for name in bands:
        for k in keys:
            o, r = ours[name][k], ref[name][k]
            if o is not None and r is not None:
                check(agrees(k, o, r), f"{label} {name} Hz {k}: {o} against the reference's {r:.3f}")
            elif missing_is_miss and r is not None:
                check(False, f"{label} {name} Hz {k}: '-' where the reference measures {r:.3f}")


def pairing(label, rows):
    for name, v in rows.items():
        check((v["c50"] is None) == (v["d50"] is None), f"{label} {name} Hz: D50 printed exactly where C50 is")
        if v["c50"] is not None:
            check(abs(v["d50"] - 100 / (1 + 10 ** (-v["c50"] / 10))) <= 0.1, f"{label} {name} Hz: D50 from C50")


# ---------------------------------------------------------------- rooms

RATE = 48000
rng = np.random.default_rng(20)


def third_octave_noise(n, centre):
    """Unit-RMS noise a third of an octave wide around centre."""
    sos = signal.butter(4, [centre * 2 ** (-1 / 6), centre * 2 ** (1 / 6)], btype="bandpass", fs=RATE, output="sos")
    x = signal.sosfilt(sos, rng.standard_normal(n + RATE))[RATE:]
    return x / np.sqrt(np.mean(x ** 2))


def decay(n, t60):
    return 10 ** (-3 * np.arange(n) / RATE / t60)


def room(seconds, t60s, level=0.05, at=2400, noise_rms=0.0):
    """Band decays of known T60 (0 leaves a band empty) from sample `at`."""
    n = int(seconds * RATE)
    x = np.zeros(n)
    for c, t60 in zip(CENTRES, t60s):
        if t60 > 0:
            x[at:] += level * third_octave_noise(n - at, c) * decay(n - at, t60)
    return x + noise_rms * rng.standard_normal(n)


def run(label, channels, rate=RATE):
    path = os.path.join(WORK, label.replace(" ", "_") + ".wav")
    write_wave(path, channels, rate)
    stored, _ = read_wave(path)
    rows = report(path)
    for c, r in enumerate(rows):
        pairing(f"{label} (channel {c})", r)
    return rows, stored


def relative(v, truth):
    return None if v is None else abs(v / truth - 1)


# ---------------------------------------------------------------- cases

def measured_room():
    """A response measured by irmeter through the simulated card."""
    with open(os.path.join(WORK, "card.conf"), "w") as f:
        f.write('simcard {\nlatency 256\nnoise 0.0005\nroom "%s"\n}\n' % os.path.join(WORK, "room.wav"))
    subprocess.run([ROOMGEN, os.path.join(WORK, "room.wav"), "48000", "36000", "0.4", "11", "120:0.12",
                    "400:-0.1"], check=True, capture_output=True)
    env = dict(os.environ, ALSA_CONFIG_PATH="/usr/share/alsa/alsa.conf:%s:%s" % (
        SIMCARD_CONF, os.path.join(WORK, "card.conf")))
    for _ in range(3):  # a busy machine may drop samples: measure again
        r = subprocess.run([IRMETER, "48000", "1", "2", "response.wav", "impulse.wav", "inverse.wav"],
                           cwd=WORK, env=env, capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        if "dropouts" not in r.stderr:
            break
    path = os.path.join(WORK, "impulse.wav")
    channels, rate = read_wave(path)
    rows = report(path)
    for c, x in enumerate(channels):
        pairing(f"measured (channel {c})", rows[c])
        ref = reference(x, rate)
        compare(f"measured (channel {c})", rows[c], ref, ["250", "500", "1000", "2000", "4000", "8000", "all"], True,
                ["edt", "t20", "t30"])
        compare(f"measured (channel {c})", rows[c], ref, ["250", "500", "1000", "2000", "4000", "8000", "all"], True,
                ["c50", "c80", "d50"])


STREET = "/usr/share/jconvolver/config-files/demo-reverbs/street2-%s.wav"


def measured_street():
    """A response measured outdoors, in a street (Debian's
    jconvolver-config-files, GPL-2+): two channels of 0.39 s at 48 kHz whose
    files begin barely 1 ms before the direct sound, less than the lead of
    the filters below 4 kHz. The clarity in every band from 250 Hz on, and
    the early decay where the file's lead covers the filter's, as the
    reference gives them; the decay runs to the files' end, so neither
    gives a T20 or T30 there that the other does not."""
    if not os.path.exists(STREET % "L"):
        cannot_run("decaycurve_reference_test", f"{STREET % 'L'} is missing; scripts/setup.sh installs "
                   "jconvolver-config-files")
    for side in "LR":
        (x,), rate = read_wave(STREET % side)
        (rows,) = report(STREET % side)
        pairing(f"street {side}", rows)
        ref = reference(x, rate)
        compare(f"street {side}", rows, ref, NAMES[2:] + ["all"], True, ["c50", "c80", "d50"])
        compare(f"street {side}", rows, ref, ["2000", "4000", "8000", "all"], True, ["edt"])
        compare(f"street {side}", rows, ref, NAMES[2:] + ["all"], False, ["t20", "t30"])


def direct_sound_before_a_louder_reflection():
    """A direct sound that begins 40 ms ahead of a louder reflection starts the band and
    raises its C50. In the 1 kHz band the direct sound (a 30 ms tone burst)
    peaks 4 dB under the reflection; broadband it lies 36 dB under it, so the
    band must not take the channel's onset."""
    tail = room(2.0, [0.8] * 8, level=0.002, at=4800)
    tail[4800] += 1.0
    burst = 0.015 * np.sin(2 * np.pi * 1000 * np.arange(1440) / RATE) * np.hanning(1440)
    with_direct = tail.copy()
    with_direct[4800 - 1920:4800 - 1920 + 1440] += burst
    (a,), _ = run("reflection", [tail])
    (b,), stored_b = run("direct and reflection", [with_direct])
    compare("direct and reflection", b, reference(stored_b[0], RATE), ["1000"], True)
    rise = b["1000"]["c50"] - a["1000"]["c50"]
    check(rise >= 1.0, f"the direct sound raises the 1 kHz C50: {a['1000']['c50']} -> {b['1000']['c50']}")


def clean_band_decays():
    """80 dB between the decays' start and the noise: every time as built.
    One tone at each band's centre makes each band's decay exact."""
    t60s = [1.8, 1.5, 1.2, 1.0, 0.9, 0.8, 0.6, 0.4]
    n = int(3.5 * RATE)
    t = np.arange(n) / RATE
    x = sum(0.05 * np.sin(2 * np.pi * c * t + k) * decay(n, t60) for k, (c, t60) in enumerate(zip(CENTRES, t60s)))
    x += 0.05 * 1e-4 * rng.standard_normal(n)
    (rows,), stored = run("clean bands", [x])
    ref = reference(stored[0], RATE)
    for name, t60 in zip(NAMES, t60s):
        for k in ("t20", "t30"):
            err = relative(rows[name][k], t60)
            check(err is not None and err <= 0.05, f"clean {name} Hz {k} {rows[name][k]}, built {t60}")
    compare("clean bands", rows, ref, NAMES[2:], True)


def clarity_of_tones():
    """A direct sound and one decaying tone at each band's centre: every
    band's C50 and C80 are those of its tone from the direct sound on, with
    the direct sound's share of the band (the backward filter's ringing
    ahead of the sound moves no energy across the boundaries)."""
    for t60 in (0.4, 1.0):
        n = 3 * RATE
        t = np.arange(n - 2400) / RATE
        x = np.zeros(n)
        x[2400] = 0.9
        tones = [0.1 * np.sin(2 * np.pi * c * t + k) * decay(n - 2400, t60) for k, c in enumerate(CENTRES)]
        x[2400:] += sum(tones)
        (rows,), _ = run(f"tones {t60} s", [x])
        for c, name, tone in zip(CENTRES, NAMES, tones):
            direct = 0.81 * 2 * c * (np.sqrt(2) - 1 / np.sqrt(2)) / RATE  # white sound's share of the band
            e = tone ** 2
            for k, window in (("c50", 2400), ("c80", 3840)):
                truth = 10 * np.log10((e[:window].sum() + direct) / e[window:].sum())
                v = rows[name][k]
                check(v is not None and abs(v - truth) <= CLARITY_DB,
                      f"tones {t60} s {name} Hz {k}: {v}, built {truth:.2f}")


def little_range():
    """36 to 40 dB between the loudest sample and the mean noise (ISO's
    peak-to-noise ratio): T20 as built, no T30, which needs 45 dB; with 46
    dB both as built."""
    for pnr in (36, 38, 40, 46):
        x = 0.05 * rng.standard_normal(3 * RATE) * decay(3 * RATE, 0.647)
        x += np.sqrt(np.max(x ** 2) * 10 ** (-pnr / 10)) * rng.standard_normal(len(x))
        (rows,), _ = run(f"range {pnr} dB", [x])
        for k in ("t20", "t30") if pnr >= 45 else ("t20",):
            err = relative(rows["all"][k], 0.647)
            check(err is not None and err <= 0.05, f"{pnr} dB: broadband {k} {rows['all'][k]}, built 0.647")
        if pnr < 45:
            check(rows["all"]["t30"] is None, f"{pnr} dB: no broadband T30, printed {rows['all']['t30']}")


def empty_band():
    """A band that holds only the direct sound and its neighbours' leakage
    prints '-' everywhere."""
    x = room(2.5, [0.9, 0.9, 0.8, 0.8, 0.7, 0.7, 0, 0.5], noise_rms=1e-7)
    x[2400] += 0.5
    (rows,), _ = run("empty band", [x])
    check(all(v is None for v in rows["4000"].values()), f"empty 4 kHz band: {rows['4000']}")
    check(all(v is not None for v in rows["2000"].values()), f"2 kHz band beside it: {rows['2000']}")


def least_squares(x, top, bottom):
    e = x ** 2
    e = e[int(np.argmax(e >= e.max() / 100)):]
    curve = db(np.cumsum(e[::-1])[::-1] / e.sum())
    i0, i1 = int(np.argmax(curve <= -top)), int(np.argmax(curve <= -bottom))
    t = np.arange(len(curve)) / RATE
    return -60 / np.polyfit(t[i0:i1 + 1], curve[i0:i1 + 1], 1)[0]


def two_slopes():
    """The late decay falls faster (T60 1 s to -20 dB, then 0.7 s): T20 and
    T30 differ, each the least-squares line of its own range."""
    n = 4 * RATE
    t = np.arange(n) / RATE
    knee = 20 / 60.0
    level = np.where(t < knee, -60 * t, -20 - 60 * (t - knee) / 0.7)
    x = 0.1 * rng.standard_normal(n) * 10 ** (level / 20)
    (rows,), stored = run("two slopes", [x])
    t20, t30 = least_squares(stored[0], 5, 25), least_squares(stored[0], 5, 35)
    check(t30 < 0.95 * t20, f"the test's decay has two slopes: T20 {t20:.3f}, T30 {t30:.3f}")
    for k, truth in (("t20", t20), ("t30", t30)):
        err = relative(rows["all"][k], truth)
        check(err is not None and err <= 0.01, f"two slopes: {k} {rows['all'][k]}, least squares {truth:.3f}")


def curved():
    """Two decays, 0.5 s and 2 s, the slow one's energy 10 dB under the fast
    one's: the curve bends inside both fit ranges and gives no T20 or T30."""
    n = 6 * RATE
    envelope = np.sqrt(decay(n, 0.5) ** 2 + 0.025 * decay(n, 2.0) ** 2)
    x = 0.1 * rng.standard_normal(n) * envelope
    (rows,), _ = run("curved", [x])
    check(rows["all"]["t20"] is None and rows["all"]["t30"] is None, f"curved decay: {rows['all']}")
    check(rows["all"]["edt"] is not None, "curved decay: EDT")


# A click's share of each band's energy: white sound over the band's width.
CLICK_SHARE = [2 * c * (np.sqrt(2) - 1 / np.sqrt(2)) / RATE for c in CENTRES]


def tone_room(n, start, t60s, levels, clicks, noise_db=None):
    """Decaying tones at the band centres from sample `start` (levels: one per
    band), clicks [(sample, amplitude)], and steady noise noise_db under the
    loudest sample. Returns the response and every band's truth: the
    parameters of its tone and its share of the clicks from the first sound
    on, without noise and without a filter."""
    t = np.arange(n - start) / RATE
    tones = [level * np.sin(2 * np.pi * c * t + k) * decay(n - start, t60)
             for k, (c, t60, level) in enumerate(zip(CENTRES, t60s, levels))]
    x = np.zeros(n)
    x[start:] += sum(tones)
    for at, amplitude in clicks:
        x[at] += amplitude
    if noise_db is not None:
        x += np.sqrt(np.max(x ** 2) * 10 ** (-noise_db / 10)) * rng.standard_normal(n)
    first = min([start] + [at for at, _ in clicks])
    truth = {}
    for name, tone, share in zip(NAMES, tones, CLICK_SHARE):
        e = np.zeros(n - first)
        e[start - first:] = tone ** 2
        for at, amplitude in clicks:
            e[at - first] += amplitude ** 2 * share
        curve = db(np.cumsum(e[::-1])[::-1] / e.sum())
        seconds = np.arange(len(e)) / RATE
        v = {}
        for k, top, bottom in (("edt", 0, 10), ("t20", 5, 25), ("t30", 5, 35)):
            i0, i1 = (int(np.argmax(curve <= -top)) if top else 0), int(np.argmax(curve <= -bottom))
            v[k] = -60 / np.polyfit(seconds[i0:i1 + 1], curve[i0:i1 + 1], 1)[0]
        for k, window in (("c50", 2400), ("c80", 3840)):
            v[k] = 10 * np.log10(e[:window].sum() / e[window:].sum())
        truth[name] = v
    return x, truth


def against_truth(label, rows, truth, bands, needed=("c50", "c80"), keys=("edt", "t20", "t30", "c50", "c80")):
    """Every value printed within the limits of the truth (clarity 1.5 dB at
    63 and 125 Hz, whose filters smear the most); `needed` must be printed."""
    for name in bands:
        for k in keys:
            o, t = rows[name][k], truth[name][k]
            if o is None:
                check(k not in needed, f"{label} {name} Hz {k}: '-' where the truth is {t:.3f}")
            elif k in LIMITS:
                check(abs(o / t - 1) <= LIMITS[k], f"{label} {name} Hz {k}: {o} against the truth's {t:.3f}")
            else:
                limit = 1.5 if name in ("63", "125") else CLARITY_DB
                check(abs(o - t) <= limit, f"{label} {name} Hz {k}: {o} against the truth's {t:.2f}")


BAND_T60S = [1.8, 1.5, 1.2, 1.0, 0.9, 0.8, 0.6, 0.4]


def noisy_response():
    """A direct sound and a decay in every band over steady noise 50 dB under
    the peak (as in a measurement): every value as the response holds it
    without noise. On a noise-like room the reference's values wherever it
    gives one."""
    x, truth = tone_room(3 * RATE, 2400, BAND_T60S, [0.1] * 8, [(2400, 0.9)], noise_db=50)
    (rows,), _ = run("noisy tones", [x])
    against_truth("noisy tones", rows, truth, NAMES, ("edt", "c50", "c80"))
    x = room(3.0, BAND_T60S)
    x[2400] += 0.5
    x += np.sqrt(np.max(x ** 2) * 1e-5) * rng.standard_normal(len(x))
    (rows,), stored = run("noisy room", [x])
    ref = reference(stored[0], RATE)
    compare("noisy room", rows, ref, NAMES + ["all"], True, ["edt"])
    compare("noisy room", rows, ref, NAMES + ["all"], False, ["t20", "t30"])
    compare("noisy room", rows, ref, NAMES[2:] + ["all"], True, ["c50", "c80", "d50"])


def noise_ahead_of_the_sound():
    """The 8 kHz band holds a decaying tone 26 dB above its noise, and noise
    for 200 ms ahead of it; the rest of the response (a click low-passed at
    2 kHz, tones in the lower bands) starts with the tone. Samples of that
    noise come within 20 dB of the band's peak, and are no sound: the band
    starts with its tone, and EDT and clarity are the tone's."""
    start = int(0.2 * RATE)
    n = 3 * RATE
    t = np.arange(n - start) / RATE
    tone = 0.1 * np.sin(2 * np.pi * CENTRES[7] * t) * decay(n - start, 0.5)
    x = np.zeros(n)
    x[start] = 1.0
    x = signal.sosfilt(signal.butter(8, 2000, fs=RATE, output="sos"), x)
    x[start:] += tone + sum(0.1 * np.sin(2 * np.pi * c * t + k) * decay(n - start, 0.8)
                            for k, c in enumerate(CENTRES[:5]))
    x += np.sqrt(0.01 / 2 * 10 ** (-26 / 10) / CLICK_SHARE[7]) * rng.standard_normal(n)
    e = tone ** 2
    curve = db(np.cumsum(e[::-1])[::-1] / e.sum())
    last = int(np.argmax(curve <= -10))
    edt = -60 / np.polyfit(t[:last + 1], curve[:last + 1], 1)[0]
    truth = dict(edt=edt, t20=0.5, t30=0.5, c50=10 * np.log10(e[:2400].sum() / e[2400:].sum()),
                 c80=10 * np.log10(e[:3840].sum() / e[3840:].sum()))
    (rows,), _ = run("noise ahead", [x])
    against_truth("noise ahead", rows, {"8000": truth}, ["8000"], ("edt", "c50", "c80"))


def floor_40_db():
    """The noise floor 40 dB under the peak: every band still gives its early
    decay and clarity, as built; on a noise-like room, the reference's."""
    x, truth = tone_room(3 * RATE, 2400, BAND_T60S, [0.1] * 8, [(2400, 0.9)], noise_db=40)
    (rows,), _ = run("floor tones", [x])
    against_truth("40 dB floor", rows, truth, NAMES, ("edt", "c50", "c80"))
    x = room(3.0, BAND_T60S)
    x[2400] += 0.5
    x += np.sqrt(np.max(x ** 2) * 1e-4) * rng.standard_normal(len(x))
    (rows,), stored = run("floor room", [x])
    ref = reference(stored[0], RATE)
    compare("40 dB floor room", rows, ref, NAMES + ["all"], False, ["edt", "t20", "t30"])
    compare("40 dB floor room", rows, ref, NAMES[2:] + ["all"], True, ["c50", "c80", "d50"])


def strong_direct_sound():
    """A direct sound that holds four fifths of every band's energy: the
    early decay begins with its jump, which is part of what EDT measures, and
    every row gives the EDT of the reference (the line through 0 to -10 dB,
    however bent) and the clarity as built."""
    levels = [np.sqrt(2 * 0.25 * share * 13.8 / (1.0 * RATE)) for share in CLICK_SHARE]
    x, truth = tone_room(3 * RATE, 4800, [1.0] * 8, levels, [(4800, 1.0)], noise_db=75)
    (rows,), stored = run("strong direct sound", [x])
    compare("strong direct sound", rows, reference(stored[0], RATE), NAMES + ["all"], True, ["edt", "t20"])
    against_truth("strong direct sound", rows, truth, NAMES, ("edt", "c50", "c80"), keys=("edt", "t20", "c50", "c80"))


def direct_sound_in_every_band():
    """A direct sound 0.9 dB under a reflection 40 ms after it, then the
    reverberation: in every band both lie within 20 dB of the peak, so the
    band starts at the direct sound, which then counts in its early energy.
    The same without the direct sound starts at the reflection. The tones
    hold twice a click's share of each band. At 63 Hz the filter's response
    to one click outlasts the 40 ms, and the two interfere: there the
    clarity alone is held to the truth (within 1.5 dB), the early decay to
    the reference, which filters as a band does."""
    direct, reflection = 4800, 4800 + 1920
    levels = [np.sqrt(2 * 2.0 * share * 13.8 / (0.8 * RATE)) for share in CLICK_SHARE]
    for label, clicks in (("direct and reflection", [(direct, 10 ** (-0.9 / 20)), (reflection, 1.0)]),
                          ("reflection alone", [(reflection, 1.0)])):
        x, truth = tone_room(3 * RATE, reflection, [0.8] * 8, levels, clicks, noise_db=70)
        (rows,), stored = run(label, [x])
        against_truth(label, rows, truth, NAMES[1:])
        against_truth(label, rows, truth, NAMES[:1], keys=("c50", "c80"))
        compare(label, rows, reference(stored[0], RATE), NAMES[:1], True, ["edt", "t20"])


def band_starts_after_the_direct_sound():
    """ISO's time origin is the direct sound's arrival, for every band. In
    the 250 Hz band the direct sound lies more than 20 dB under a reflection
    40 ms after it (a decaying tone there), so the band's own onset is the
    reflection's; its C50 and C80 still count from the direct sound, as the
    truth and pyrato's common time origin do (from the reflection, C50 would
    come out 8 dB high). The other bands hold tones from the direct sound on."""
    direct, reflection = 4800, 4800 + 1920
    n = 3 * RATE
    x = np.zeros(n)
    x[direct] = 0.1
    tone = 0.03 * np.sin(2 * np.pi * CENTRES[2] * np.arange(n - reflection) / RATE) * decay(n - reflection, 0.5)
    x[reflection:] += tone
    t = np.arange(n - direct) / RATE
    x[direct:] += sum(0.01 * np.sin(2 * np.pi * c * t) * decay(n - direct, 0.5) for c in CENTRES if c != CENTRES[2])
    x += 1e-6 * rng.standard_normal(n)
    e = np.zeros(n - direct)
    e[reflection - direct:] = tone ** 2
    e[0] += 0.01 * CLICK_SHARE[2]
    truth = {"250": {k: 10 * np.log10(e[:w].sum() / e[w:].sum()) for k, w in (("c50", 2400), ("c80", 3840))}}
    (rows,), stored = run("band after the direct sound", [x])
    against_truth("band after the direct sound", rows, truth, ["250"], keys=("c50", "c80"))
    compare("band after the direct sound", rows, reference(stored[0], RATE), ["250"], True, ["c50", "c80", "d50"])


def noisy_8k_band():
    """The 8 kHz band of a noisy measured response, as pyrato's own noisy
    test response has it: a strong direct sound, a 1 s decay, the noise 50
    dB under the broadband peak, which leaves the band 44 dB between its
    loudest sample and its noise: T20 is measured, T30 (45 dB) is not. With
    the noise 62 dB under the peak both are. Each as built, with EDT and
    the clarity."""
    for noise_db, needed in ((50, ("edt", "t20", "c50", "c80")), (62, ("edt", "t20", "t30", "c50", "c80"))):
        x, truth = tone_room(int(1.5 * RATE), 2400, [1.0] * 8, [0.02] * 7 + [0.04], [(2400, 1.0)], noise_db=noise_db)
        (rows,), _ = run(f"noisy 8 kHz band {noise_db} dB", [x])
        against_truth(f"noisy 8 kHz band, noise {noise_db} dB under the peak", rows, truth, ["8000"], needed)
        if "t30" not in needed:
            check(rows["8000"]["t30"] is None, f"noisy 8 kHz band {noise_db} dB: no T30, printed {rows['8000']['t30']}")


with tempfile.TemporaryDirectory() as WORK:
    for case in (measured_room, measured_street, direct_sound_before_a_louder_reflection, clean_band_decays, clarity_of_tones,
                 little_range, empty_band, two_slopes, curved, noisy_response, noise_ahead_of_the_sound,
                 floor_40_db, direct_sound_in_every_band, strong_direct_sound, band_starts_after_the_direct_sound,
                 noisy_8k_band):
        print("case", case.__name__)
        case()

print(f"{'0 failed' if not FAILURES else str(len(FAILURES)) + ' failed'}")
sys.exit(1 if FAILURES else 0)
