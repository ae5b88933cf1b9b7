# SPDX-License-Identifier: GPL-3.0-or-later
"""eqcalc --q as users run it, against an oracle of its own: a reader of
each export written from the format's documentation (Equalizer APO's
"Filter N: ON PK Fc ... Hz Gain ... dB Q ..." lines, CamillaDSP's filters and
pipeline, miniDSP's biquad text with its feedback signs, a WAVE file) and
the Audio EQ Cookbook written out again here. Rooms: modal rooms made here
(modes, a floor reflection, a diffuse tail) and the simulated card's room.

Usage: eqcalc_parametric_test.py <eqcalc> <roomgen>
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import warnings

try:
    import numpy as np
    import yaml
    from scipy.io import wavfile
except ImportError as missing:
    sys.exit(f"eqcalc_parametric_test: numpy, scipy or yaml is missing ({missing}); "
             "scripts/setup.sh installs python3-numpy, python3-scipy and python3-yaml")

EQCALC = ""
ROOMGEN = ""
RATE = 48000
FFT = 1 << 20


def cookbook(kind, f0, gain, q, rate):
    """(b, a) of the cookbook's peaking, low-shelf or high-shelf section."""
    A = 10.0 ** (gain / 40.0)
    w0 = 2.0 * np.pi * f0 / rate
    c, alpha = np.cos(w0), np.sin(w0) / (2.0 * q)
    if kind == "PK":
        b, a = [1 + alpha * A, -2 * c, 1 - alpha * A], [1 + alpha / A, -2 * c, 1 - alpha / A]
    else:
        r = 2.0 * np.sqrt(A) * alpha
        s = 1.0 if kind == "LSC" else -1.0
        b = [A * ((A + 1) - s * (A - 1) * c + r), s * 2 * A * ((A - 1) - s * (A + 1) * c),
             A * ((A + 1) - s * (A - 1) * c - r)]
        a = [(A + 1) + s * (A - 1) * c + r, -s * 2 * ((A - 1) + s * (A + 1) * c), (A + 1) + s * (A - 1) * c - r]
    return np.array(b) / a[0], np.array(a) / a[0]


def sections_db(sections, freqs, rate):
    """The cascade's gain in dB of (b, a) sections."""
    z = np.exp(-2j * np.pi * np.asarray(freqs) / rate)
    h = np.ones_like(z)
    for b, a in sections:
        h *= (b[0] + b[1] * z + b[2] * z * z) / (a[0] + a[1] * z + a[2] * z * z)
    return 20.0 * np.log10(np.abs(h))


def filters_db(filters, freqs, rate):
    return sections_db([cookbook(*f, rate) for f in filters], freqs, rate)


def read_apo(path):
    """{"preamp": dB, "channels": [{"filters": [...], "delay": ms, "gain": dB}]}."""
    preamp, channels, current = 0.0, [], None
    with open(path) as f:
        lines = f.read().splitlines()
    for line in lines:
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        m = re.fullmatch(r"Filter\s*\d*:\s+ON\s+(PK|LSC|HSC)\s+Fc\s+(\S+)\s+Hz\s+Gain\s+(\S+)\s+dB\s+Q\s+(\S+)", line)
        if m:
            if current is None:
                current = {"filters": [], "delay": 0.0, "gain": 0.0}
                channels.append(current)
            current["filters"].append((m[1], float(m[2]), float(m[3]), float(m[4])))
            continue
        m = re.fullmatch(r"Preamp:\s+(\S+)\s+dB", line)
        if m:
            if current is None:
                preamp += float(m[1])
            else:
                current["gain"] += float(m[1])
            continue
        m = re.fullmatch(r"Channel:\s+(\d+)", line)
        if m:
            assert int(m[1]) == len(channels) + 1, line
            current = {"filters": [], "delay": 0.0, "gain": 0.0}
            channels.append(current)
            continue
        m = re.fullmatch(r"Delay:\s+(\S+)\s+ms", line)
        assert m and current is not None, f"not an Equalizer APO command: {line!r}"
        current["delay"] += float(m[1])
    return {"preamp": preamp, "channels": channels or [{"filters": [], "delay": 0.0, "gain": 0.0}]}


