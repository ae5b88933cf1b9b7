# SPDX-License-Identifier: GPL-3.0-or-later
"""The roomfir plugin as users run it: aplay plays through it into the
simulated card ("hw:0", which takes only S16_LE), and the card's tap is held
against an independent convolution by numpy; irmeter measures the simulated
room through it.

Usage: roomfir_card_test.py <build dir>

The card plays in real time. A run that met an underrun is repeated. When
every attempt met one, the card plays the same length without the plugin: if
that plays cleanly the plugin itself was too slow and the test fails;
otherwise the machine was busy and the test is skipped. A skip makes the
script exit 77, which CTest reports as skipped, never as passed; in CI
(CI=true) a skip fails.
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

try:
    import numpy as np
    from scipy.io import wavfile
except ImportError as missing:
    # A missing oracle must fail the test command, never skip the check.
    sys.exit(f"roomfir_card_test: numpy or scipy is missing ({missing}); "
             "scripts/setup.sh installs python3-numpy and python3-scipy")

BUILD = ""
RATE = 48000
ATTEMPTS = 4
# The hidden rounding of the chain: the plugin rounds to 16 bits, plug
# truncates 32-bit and float samples to 16 bits, float arithmetic adds
# far less than a step.
TOLERANCE_LSB = 3.0
FULL = {"int16": 32768.0, "int32": 2147483648.0, "float32": 1.0}


def noise(frames, channels, seed, level):
    rng = np.random.default_rng(seed)
    return rng.uniform(-level, level, (frames, channels))


def decaying_filter(taps, channels, seed, peak=0.5):
    """A filter like a room correction: a strong first tap, a decaying tail."""
    rng = np.random.default_rng(seed)
    h = rng.standard_normal((taps, channels)) * np.exp(-6.0 * np.arange(taps) / taps)[:, None]
    h *= 0.3 / np.abs(h).sum(axis=0)
    h[0] += peak
    return h


def as_format(x, kind):
    """x (full scale 1.0) stored as WAVE samples of kind, and the exact values
    the plugin receives."""
    if kind == "float32":
        stored = x.astype(np.float32)
        return stored, stored.astype(float)
    stored = np.round(x * FULL[kind]).astype(kind)
    return stored, stored.astype(float) / FULL[kind]


def reference(x, h):
    """Full linear convolution, channel by channel (a one-channel filter
    serves every channel), by numpy's direct sum."""
    return np.stack([np.convolve(x[:, c], h[:, c if h.shape[1] > 1 else 0]) for c in range(x.shape[1])], 1)


