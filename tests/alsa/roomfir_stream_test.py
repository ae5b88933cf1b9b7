# SPDX-License-Identifier: GPL-3.0-or-later
"""The roomfir plugin as players use a PCM: the end of a stream (drain and
drop), its delay, a rewind, streams at other rates and with other channel
counts than the filter's. roomfir_probe plays raw frames through ALSA's file
PCM (no card, no clock, faster than real time); numpy and scipy are the
oracle.

Usage: roomfir_stream_test.py <build dir>
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

try:
    import numpy as np
    from scipy import signal
    from scipy.io import wavfile
except ImportError as missing:
    sys.exit(f"roomfir_stream_test: numpy or scipy is missing ({missing}); "
             "scripts/setup.sh installs python3-numpy and python3-scipy")

BUILD = ""
RATE = 48000


def noise(frames, channels, seed, level=0.5):
    return np.random.default_rng(seed).uniform(-level, level, (frames, channels))


def as_s16(x):
    return np.round(x * 32767).astype("<i2")


def decaying_filter(taps, channels, seed):
    rng = np.random.default_rng(seed)
    h = rng.standard_normal((taps, channels)) * np.exp(-5.0 * np.arange(taps) / taps)[:, None]
    h *= 0.3 / np.abs(h).sum(axis=0)
    h[0] += 0.5
    return h.astype(np.float32)


class Rig:
    """A scratch folder with PCMs of type roomfir in front of ALSA's file PCM."""

    def __init__(self, test):
        self.dir = tempfile.TemporaryDirectory(prefix="roomfir_stream_")
        test.addCleanup(self.dir.cleanup)
        self.test = test
        self.out = self.file("out.raw")
        self.pcms = ""
        self.filters = 0

    def file(self, name):
        return os.path.join(self.dir.name, name)

    def filter(self, h, rate=RATE):
        self.filters += 1
        path = self.file(f"filter{self.filters}.wav")
        wavfile.write(path, rate, h)
        return path

    def define(self, name, filter_path, extra="", slave=None):
        file_pcm = f'{{ type file slave.pcm null file "{self.out}" format raw }}'
        self.pcms += (f'pcm.{name} {{\n\ttype roomfir\n'
                      f'\tslave.pcm {slave or file_pcm}\n'
                      f'\tfilter "{filter_path}"\n{extra}\n}}\n'
                      f'pcm.{name}_plug {{ type plug slave.pcm "{name}" }}\n'
                      f'pcm.{name}_slave {{ type file slave.pcm null file "{self.out}" format raw }}\n')

    def probe(self, pcm, mode, x, rate=RATE, second=None, out_channels=None, kind="S16_LE"):
        """Plays x (frames x channels, full scale 1) through pcm as S16_LE (or
        FLOAT_LE); returns the probe's output and what reached the file,
        frames x out_channels (by default x's), full scale 1."""
        conf = self.file("roomfir.conf")
        plugin = os.path.join(BUILD, "alsa", "roomfir", "libasound_module_pcm_roomfir.so")
        with open(conf, "w") as f:
            f.write(f'pcm_type.roomfir {{\n\tlib "{plugin}"\n}}\n{self.pcms}')
        env = dict(os.environ, ALSA_CONFIG_PATH=f"/usr/share/alsa/alsa.conf:{conf}")
        raw = self.file("in.raw")
        stored = as_s16 if kind == "S16_LE" else lambda v: v.astype("<f4")
        stored(x).tofile(raw)
        argv = [os.path.join(BUILD, "tests", "alsa", "roomfir_probe"), pcm, str(rate), str(x.shape[1]), kind, mode,
                raw]
        if second is not None:
            argv.append(self.file("in2.raw"))
            stored(second).tofile(argv[-1])
        if os.path.exists(self.out):
            os.remove(self.out)
        r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=300)
        self.test.assertEqual(r.returncode, 0, r.stderr)
        dtype, full = ("<i2", 32768.0) if kind == "S16_LE" else ("<f4", 1.0)
        out = np.fromfile(self.out, dtype=dtype) if os.path.exists(self.out) else np.zeros(0, dtype)
        return r, out.reshape(-1, out_channels or x.shape[1]).astype(float) / full