def read_camilladsp(path):
    """Per pipeline step: its channel, its biquads and its gain in dB."""
    with open(path) as f:
        config = yaml.safe_load(f)
    kinds = {"Peaking": "PK", "Lowshelf": "LSC", "Highshelf": "HSC"}
    steps = []
    for step in config["pipeline"]:
        assert step["type"] == "Filter"
        filters, gain, delay = [], 0.0, 0.0
        for name in step["names"]:
            f = config["filters"][name]
            p = f["parameters"]
            if f["type"] == "Gain":
                gain += p["gain"]
            elif f["type"] == "Delay":
                assert p["unit"] == "ms"
                delay += p["delay"]
            else:
                assert f["type"] == "Biquad"
                filters.append((kinds[p["type"]], p["freq"], p["gain"], p["q"]))
        steps.append({"channel": step["channel"], "filters": filters, "gain": gain, "delay": delay})
    return steps


def read_minidsp(path):
    """Blocks of sections (b, a) per output; miniDSP's a1 and a2 are the
    negated feedback coefficients of y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2."""
    blocks = []
    with open(path) as f:
        text = f.read()
    for block in text.strip().split("\n\n"):
        values = dict()
        sections = []
        for line in block.split("\n"):
            line = line.strip().rstrip(",")
            if line.startswith("biquad"):
                values = {}
                sections.append(values)
            else:
                key, value = line.split("=")
                values[key] = float(value)
        blocks.append([(np.array([s["b0"], s["b1"], s["b2"]]), np.array([1.0, -s["a1"], -s["a2"]]))
                       for s in sections])
    return blocks