class Card:
    """A scratch folder with the card's configuration, its tap and PCMs of
    type roomfir in front of it."""

    def __init__(self, test, settings=""):
        self.dir = tempfile.TemporaryDirectory(prefix="roomfir_")
        test.addCleanup(self.dir.cleanup)
        self.test = test
        self.tap = self.file("tap.wav")
        self.conf = self.file("roomfir.conf")
        self.settings = settings
        self.pcms = ""

    def file(self, name):
        return os.path.join(self.dir.name, name)

    def define(self, name, filter_path, extra=""):
        self.pcms += (f'pcm.{name} {{\n\ttype roomfir\n\tslave.pcm "hw:0"\n'
                      f'\tfilter "{filter_path}"\n{extra}\n}}\n')

    def environment(self):
        plugin = os.path.join(BUILD, "alsa", "roomfir", "libasound_module_pcm_roomfir.so")
        with open(self.conf, "w") as f:
            f.write(f'pcm_type.roomfir {{\n\tlib "{plugin}"\n}}\n')
            f.write(f'simcard {{\n\ttap "{self.tap}"\n{self.settings}\n}}\n')
            f.write(self.pcms)
        env = dict(os.environ)
        env["ALSA_CONFIG_PATH"] = ":".join(
            ["/usr/share/alsa/alsa.conf", os.path.join(BUILD, "simcard", "simcard.conf"), self.conf])
        return env

    def run(self, argv, env_extra=None, disturbed=lambda r: "underrun" in r.stderr, seconds=3):
        """Runs argv against this card, again while the machine disturbs it.
        When every attempt was disturbed, `seconds` of sound played straight
        to the card tell a busy machine from a plugin too slow for it."""
        env = self.environment()
        env.update(env_extra or {})
        for attempt in range(ATTEMPTS):
            if os.path.exists(self.tap):
                os.remove(self.tap)
            r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=300, cwd=self.dir.name)
            if not disturbed(r):
                return r
            print(f"real-time retry {attempt + 1}: {' '.join(argv)}: {r.stderr.strip()}", flush=True)
        control = write_wave(self.file("control.wav"), np.round(noise(int(seconds * RATE), 2, 99, 0.5) * 32767)
                             .astype(np.int16))
        c = subprocess.run(["aplay", "-q", "-D", "hw:0", control], env=env, capture_output=True, text=True,
                           timeout=300, cwd=self.dir.name)
        if c.returncode == 0 and "underrun" not in c.stderr:
            self.test.fail(f"every attempt through the plugin was disturbed, the card alone plays cleanly: "
                           f"{r.stderr.strip()}")
        self.test.skipTest(f"every attempt was disturbed, the card alone as well: {r.stderr.strip()}")

    def play(self, pcm, wave):
        return self.run(["aplay", "-q", "-D", pcm, wave])

    def tap_frames(self):
        """The tap in 16-bit steps, frames x channels; None when nothing was
        played (no tap, or the empty one of a card opened and never set up)."""
        if not os.path.exists(self.tap) or os.path.getsize(self.tap) == 0:
            return None
        rate, data = wavfile.read(self.tap)
        data = np.atleast_2d(data.T).T
        if data.dtype == np.int16:
            return data.astype(float)
        return np.round(data.astype(float) * 32768.0)


def write_wave(path, data, rate=RATE):
    wavfile.write(path, rate, data)
    return path


def delay_and_error(tap, expected, most):
    """The delay in 0 .. most at which tap (16-bit steps) best matches the
    expected output (full scale 1.0, clamped as a card would), and the
    largest difference there, in 16-bit steps."""
    want = np.clip(expected * 32768.0, -32768.0, 32767.0)
    best = (None, np.inf)
    for delay in range(most + 1):
        shifted = np.zeros_like(tap)
        n = min(len(tap) - delay, len(want))
        if n > 0:
            shifted[delay:delay + n] = want[:n]
        err = np.max(np.abs(tap - shifted))
        if err < best[1]:
            best = (delay, err)
    return best