def exact(x):
    """The samples the probe sends, full scale 1."""
    return as_s16(x).astype(float) / 32768.0


def convolve(x, h):
    return np.stack([signal.fftconvolve(x[:, c], h[:, c if h.shape[1] > 1 else 0].astype(float))
                     for c in range(x.shape[1])], 1)


class EndOfStream(unittest.TestCase):

    def test_drain_plays_the_whole_convolution_and_drop_discards_it(self):
        # A click shorter than the partition: before drain played the delayed
        # frames and the tail, nothing of it was heard.
        rig = Rig(self)
        h = decaying_filter(20000, 2, 1)
        rig.define("room", rig.filter(h), "partition 8192")
        click = np.zeros((3000, 2))
        click[0] = 0.5
        _, out = rig.probe("room", "play", click)
        want = convolve(exact(click), h)
        self.assertGreaterEqual(len(out), 8192 + len(want))
        got = out[8192:8192 + len(want)]
        for c in range(2):
            rho = np.corrcoef(got[:, c], want[:, c])[0, 1]
            self.assertGreaterEqual(rho, 0.999, f"channel {c}")
        self.assertLessEqual(np.max(np.abs(got - want)), 2 / 32768)
        self.assertFalse(np.any(out[8192 + len(want):]), "after the tail comes silence")

        _, dropped = rig.probe("room", "drop", click)
        self.assertLessEqual(len(dropped), len(click))
        self.assertFalse(np.any(dropped), "drop must not play the delayed click")

    def test_drain_at_a_small_partition_keeps_the_stream_end(self):
        rig = Rig(self)
        h = decaying_filter(3000, 1, 2)
        rig.define("room", rig.filter(h), "partition 256")
        x = noise(10000, 2, 3)
        _, out = rig.probe("room", "play", x)
        want = convolve(exact(x), h)
        self.assertGreaterEqual(len(out), 256 + len(want))
        self.assertLessEqual(np.max(np.abs(out[256:256 + len(want)] - want)), 2 / 32768)


class DelayAndRewind(unittest.TestCase):

    def test_delay_counts_the_partition_and_what_waits(self):
        rig = Rig(self)
        rig.define("room", rig.filter(decaying_filter(1000, 2, 4)), "partition 8192")
        x = noise(4000, 2, 5)
        r_slave, _ = rig.probe("room_slave", "delay", x)
        r_room, _ = rig.probe("room", "delay", x)
        slave = int(re.search(r"delay (-?\d+)", r_slave.stdout).group(1))
        room = int(re.search(r"delay (-?\d+)", r_room.stdout).group(1))
        print(f"delay: slave {slave}, through roomfir {room}", flush=True)
        # Every frame written waits in the plugin; the partition comes on top.
        self.assertEqual(room - slave, 4000 + 8192)

    def test_delay_at_another_rate_counts_the_resampled_filters_lead(self):
        """44.1 kHz through a 48 kHz filter: the sound comes the partition and
        the lead of the band-limited filter later, and the delay says so."""
        rig = Rig(self)
        rig.define("room", rig.filter(decaying_filter(1000, 2, 14)), "partition 256")
        click = np.zeros((3000, 2))
        click[0] = 0.5
        _, out = rig.probe("room", "play", click, rate=44100)
        lag = int(np.argmax(np.abs(out[:, 0])))
        self.assertGreater(lag, 256, "a resampled filter rings before its first tap")
        x = noise(4000, 2, 15)
        r_slave, _ = rig.probe("room_slave", "delay", x, rate=44100)
        r_room, _ = rig.probe("room", "delay", x, rate=44100)
        slave = int(re.search(r"delay (-?\d+)", r_slave.stdout).group(1))
        room = int(re.search(r"delay (-?\d+)", r_room.stdout).group(1))
        print(f"44.1 kHz: the click comes {lag} frames late; delay {room}, the slave's {slave}", flush=True)
        self.assertEqual(room, 4000 + lag + slave)

    def test_a_forward_plays_the_skipped_stretch_as_silence(self):
        # More than a buffer first: the queue's storage then holds old frames
        # where the skipped stretch lies.
        rig = Rig(self)
        h = decaying_filter(3000, 2, 16)
        rig.define("room", rig.filter(h), "partition 256")
        a = noise(20000, 2, 17)
        b = noise(3000, 2, 18)
        r, out = rig.probe("room", "forward", a, second=b)
        self.assertIn("forwarded 1000", r.stdout)
        want = convolve(np.concatenate([exact(a), np.zeros((1000, 2)), exact(b)]), h)
        self.assertGreaterEqual(len(out), 256 + len(want))
        self.assertLessEqual(np.max(np.abs(out[256:256 + len(want)] - want)), 2 / 32768)

    def test_a_rewind_then_new_frames_play_the_stream_meant(self):
        rig = Rig(self)
        h = decaying_filter(5000, 2, 6)
        rig.define("room", rig.filter(h), "partition 256")
        a = noise(4000, 2, 7)
        b = noise(4000, 2, 8)
        r, out = rig.probe("room", "rewind", a, second=b)
        rewound = int(re.search(r"rewound (\d+)", r.stdout).group(1))
        # The 4000 frames just written still wait in the plugin's queue:
        # all of them could be taken back, the probe takes 2000.
        self.assertEqual(rewound, 2000)
        meant = np.concatenate([exact(a)[:4000 - rewound], exact(b)])
        want = convolve(meant, h)
        self.assertGreaterEqual(len(out), 256 + len(want))
        self.assertLessEqual(np.max(np.abs(out[256:256 + len(want)] - want)), 2 / 32768)
        self.assertFalse(np.any(out[:256]))