def read_wave(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", wavfile.WavFileWarning)
        rate, data = wavfile.read(path)
    x = np.asarray(data, dtype=float)
    return (x.T if x.ndim == 2 else x[np.newaxis, :]), rate


def third_octave_deviation(x, rate, gain_db_of, low, high, target=lambda f: 0.0 * f):
    """The README's reading: power over each 1/3-octave band of centre
    1000 * 2^(b/3) inside [low, high], less the target, less its mean; rms
    and largest."""
    n = FFT
    freqs = np.fft.rfftfreq(n, 1.0 / rate)
    power = np.abs(np.fft.rfft(x, n)) ** 2 * 10.0 ** (gain_db_of(freqs) / 10.0)
    deviation = []
    for b in range(-30, 15):
        centre = 1000.0 * 2.0 ** (b / 3.0)
        if centre < low or centre > high:
            continue
        inside = (freqs >= centre * 2 ** (-1 / 6)) & (freqs < centre * 2 ** (1 / 6))
        deviation.append(10 * np.log10(np.mean(power[inside])) - target(centre))
    d = np.array(deviation) - np.mean(deviation)
    return float(np.sqrt(np.mean(d ** 2))), float(np.max(np.abs(d)))


def score(x, rate, gain_db_of):
    """How parametric-EQ users judge a result: the response smoothed over
    1/6 octave, read every 1/24 octave from 30 Hz to 16 kHz, rms from flat."""
    freqs = np.fft.rfftfreq(FFT, 1.0 / rate)
    power = np.abs(np.fft.rfft(x, FFT)) ** 2 * 10.0 ** (gain_db_of(freqs) / 10.0)
    total = np.cumsum(power)
    points = 30.0 * 2.0 ** (np.arange(0, 24 * 10) / 24.0)
    points = points[points <= 16000.0]
    lo = np.searchsorted(freqs, points * 2 ** (-1 / 12))
    hi = np.searchsorted(freqs, points * 2 ** (1 / 12))
    level = 10 * np.log10((total[hi] - total[lo]) / (hi - lo))
    return float(np.sqrt(np.mean((level - level.mean()) ** 2)))


def modal_room(seed, seconds=1.0):
    """Direct sound, a floor reflection, a dozen bass modes and a diffuse tail."""
    rng = np.random.default_rng(seed)
    n = int(RATE * seconds)
    t = np.arange(n) / RATE
    x = np.zeros(n)
    start = 100
    x[start] = 1.0
    x[start + int(rng.uniform(0.0015, 0.004) * RATE)] += rng.uniform(0.4, 0.7)
    for _ in range(12):
        f = np.exp(rng.uniform(np.log(30), np.log(300)))
        t60 = rng.uniform(0.2, 0.6)
        a = rng.uniform(0.0004, 0.0015) * (2 if f < 120 else 1)
        x[start:] += a * np.exp(-6.9 * t[:n - start] / t60) * np.sin(2 * np.pi * f * t[:n - start])
    x[start + 50:] += 0.01 * rng.standard_normal(n - start - 50) * np.exp(-6.9 * t[:n - start - 50] / 0.4)
    return 0.5 * x / np.max(np.abs(x))


FIGURES = re.compile(r"channel (\d+): deviation from the target over 1/3 octave, (\S+) to (\S+) Hz: "
                     r"(before|with the filters|with the FIR of --c): rms (\S+) dB, largest (\S+) dB")


class Parametric(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="eqcalc_q_")
        cls.dir = cls.work.name
        cls.rooms = {}
        for seed in (1, 2):
            path = os.path.join(cls.dir, f"modal{seed}.wav")
            wavfile.write(path, RATE, modal_room(seed).astype(np.float32))
            cls.rooms[f"modal{seed}"] = path
        # Two loudspeakers of the simulated card's room, as the demo makes it.
        path = os.path.join(cls.dir, "card_room.wav")
        made = subprocess.run([ROOMGEN, path, str(RATE), "24000", "0.35", "7", "96:0.12", "372:-0.1"],
                              capture_output=True, text=True)
        assert made.returncode == 0, made.stderr
        cls.rooms["card"] = path

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def eqcalc(self, args, status=0):
        run = subprocess.run([EQCALC] + args, capture_output=True, text=True, timeout=120, cwd=self.dir)
        self.assertEqual(run.returncode, status, f"{args}: {run.stderr}")
        return run

    def out(self, name):
        return os.path.join(self.dir, name)

    def test_ten_filters_on_every_room(self):
        """Within the count, boost at most 6 dB, the reported figures are the
        file's, and the result is what parametric-EQ users call a good one."""
        for name, room in self.rooms.items():
            with self.subTest(room=name):
                text = self.out(f"{name}.txt")
                run = self.eqcalc(["--q", "10", "--m", room, text])
                apo = read_apo(text)
                x, rate = read_wave(room)
                figures = {(int(m[1]), m[4]): (float(m[5]), float(m[6])) for m in FIGURES.finditer(run.stderr)}
                fine = np.exp(np.linspace(np.log(10), np.log(20000), 20000))
                for c, ch in enumerate(apo["channels"] if len(apo["channels"]) == x.shape[0]
                                       else apo["channels"] * x.shape[0]):
                    self.assertLessEqual(len(ch["filters"]), 10)
                    self.assertLessEqual(filters_db(ch["filters"], fine, rate).max(), 6.0 + 1e-6)
                    self.assertLessEqual(apo["preamp"] + filters_db(ch["filters"], fine, rate).max(), 0.05)
                    for kind, f0, gain, q in ch["filters"]:
                        self.assertTrue(20 <= f0 <= 20000 and 0.2 <= q <= 10, (kind, f0, gain, q))
                    rms, largest = third_octave_deviation(x[c], rate, lambda f: filters_db(ch["filters"], f, rate),
                                                          20, 20000)
                    self.assertAlmostEqual(rms, figures[(c, "with the filters")][0], delta=0.1)
                    self.assertAlmostEqual(largest, figures[(c, "with the filters")][1], delta=0.3)
                    before = score(x[c], rate, lambda f: 0.0 * f)
                    after = score(x[c], rate, lambda f: filters_db(ch["filters"], f, rate))
                    print(f"{name} channel {c}: 1/6-octave rms from flat {before:.2f} dB uncorrected, "
                          f"{after:.2f} dB with {len(ch['filters'])} filters", file=sys.stderr)
                    self.assertLess(after, 0.6 * before)

    def test_exports_say_what_the_text_says(self):
        room = self.rooms["modal1"]
        self.eqcalc(["--q", "10", room, self.out("e.txt")])
        apo = read_apo(self.out("e.txt"))
        filters = apo["channels"][0]["filters"]
        self.assertGreater(len(filters), 3)
        freqs = np.exp(np.linspace(np.log(20), np.log(20000), 3000))
        wanted = filters_db(filters, freqs, RATE)

        self.eqcalc(["--q", "10", "--f", "camilladsp", room, self.out("e.yml")])
        steps = read_camilladsp(self.out("e.yml"))
        self.assertEqual([s["channel"] for s in steps], [0])
        np.testing.assert_allclose(filters_db(steps[0]["filters"], freqs, RATE) + steps[0]["gain"],
                                   wanted + apo["preamp"], atol=0.05)

        # miniDSP: the text's filters at 96 kHz, whatever the profile.
        for profile in ("generic", "minidsp-2x4hd"):
            self.eqcalc(["--q", "10", "--d", profile, room, self.out("p.txt")])
            self.eqcalc(["--q", "10", "--d", profile, "--f", "minidsp", room, self.out("m.txt")])
            text = read_apo(self.out("p.txt"))["channels"][0]["filters"]
            blocks = read_minidsp(self.out("m.txt"))
            self.assertEqual(len(blocks[0]), len(text))
            np.testing.assert_allclose(sections_db(blocks[0], freqs, 96000), filters_db(text, freqs, 96000),
                                       atol=0.05)

        # The WAVE rendering: the impulse response at the response's rate,
        # the preamp included, decayed below -100 dB by its end.
        self.eqcalc(["--q", "10", "--f", "wave", room, self.out("e.wav")])
        h, rate = read_wave(self.out("e.wav"))
        self.assertEqual(rate, RATE)
        spectrum = np.fft.rfft(h[0], FFT)
        got = 20 * np.log10(np.abs(np.interp(freqs, np.fft.rfftfreq(FFT, 1 / RATE), np.abs(spectrum))))
        np.testing.assert_allclose(got, wanted + apo["preamp"], atol=0.05)
        self.assertLess(np.max(np.abs(h[0][-256:])), 1e-5 * np.max(np.abs(h[0])))

    def test_sox_plays_what_the_rendering_says(self):
        """sox's equalizer (the cookbook's peaking filter of that Q) and its
        bass and treble shelves apply the text to noise; the transfer
        matches the WAVE rendering within 0.1 dB per 1/3 octave."""
        if shutil.which("sox") is None:
            if os.environ.get("CI", "").lower() == "true":
                self.fail("sox is missing; scripts/setup.sh installs it")
            self.skipTest("sox is missing")
        room = self.rooms["modal1"]
        self.eqcalc(["--q", "10", room, "s.txt"])
        self.eqcalc(["--q", "10", "--f", "wave", room, "s.wav"])
        apo = read_apo(self.out("s.txt"))
        effects = ["gain", f"{apo['preamp']}"]
        for kind, f0, gain, q in apo["channels"][0]["filters"]:
            if kind == "PK":
                effects += ["equalizer", f"{f0}", f"{q}q", f"{gain}"]
            else:
                effects += ["bass" if kind == "LSC" else "treble", f"{gain}", f"{f0}", f"{q}q"]
        rng = np.random.default_rng(5)
        noise = np.concatenate([0.05 * rng.standard_normal(8 * RATE), np.zeros(2 * RATE)])
        wavfile.write(self.out("noise.wav"), RATE, noise.astype(np.float32))
        sox = subprocess.run(["sox", "-D", "noise.wav", "-e", "floating-point", "-b", "32", "played.wav"] + effects,
                             capture_output=True, text=True, cwd=self.dir)
        self.assertEqual(sox.returncode, 0, sox.stderr)
        y, _ = read_wave(self.out("played.wav"))
        h, _ = read_wave(self.out("s.wav"))
        n = 1 << 20
        freqs = np.fft.rfftfreq(n, 1.0 / RATE)
        # The noise and the filters' tail fit in the frame, so Y / X is the
        # transfer itself, bin by bin.
        transfer = np.abs(np.fft.rfft(y[0], n) / np.fft.rfft(noise, n)) ** 2
        h_power = np.abs(np.fft.rfft(h[0], n)) ** 2
        for b in range(-15, 13):
            centre = 1000.0 * 2.0 ** (b / 3.0)
            inside = (freqs >= centre * 2 ** (-1 / 6)) & (freqs < centre * 2 ** (1 / 6))
            played = 10 * np.log10(np.mean(transfer[inside]))
            rendered = 10 * np.log10(np.mean(h_power[inside]))
            self.assertAlmostEqual(played, rendered, delta=0.1, msg=f"{centre:.0f} Hz")

    def test_band_leaves_the_rest_alone(self):
        for name in ("modal2", "card"):
            with self.subTest(room=name):
                self.eqcalc(["--q", "10", "--b", "20-300", self.rooms[name], self.out("b.txt")])
                for ch in read_apo(self.out("b.txt"))["channels"]:
                    self.assertTrue(ch["filters"])
                    for f in ch["filters"]:
                        self.assertTrue(20 <= f[1] <= 300, f)
                    above = np.exp(np.linspace(np.log(400), np.log(20000), 2000))
                    self.assertLess(np.abs(filters_db(ch["filters"], above, RATE)).max(), 0.5)

    def test_more_filters_never_fit_worse(self):
        """The fit's own measure never grows with the count; the room as it is
        judged (1/6 octave, 30 Hz to 16 kHz), which it nearly is, barely can."""
        x, rate = read_wave(self.rooms["modal2"])
        previous = None
        for count in (1, 2, 3, 5, 8, 10):
            run = self.eqcalc(["--q", str(count), "--m", self.rooms["modal2"], self.out("n.txt")])
            fit = float(re.search(r"the fit's own measure of the filters' deviation: (\S+) dB", run.stderr)[1])
            filters = read_apo(self.out("n.txt"))["channels"][0]["filters"]
            self.assertLessEqual(len(filters), count)
            judged = score(x[0], rate, lambda f: filters_db(filters, f, rate))
            if previous is not None:
                self.assertLessEqual(fit, previous[0], f"{count} filters")
                self.assertLessEqual(judged, previous[1] + 0.1, f"{count} filters")
            previous = (fit, judged)

    def test_flat_response_and_cut_only(self):
        flat = np.zeros(RATE // 2)
        flat[100] = 0.5
        wavfile.write(self.out("flat.wav"), RATE, flat.astype(np.float32))
        self.eqcalc(["--q", "10", "flat.wav", "flat.txt"])
        apo = read_apo(self.out("flat.txt"))
        self.assertEqual(apo["channels"][0]["filters"], [])
        self.assertEqual(apo["preamp"], 0.0)
        self.eqcalc(["--q", "10", "--d", "cut-only", self.rooms["modal1"], "cut.txt"])
        filters = read_apo(self.out("cut.txt"))["channels"][0]["filters"]
        self.assertTrue(filters)
        self.assertTrue(all(f[2] <= 0.0 for f in filters), filters)

    def test_alignment_in_every_format(self):
        x, rate = read_wave(self.rooms["card"])
        self.assertEqual(x.shape[0], 2)
        self.eqcalc(["--q", "6", "--a", self.rooms["card"], "a.txt"])
        apo = read_apo(self.out("a.txt"))
        self.assertEqual(len(apo["channels"]), 2)
        self.eqcalc(["--q", "6", "--a", "--f", "camilladsp", self.rooms["card"], "a.yml"])
        steps = read_camilladsp(self.out("a.yml"))
        for step, ch in zip(steps, apo["channels"]):
            self.assertAlmostEqual(step["delay"], ch["delay"], places=6)
            self.assertAlmostEqual(step["gain"], apo["preamp"] + ch["gain"], places=6)
        # The later loudspeaker is not delayed; the earlier one waits for it.
        self.assertEqual(min(ch["delay"] for ch in apo["channels"]), 0.0)
        self.assertTrue(all(ch["gain"] <= 0.0 for ch in apo["channels"]))

    def test_refusals_write_nothing(self):
        room = self.rooms["modal1"]
        cases = [
            (["--q", "0"], 2, "from 1 to 64"),
            (["--q", "65"], 2, "from 1 to 64"),
            (["--q", "ten"], 2, "whole number"),
            (["--q", "10", "--f", "rew"], 2, "--f takes"),
            (["--q", "10", "--d", "dsp1124"], 2, "--d takes"),
            (["--q", "11", "--d", "minidsp-2x4hd"], 2, "at most 10"),
            (["--q", "10", "--b", "5-300"], 2, "10 Hz"),
            (["--q", "10", "--b", "300-20"], 2, "<Low>-<High>"),
            (["--q", "10", "--b", "20-"], 2, "<Low>-<High>"),
            (["--q", "10", "--d", "minidsp-2x4hd", "--b", "10-300"], 2, "from 20 to 20000"),
            (["--q", "10", "--b", "20-10000"], 1, "half the response's rate", "slow"),
            (["--b", "20-300"], 2, "Option errors"),
            (["--q", "10", "--c"], 2, "Option errors"),
        ]
        slow = self.out("slow.wav")
        wavfile.write(slow, 16000, modal_room(3)[::3].astype(np.float32))
        for args, status, words, *which in cases:
            with self.subTest(args=args):
                out = self.out("refused.txt")
                run = self.eqcalc(args + [slow if which else room, out], status)
                self.assertIn(words, run.stderr)
                self.assertFalse(os.path.exists(out))


def main():
    global EQCALC, ROOMGEN
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    EQCALC, ROOMGEN = (os.path.abspath(a) for a in sys.argv[1:3])
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