class Playback(unittest.TestCase):

    def play_and_check(self, x_full, h, kind="int16", partition=256, extra=""):
        card = Card(self)
        stored, exact = as_format(x_full, kind)
        wave = write_wave(card.file("in.wav"), stored)
        filt = write_wave(card.file("filter.wav"), h.astype(np.float32))
        card.define("room", filt, f"partition {partition}\n{extra}")
        r = card.play("room", wave)
        self.assertEqual(r.returncode, 0, r.stderr)
        tap = card.tap_frames()
        self.assertIsNotNone(tap, "nothing reached the card")
        self.assertGreaterEqual(len(tap), len(x_full), "the tap is shorter than the stream")
        self.assertEqual(tap.shape[1], x_full.shape[1])
        expected = reference(exact, h.astype(np.float32).astype(float))
        delay, err = delay_and_error(tap, expected, partition)
        self.assertLessEqual(err, TOLERANCE_LSB, f"{kind}: best delay {delay}, {err} steps off")
        # A signal that starts at once shows its own delay: the plugin's.
        self.assertEqual(delay, partition, f"{kind}: delay {delay}")
        return r, tap

    def test_two_channel_filter_in_every_format(self):
        x = noise(30000, 2, 1, 0.7)
        h = decaying_filter(2500, 2, 2)
        for kind in ("int16", "int32", "float32"):
            with self.subTest(kind=kind):
                self.play_and_check(x, h, kind)

    def test_one_channel_filter_filters_every_channel(self):
        self.play_and_check(noise(20000, 2, 3, 0.7), decaying_filter(1800, 1, 4))

    def test_small_and_large_partitions(self):
        # At 1024 the filter's tail is in partitions of 4096 frames, on a
        # worker thread.
        for partition in (32, 1024):
            with self.subTest(partition=partition):
                self.play_and_check(noise(30000, 2, 5, 0.6), decaying_filter(20000, 2, 6), partition=partition)

    def test_filter_longer_than_the_stream(self):
        self.play_and_check(noise(6000, 2, 7, 0.7), decaying_filter(40000, 2, 8))

    def test_stream_shorter_than_a_partition(self):
        card = Card(self)
        x = noise(100, 2, 9, 0.7)
        stored, exact = as_format(x, "int16")
        wave = write_wave(card.file("in.wav"), stored)
        h = decaying_filter(300, 2, 10)
        card.define("room", write_wave(card.file("filter.wav"), h.astype(np.float32)), "partition 1024")
        r = card.play("room", wave)
        self.assertEqual(r.returncode, 0, r.stderr)
        tap = card.tap_frames()
        self.assertIsNotNone(tap)
        # aplay fills its last period with silence: whatever reached the card
        # is the convolution at the plugin's delay, silence before it.
        expected = reference(exact, h.astype(np.float32).astype(float))
        shifted = np.zeros_like(tap)
        n = max(0, min(len(tap) - 1024, len(expected)))
        shifted[1024:1024 + n] = np.clip(expected[:n] * 32768.0, -32768, 32767)
        self.assertLessEqual(np.max(np.abs(tap - shifted)), TOLERANCE_LSB)

    def test_a_sample_that_is_not_a_number_counts_as_silence(self):
        # Left in, one NaN would stay in the filter's memory and silence
        # everything after it for as long as the filter is long.
        x = noise(12000, 2, 13, 0.7).astype(np.float32)
        x[3000, 0] = np.nan
        x[5000, 1] = np.inf
        h = decaying_filter(2000, 2, 14)
        card = Card(self)
        wave = write_wave(card.file("in.wav"), x)
        card.define("room", write_wave(card.file("filter.wav"), h.astype(np.float32)))
        r = card.play("room", wave)
        self.assertEqual(r.returncode, 0, r.stderr)
        clean = x.astype(float)
        clean[~np.isfinite(clean)] = 0.0
        delay, err = delay_and_error(card.tap_frames(), reference(clean, h.astype(np.float32).astype(float)), 256)
        self.assertEqual(delay, 256)
        self.assertLessEqual(err, TOLERANCE_LSB)

    def test_clipping_is_clamped_and_counted(self):
        x = noise(12000, 2, 11, 0.9)
        h = np.zeros((1, 2))
        h[0] = 1.0
        card = Card(self)
        stored, exact = as_format(x, "int16")
        wave = write_wave(card.file("in.wav"), stored)
        card.define("room", write_wave(card.file("filter.wav"), h.astype(np.float32)), "gain 12")
        r = card.play("room", wave)
        self.assertEqual(r.returncode, 0, r.stderr)
        tap = card.tap_frames()
        loud = exact * 10 ** (12 / 20) * 32768
        wanted = np.clip(np.round(loud), -32768, 32767)
        over = np.abs(loud) > 32768.5
        self.assertGreater(int(np.sum(over)), 1000)
        got = tap[256:256 + len(x)]
        n = len(got)
        self.assertLessEqual(np.max(np.abs(got - wanted[:n])), 1.0)
        self.assertTrue(np.array_equal(got[over[:n]], np.where(loud[:n] > 0, 32767.0, -32768.0)[over[:n]]),
                        "clipped samples must hold full scale with their sign")
        found = re.search(r"roomfir: (\d+) samples were clipped at full scale", r.stderr)
        self.assertIsNotNone(found, r.stderr)
        # Counted as output: the last frames of the stream are still inside
        # the plugin when the stream ends.
        self.assertLessEqual(abs(int(found.group(1)) - int(np.sum(np.abs(loud[:n]) > 32767.5))), 2)