class Samples(unittest.TestCase):
    """The conversions at both ends of the filter."""

    def test_integer_output_is_rounded_to_nearest(self):
        rig = Rig(self)
        unit = np.ones((1, 2), np.float32)
        rig.define("unit", rig.filter(unit))
        x = noise(20000, 2, 20, 0.9)
        _, out = rig.probe("unit", "play", x)
        # FFT arithmetic leaves each sample a hair off the integer it was.
        self.assertTrue(np.array_equal(out[256:256 + len(x)], exact(x)), "a unit filter passes S16 bit for bit")

        rig.define("scaled", rig.filter(np.full((1, 2), 0.6, np.float32)))
        steps = np.tile([[1001, -1001], [-1001, 1001]], (5000, 1)) / 32767.0
        _, out = rig.probe("scaled", "play", steps)
        want = np.round(exact(steps) * 32768 * np.float32(0.6)) / 32768
        self.assertTrue(np.array_equal(out[256:256 + len(steps)], want), "0.6 times 1001 is 601")
        self.assertEqual(out[256, 0] * 32768, 601.0)

    def test_the_slave_gets_32_bits_before_16_where_it_takes_no_floats(self):
        # ALSA's linear PCM takes the integer formats, not FLOAT_LE, and hands
        # the file the top 16 bits: 32-bit output shows as truncated there,
        # 16-bit output as rounded by the plugin.
        rig = Rig(self)
        unit = np.ones((1, 2), np.float32)
        linear = (f'{{ type linear slave {{ pcm {{ type file slave.pcm null file "{rig.out}" format raw }} '
                  f'format S16_LE }} }}')
        rig.define("integers", rig.filter(unit), slave=linear)
        steps = np.tile([[100.7, -100.7]], (4000, 1)) / 32768
        _, out = rig.probe("integers", "play", steps.astype(np.float32), kind="FLOAT_LE", out_channels=2)
        got = np.fromfile(rig.out, dtype="<i2").reshape(-1, 2)[256:256 + len(steps)]
        self.assertEqual(len(got), len(steps))
        self.assertTrue(np.all(got[:, 0] == 100) and np.all(got[:, 1] == -101),
                        f"the slave got S16_LE, not S32_LE: {got[0]}")

    def test_float_output_is_clamped_and_counted_at_both_signs(self):
        rig = Rig(self)
        rig.define("loud", rig.filter(np.ones((1, 2), np.float32)), "gain 12")
        x = noise(12000, 2, 21, 0.9).astype(np.float32)
        r, out = rig.probe("loud", "play", x, kind="FLOAT_LE")
        loud = x.astype(float) * np.float32(10 ** (12 / 20))
        self.assertLessEqual(np.max(np.abs(out)), 1.0)
        got = out[256:256 + len(x)]
        self.assertTrue(np.all(got[loud > 1.0] == 1.0) and np.all(got[loud < -1.0] == -1.0))
        self.assertLess(np.max(np.abs(got - np.clip(loud, -1, 1))), 1e-5)
        found = re.search(r"roomfir: (\d+) samples were clipped at full scale", r.stderr)
        self.assertIsNotNone(found, r.stderr)
        over = np.abs(loud) > 1.0
        self.assertGreater(int(np.sum(loud < -1.0)), 1000)
        # Within a hair of full scale float arithmetic may decide either way.
        near = int(np.sum(np.abs(np.abs(loud) - 1.0) < 1e-5))
        self.assertLessEqual(abs(int(found.group(1)) - int(np.sum(over))), near)


