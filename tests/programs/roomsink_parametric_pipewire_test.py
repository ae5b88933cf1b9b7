# SPDX-License-Identifier: GPL-3.0-or-later
"""roomsink --q in a real PipeWire: the Equalizer APO text that eqcalc --q
wrote for a modal room becomes a sink of PipeWire's builtin biquads, and
noise played through it must come out as the WAVE rendering of the same
filters says, within 0.1 dB per 1/3 octave from 31.5 Hz to 16 kHz. The
private PipeWire, the null card and the analysis are those of
roomsink_pipewire_test.py.

Usage: roomsink_parametric_pipewire_test.py <roomsink> <eqcalc>
"""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import roomsink_pipewire_test as harness  # noqa: E402
import eqcalc_parametric_test as rooms  # noqa: E402

np = harness.np
wavfile = harness.wavfile

ROOMSINK = ""
EQCALC = ""
TOLERANCE_DB = 0.1
# The filters' notches are narrower than the shared harness's analysis
# resolves (its segments smooth over 3 Hz): longer segments, and noise long
# enough for as many of them.
harness.SEGMENT = 65536
NOISE_SECONDS = 8.0


class ParametricSinkInPipeWire(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory(prefix="roomsink_q_")
        self.addCleanup(work.cleanup)
        self.dir = work.name

    def file(self, name):
        return os.path.join(self.dir, name)

    def run_in(self, argv, env=None):
        run = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=120, cwd=self.dir)
        self.assertEqual(run.returncode, 0, f"{argv}: {run.stderr}")
        return run

    def test_sink_plays_the_rendering(self):
        wavfile.write(self.file("room.wav"), harness.GRAPH_RATE, rooms.modal_room(1).astype(np.float32))
        self.run_in([EQCALC, "--q", "10", "room.wav", "filters.txt"])
        self.run_in([EQCALC, "--q", "10", "--f", "wave", "room.wav", "rendering.wav"])
        h, rate = rooms.read_wave(self.file("rendering.wav"))
        self.assertEqual(rate, harness.GRAPH_RATE)
        h = h[0]
        pipewire = harness.PipeWire(self, self.dir)
        env = dict(os.environ, XDG_CONFIG_HOME=pipewire.config)
        self.run_in([ROOMSINK, "--q", "filters.txt"], env)
        pipewire.start()
        self.assertIn(f'node.name = "{harness.SINK}"', pipewire.nodes())
        rng = np.random.default_rng(37)
        x = (0.1 * rng.standard_normal((int(NOISE_SECONDS * harness.GRAPH_RATE), 2))).astype(np.float32)
        wavfile.write(self.file("noise.wav"), harness.GRAPH_RATE, x)
        for attempt in range(1, harness.ATTEMPTS + 1):
            pipewire.play_and_record(self.file("noise.wav"), harness.GRAPH_RATE, self.file("recording.wav"))
            _, y = wavfile.read(self.file("recording.wav"))
            try:
                worst = []
                for c in range(2):
                    freqs, measured, used = harness.transfer_levels(x[:, c].astype(float), y[:, c].astype(float),
                                                                    h, 0.0)
                    wanted = harness.filter_levels(freqs, h, 0.0)
                    error = measured - wanted
                    print(f"channel {c}: largest deviation {np.abs(error).max():.3f} dB ({used} segments)",
                          file=sys.stderr)
                    worst.append((np.abs(error).max(), f"channel {c}: measured {np.round(measured, 2)}\n"
                                  f"wanted   {np.round(wanted, 2)}"))
                break
            except harness.TooFewSegments as gaps:
                print(f"run {attempt}: {gaps}", file=sys.stderr)
                worst = None
        self.assertIsNotNone(worst, "every recording had too many gaps to measure")
        for value, message in worst:
            self.assertLess(value, TOLERANCE_DB, message)


def main():
    global ROOMSINK, EQCALC
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    ROOMSINK, EQCALC = (os.path.abspath(a) for a in sys.argv[1:3])
    missing = harness.missing_tools()
    if missing:
        message = f"roomsink_parametric_pipewire_test: {' '.join(missing)} not found; scripts/setup.sh installs them"
        if os.environ.get("CI", "").lower() == "true":
            sys.exit(message)
        print(message + " (skipped)", file=sys.stderr)
        sys.exit(harness.SKIP)
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