class CloseWithoutDrain(unittest.TestCase):
    """A program that closes a stream still playing, after waiting as long as
    its buffer lasts, without draining it (SDL does): the card plays the
    whole convolution all the same, its tail included, without a gap."""

    def test_the_whole_convolution_plays(self):
        card = Card(self)
        x = noise(24000, 2, 41, 0.5)
        h = decaying_filter(8192, 2, 42)
        card.define("room", write_wave(card.file("filter.wav"), h.astype(np.float32)))
        stored, exact = as_format(x, "int16")
        raw = card.file("in.raw")
        stored.astype("<i2").tofile(raw)
        probe = os.path.join(BUILD, "tests", "alsa", "roomfir_probe")
        r = card.run([probe, "room", str(RATE), "2", "S16_LE", "close", raw],
                     disturbed=lambda run: "roomfir: the sound stopped" in run.stderr)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("roomfir:", r.stderr)
        tap = card.tap_frames()
        expected = reference(exact, h.astype(np.float32).astype(float))
        self.assertIsNotNone(tap, "nothing reached the card")
        self.assertGreaterEqual(len(tap), 256 + len(expected), "the tail was cut")
        delay, err = delay_and_error(tap, expected, 256)
        self.assertEqual(delay, 256)
        self.assertLessEqual(err, TOLERANCE_LSB)


class DefaultThroughPlug(unittest.TestCase):
    """The README's recipe, pcm.!default { type plug slave.pcm "room" }, with
    44.1 kHz music and a 48 kHz filter on a card that takes 44.1 kHz: the
    card plays the music at its own rate, filtered with the filter's
    response."""

    def test_44k1_music_through_the_default_recipe(self):
        card = Card(self, 'rates "44100 48000"')
        h = decaying_filter(2000, 2, 31, peak=0.5)
        card.define("room", write_wave(card.file("filter.wav"), h.astype(np.float32)))
        card.pcms += 'pcm.!default {\n\ttype plug\n\tslave.pcm "room"\n}\n'
        x = noise(44100, 2, 32, 0.5)
        stored, exact = as_format(x, "int16")
        r = card.run(["aplay", "-q", write_wave(card.file("music.wav"), stored, 44100)])
        self.assertEqual(r.returncode, 0, r.stderr)
        rate, _ = wavfile.read(card.tap)
        self.assertEqual(rate, 44100, "the music keeps its rate")
        tap = card.tap_frames() / 32768.0
        n = len(tap)
        freq = np.fft.rfftfreq(n, 1.0 / 44100)
        ffreq = np.fft.rfftfreq(1 << 16, 1.0 / RATE)
        for c in range(2):
            px = np.abs(np.fft.rfft(exact[:, c], n)) ** 2
            py = np.abs(np.fft.rfft(tap[:, c])) ** 2
            ph = np.abs(np.fft.rfft(h[:, c].astype(np.float32).astype(float), 1 << 16)) ** 2
            for fc in 1000.0 * 2.0 ** (np.arange(-15, 13) / 3.0):
                band = (freq >= fc * 2 ** (-1 / 6)) & (freq < fc * 2 ** (1 / 6))
                fband = (ffreq >= fc * 2 ** (-1 / 6)) & (ffreq < fc * 2 ** (1 / 6))
                got = 10 * np.log10(np.sum(py[band]) / np.sum(px[band]))
                want = 10 * np.log10(np.mean(ph[fband]))
                self.assertLess(abs(got - want), 0.3, f"channel {c}, {fc:.0f} Hz")