class Refusals(unittest.TestCase):
    """A refusal fails the open or the parameters with the errno that says
    why, and roomfir's own line."""

    def test_each_refusal_names_its_errno(self):
        rig = Rig(self)
        good = rig.filter(decaying_filter(100, 2, 30))
        three = rig.filter(decaying_filter(100, 3, 31))
        nine = rig.filter(decaying_filter(100, 9, 33))
        cases = [
            ("missing", rig.file("missing.wav"), "", "open: No such file or directory", "cannot read the filter"),
            ("gainlow", good, "gain -121", "open: Invalid argument", "gain must be a number of dB"),
            ("gainhigh", good, "gain 40.5", "open: Invalid argument", "gain must be a number of dB"),
            # Only the filter's channels are offered: ALSA itself refuses two.
            ("channels", three, "", "hw_params: Invalid argument", ""),
            # More channels than the sound library reads.
            ("ninechannels", nine, "", "open: Invalid argument", "the filter file"),
        ]
        for name, path, extra, _, _ in cases:
            rig.define(name, path, extra)
        for name, _, _, errno_text, message in cases:
            with self.subTest(refusal=name):
                conf = rig.file("roomfir.conf")
                plugin = os.path.join(BUILD, "alsa", "roomfir", "libasound_module_pcm_roomfir.so")
                with open(conf, "w") as f:
                    f.write(f'pcm_type.roomfir {{\n\tlib "{plugin}"\n}}\n{rig.pcms}')
                raw = rig.file("in.raw")
                as_s16(noise(100, 2, 32)).tofile(raw)
                r = subprocess.run([os.path.join(BUILD, "tests", "alsa", "roomfir_probe"), name, str(RATE), "2",
                                    "S16_LE", "play", raw],
                                   env=dict(os.environ, ALSA_CONFIG_PATH=f"/usr/share/alsa/alsa.conf:{conf}"),
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(errno_text, r.stderr)
                if message:
                    self.assertIn(f"roomfir: {message}", r.stderr)


def third_octave_gain(x, y, rate):
    """y's level over x's per 1/3 octave, 31.5 Hz .. 16 kHz, in dB."""
    n = len(y)
    freq = np.fft.rfftfreq(n, 1.0 / rate)
    px = np.abs(np.fft.rfft(x, n)) ** 2
    py = np.abs(np.fft.rfft(y)) ** 2
    centres = 1000.0 * 2.0 ** (np.arange(-15, 13) / 3.0)
    gains = []
    for fc in centres:
        band = (freq >= fc * 2 ** (-1 / 6)) & (freq < fc * 2 ** (1 / 6))
        gains.append(10 * np.log10(np.sum(py[band]) / np.sum(px[band])))
    return centres, np.array(gains)


class RatesAndChannels(unittest.TestCase):

    def test_a_48k_filter_serves_every_rate_through_plug(self):
        """Each channel's transfer function through plug and roomfir equals
        its 48 kHz filter's, per 1/3 octave; the music keeps its own rate."""
        rig = Rig(self)
        h = np.zeros((4800, 2), np.float32)
        # Two different corrections: a resonance cut and a shelf.
        b, a = signal.iirpeak(200.0, 3.0, RATE)
        imp = np.zeros(4800)
        imp[0] = 1.0
        h[:, 0] = 0.5 * imp - 0.4 * signal.lfilter(b, a, imp)
        b, a = signal.butter(2, 2000.0, "low", fs=RATE)
        h[:, 1] = 0.25 * imp + 0.5 * signal.lfilter(b, a, imp)
        rig.define("room", rig.filter(h), "partition 512")
        for rate in (44100, 48000, 96000):
            with self.subTest(rate=rate):
                x = noise(rate * 2, 2, 9, 0.3)
                _, out = rig.probe("room_plug", "play", x, rate=rate)
                self.assertGreaterEqual(len(out), len(x) + 512)
                # The whole output: its delay does not change its spectrum.
                y = out
                freq = np.fft.rfftfreq(1 << 16, 1.0 / RATE)
                for c in range(2):
                    centres, gain = third_octave_gain(exact(x)[:, c], y[:, c], rate)
                    response = np.abs(np.fft.rfft(h[:, c].astype(float), 1 << 16)) ** 2
                    truth = []
                    for fc in centres:
                        band = (freq >= fc * 2 ** (-1 / 6)) & (freq < fc * 2 ** (1 / 6))
                        truth.append(10 * np.log10(np.mean(response[band])))
                    worst = np.max(np.abs(gain - np.array(truth)))
                    print(f"{rate} Hz, channel {c}: at most {worst:.3f} dB from the filter", flush=True)
                    self.assertLess(worst, 0.3, f"{rate} Hz, channel {c}: {worst:.2f} dB off")

    def test_a_stream_at_another_rate_is_the_convolution_with_the_resampled_filter(self):
        rig = Rig(self)
        h = decaying_filter(3000, 2, 10)
        rig.define("room", rig.filter(h), "partition 256")
        x = noise(20000, 2, 11)
        _, out = rig.probe("room", "play", x, rate=44100)
        # The filter at 44.1 kHz, band-limited, with its gain kept.
        hr = signal.resample_poly(h.astype(float), 147, 160, axis=0, window=("kaiser", 16.0)) * 48000 / 44100
        want = convolve(exact(x), hr)[:len(x)]
        # Where the output lines up: the partition, and the part of the
        # band-limited filter that comes before its first tap.
        lag = int(np.argmax(signal.correlate(out[:, 0], want[:, 0], mode="valid", method="fft")))
        print(f"44.1 kHz: the output follows the input by {lag} frames", flush=True)
        self.assertGreaterEqual(lag, 256)
        # Compared below 19 kHz: the two resamplers' passbands end differently.
        y = out[lag:lag + len(x)]
        freq = np.fft.rfftfreq(len(x), 1.0 / 44100)
        keep = (freq < 19000)[:, None]
        dy = np.fft.rfft(y - want, axis=0) * keep
        err = np.sqrt(np.sum(np.abs(dy) ** 2) / np.sum(np.abs(np.fft.rfft(want, axis=0) * keep) ** 2))
        print(f"44.1 kHz against scipy's resampled filter: {20 * np.log10(err):.1f} dB", flush=True)
        self.assertLess(20 * np.log10(err), -40.0)

    def test_mono_through_plug_plays_on_both_channels_of_a_two_channel_filter(self):
        rig = Rig(self)
        h = decaying_filter(2000, 2, 12)
        rig.define("room", rig.filter(h), "partition 256")
        x = noise(10000, 1, 13)
        _, out = rig.probe("room_plug", "play", x, out_channels=2)
        want = convolve(np.repeat(exact(x), 2, axis=1), h)
        self.assertGreaterEqual(len(out), 256 + len(want))
        self.assertLessEqual(np.max(np.abs(out[256:256 + len(want)] - want)), 2 / 32768)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: roomfir_stream_test.py <build dir>")
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