class FasterThanRealTime(unittest.TestCase):
    """aplay writes as fast as it can into ALSA's file PCM (no card, no
    clock): the plugin must keep up with itself and still give the exact
    convolution, with a filter long enough for two levels of partitions. At
    partition 1024 the second level (4096 frames) runs on a worker thread,
    which the transfer path must wait for whenever its result is due: aplay
    moves periods of 1024 frames, and a level longer than the period goes to
    a worker (with aplay's own periods of 6000 frames every level would run
    on aplay's thread)."""

    def test_file_output_is_the_exact_convolution(self):
        x = noise(48000 * 8, 2, 21, 0.7)
        h = decaying_filter(65536, 2, 22, peak=0.4)
        h32 = h.astype(np.float32).astype(float)
        stored, exact = as_format(x, "int16")
        n = 1 << 22
        want = [np.fft.irfft(np.fft.rfft(exact[:, c], n) * np.fft.rfft(h32[:, c], n), n) for c in range(2)]
        for partition in (256, 1024):
            with self.subTest(partition=partition):
                card = Card(self)
                wave = write_wave(card.file("in.wav"), stored)
                raw = card.file("out.raw")
                card.pcms += (f'pcm.to_file {{\n\ttype roomfir\n'
                              f'\tslave.pcm {{ type file slave.pcm null file "{raw}" format raw }}\n'
                              f'\tfilter "{write_wave(card.file("filter.wav"), h.astype(np.float32))}"\n'
                              f'\tpartition {partition}\n}}\n')
                r = subprocess.run(["aplay", "-q", "--period-size=1024", "--buffer-size=8192", "-D", "to_file", wave],
                                   env=card.environment(),
                                   capture_output=True, text=True, timeout=300)
                self.assertEqual(r.returncode, 0, r.stderr)
                out = np.fromfile(raw, dtype="<i2").reshape(-1, 2).astype(float)
                self.assertGreaterEqual(len(out), len(x))
                for c in range(2):
                    shifted = np.concatenate([np.zeros(partition), want[c]])[:len(out)]
                    err = np.max(np.abs(out[:, c] - np.clip(np.round(shifted * 32768), -32768, 32767)))
                    self.assertLessEqual(err, TOLERANCE_LSB, f"channel {c}")


class Refusals(unittest.TestCase):
    """Each refusal: aplay fails, says why, and nothing reaches the card."""

    def test_refusals(self):
        card = Card(self)
        stereo = write_wave(card.file("stereo.wav"), np.round(noise(4800, 2, 12, 0.5) * 32767).astype(np.int16))
        good = decaying_filter(100, 2, 13).astype(np.float32)
        filters = {
            "good": write_wave(card.file("good.wav"), good),
            "three": write_wave(card.file("three.wav"), decaying_filter(100, 3, 14).astype(np.float32)),
            "nan": card.file("nan.wav"),
            "text": card.file("text.wav"),
        }
        bad = good.copy()
        bad[50, 1] = np.nan
        write_wave(filters["nan"], bad)
        with open(filters["text"], "w") as f:
            f.write("not a WAVE file\n")
        # Finite as doubles, but no float holds them: the engine would play NaN.
        huge = good.astype(np.float64)
        huge[10, 0] = 1e300
        filters["huge"] = write_wave(card.file("huge.wav"), huge)
        # Within the float range at 96 kHz, but not once resampled for the
        # 48 kHz stream: a run of taps near the largest float adds up.
        loud = good.copy()
        loud[20:40, :] = 3e38
        filters["loud96"] = write_wave(card.file("loud96.wav"), loud, rate=2 * RATE)
        # A FIFO that no one writes: opening it the usual way never returns.
        filters["fifo"] = card.file("fifo.wav")
        os.mkfifo(filters["fifo"])
        missing = card.file("missing.wav")
        cases = [
            ("missing", missing, "", f"cannot read the filter file {missing}"),
            ("folder", card.dir.name, "", f"the filter file {card.dir.name} is not a WAVE file"),
            ("malformed", filters["text"], "", f"the filter file {filters['text']} is not a WAVE file"),
            # The plugin offers the filter's channels only: ALSA itself refuses
            # the stream's two (plug in front would convert them).
            ("channels", filters["three"], "", "Channels count non available"),
            ("nan", filters["nan"], "", "samples that are not finite numbers"),
            ("huge", filters["huge"], "", "samples that are not finite numbers"),
            ("loud96", filters["loud96"], "", "samples that are not finite numbers"),
            ("fifo", filters["fifo"], "", f"the filter file {filters['fifo']} is not a WAVE file that can be used: "
             "it is not a regular file"),
            ("partition100", filters["good"], "partition 100", "partition must be a power of two"),
            ("partition16", filters["good"], "partition 16", "partition must be a power of two"),
            ("partition16384", filters["good"], "partition 16384", "partition must be a power of two"),
            ("partitiontext", filters["good"], "partition large", "partition must be a power of two"),
            ("gaintext", filters["good"], 'gain "loud"', "gain must be a number"),
            # Numbers are decimal, as everywhere in the suite: not 16 dB.
            ("gainhex", filters["good"], 'gain "0x10"', "gain must be a number"),
            ("gainhuge", filters["good"], "gain 100", "gain must be a number"),
            ("gaintiny", filters["good"], "gain -121", "gain must be a number"),
        ]
        for name, path, extra, _ in cases:
            card.define(name, path, extra)
        for name, path, extra, message in cases:
            with self.subTest(refusal=name):
                r = card.play(name, stereo)
                self.assertNotEqual(r.returncode, 0, r.stderr)
                if name != "channels":
                    self.assertIn("roomfir: ", r.stderr)
                # The plugin speaks under its own name, the sound library's
                # words within its own line.
                self.assertNotIn("SOUND LIB", r.stderr)
                self.assertIn(message, r.stderr)
                tap = card.tap_frames()
                self.assertTrue(tap is None or len(tap) == 0, f"{name}: {0 if tap is None else len(tap)} frames played")


class ClosedLoop(unittest.TestCase):
    """irmeter measuring the simulated room through the plugin: the impulse
    response it finds is the room convolved with the filter."""

    def test_irmeter_measures_room_and_filter(self):
        card = Card(self)
        room = card.file("room.wav")
        made = subprocess.run([os.path.join(BUILD, "simcard", "roomgen"), room, str(RATE), "6000", "0.1", "5",
                               "120:0.5", "300:-0.4"], capture_output=True, text=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        card.settings = f'room "{room}"'
        # Its taps add up to less than 1: the sweep is never clipped.
        h = decaying_filter(700, 2, 15, peak=0.6)
        card.define("room_corrected", write_wave(card.file("filter.wav"), h.astype(np.float32)))
        irmeter = os.path.join(BUILD, "irmeter", "irmeter")
        r = card.run([irmeter, "--m", str(RATE), "1", "2", "response.wav", "impulse.wav", "inverse.wav"],
                     {"AUDIO_PLAYBACK_DEVICE": "room_corrected", "AUDIO_CAPTURE_DEVICE": "hw:0"},
                     disturbed=lambda run: "dropouts" in run.stderr)
        self.assertEqual(r.returncode, 0, r.stderr)
        _, impulse = wavfile.read(card.file("impulse.wav"))
        _, truth_room = wavfile.read(room)
        period = RATE
        for c in range(2):
            truth = np.convolve(truth_room[:, c].astype(float), h[:, c].astype(np.float32).astype(float))
            measured = impulse[:period, c].astype(float)
            # Where the truth starts in the periodic measurement.
            n = 1 << int(np.ceil(np.log2(2 * period)))
            xc = np.fft.irfft(np.fft.rfft(measured, n) * np.conj(np.fft.rfft(truth, n)), n)[:period]
            lag = int(np.argmax(np.abs(xc)))
            unwrapped = np.roll(measured, -lag)
            t = np.zeros(period)
            t[:len(truth)] = truth
            gain = np.dot(unwrapped, t) / np.dot(t, t)
            err = unwrapped - gain * t
            floor = 20 * np.log10(np.sqrt(np.mean(err ** 2)) / np.max(np.abs(unwrapped)))
            print(f"channel {c}: error floor {floor:.1f} dB", flush=True)
            self.assertLessEqual(floor, -70.0, f"channel {c}")

    def test_irmeter_measures_the_loudspeakers_aligned_by_eqcalc(self):
        """Two loudspeakers 300 samples and 4 dB apart, measured, corrected with
        eqcalc --ca and measured again through the plugin: their direct sounds
        arrive together and their reference bands are equally loud."""
        card = Card(self)
        room = card.file("room.wav")
        made = subprocess.run([os.path.join(BUILD, "simcard", "roomgen"), room, str(RATE), "24000", "0.3", "6",
                               "450:0.063", "150:0.1"], capture_output=True, text=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        card.settings = f'room "{room}"'
        irmeter = os.path.join(BUILD, "irmeter", "irmeter")
        eqcalc = os.path.join(BUILD, "eqcalc", "eqcalc")
        # A period of 2 s holds the room through the 65536 taps of the filter
        # without wrapping around.
        period = 2 * RATE
        measure = [irmeter, str(RATE), "2", "1", "response.wav", "impulse.wav", "inverse.wav"]
        card.define("room_aligned", card.file("aligned.wav"))

        def first_period(extra):
            r = card.run(measure, extra, disturbed=lambda run: "dropouts" in run.stderr)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertNotIn("clipped", r.stderr)
            _, impulse = wavfile.read(card.file("impulse.wav"))
            return impulse[:period].astype(float).T

        def direct_sound(x):
            return int(np.argmax(x * x >= np.max(x * x) / 100.0))

        def reference_level(x):
            power = np.abs(np.fft.rfft(x, 4 * len(x))) ** 2
            freq = np.fft.rfftfreq(4 * len(x), 1.0 / RATE)
            bands = [np.mean(power[(freq >= c * 2 ** (-1 / 6)) & (freq < c * 2 ** (1 / 6))])
                     for c in 1000.0 * 2.0 ** (np.arange(-7, 4) / 3.0)]
            return float(np.median(10 * np.log10(bands)))

        before = first_period({"AUDIO_PLAYBACK_DEVICE": "hw:0", "AUDIO_CAPTURE_DEVICE": "hw:0"})
        self.assertEqual(direct_sound(before[0]) - direct_sound(before[1]), 300)
        made = subprocess.run([eqcalc, "--ca", card.file("impulse.wav"), card.file("aligned.wav")],
                              capture_output=True, text=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        after = first_period({"AUDIO_PLAYBACK_DEVICE": "room_aligned", "AUDIO_CAPTURE_DEVICE": "hw:0"})
        arrivals = [direct_sound(x) for x in after]
        levels = [reference_level(x) for x in after]
        print(f"through the aligned filters: arrivals {arrivals}, reference levels {levels}", flush=True)
        self.assertLessEqual(abs(arrivals[0] - arrivals[1]), 1)
        self.assertLess(abs(levels[0] - levels[1]), 0.3)


# What CTest takes for a skipped test (SKIP_RETURN_CODE).
SKIPPED = 77

if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: roomfir_card_test.py <build dir>")
    BUILD = os.path.abspath(sys.argv.pop(1))
    result = unittest.main(verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped:
        if os.environ.get("CI", "").lower() == "true":
            sys.exit(f"roomfir_card_test: {len(result.skipped)} test(s) skipped in CI, where they must run")
        sys.exit(SKIPPED)
