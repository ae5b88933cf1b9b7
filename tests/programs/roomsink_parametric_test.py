# SPDX-License-Identifier: GPL-3.0-or-later
"""roomsink --q without PipeWire: the drop-in it writes from an Equalizer
APO text holds each filter as a builtin biquad of that kind, frequency, Q
and gain, the preamp and --g in front, the delays of --a; every text that
is not exactly such a file is refused, naming why, and nothing is written.

Usage: roomsink_parametric_test.py <roomsink> <eqcalc>
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import eqcalc_parametric_test as rooms  # noqa: E402

np = rooms.np
ROOMSINK = ""
EQCALC = ""
NODE = re.compile(r'\{ type = builtin label = (\w+) name = (\S+)(?: config = \{[^}]*\})? control = \{ (.*?) \} \}')
LABELS = {"bq_peaking": "PK", "bq_lowshelf": "LSC", "bq_highshelf": "HSC"}


def chains(text):
    """Per sink channel (by position): its nodes in the order the links run."""
    nodes = {}
    for label, name, controls in NODE.findall(text):
        values = dict((k, float(v)) for k, v in re.findall(r'"([^"]+)" = (\S+)', controls))
        nodes[name] = (label, values)
    links = dict(re.findall(r'\{ output = "(\S+):Out" input = "(\S+):In" \}', text))
    inputs = re.search(r"inputs = \[(.*?)\]", text)[1].split()
    out = []
    for first in inputs:
        name = first.strip('"').split(":")[0]
        chain = [nodes[name]]
        while name in links:
            name = links[name]
            chain.append(nodes[name])
        out.append(chain)
    return out


class ParametricDropIn(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory(prefix="roomsink_q_text_")
        self.addCleanup(work.cleanup)
        self.dir = work.name

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_program(self, argv):
        return subprocess.run(argv, capture_output=True, text=True, timeout=120, cwd=self.dir)

    def write(self, name, text, mode="w"):
        with open(self.path(name), mode) as f:
            f.write(text)

    def test_drop_in_holds_the_filters(self):
        rooms.wavfile.write(self.path("room.wav"), 48000, rooms.modal_room(1).astype(np.float32))
        self.assertEqual(self.run_program([EQCALC, "--q", "10", "room.wav", "f.txt"]).returncode, 0)
        apo = rooms.read_apo(self.path("f.txt"))
        run = self.run_program([ROOMSINK, "--q", "--g", "-3", "f.txt", "sink.conf"])
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(self.path("sink.conf")) as f:
            text = f.read()
        self.assertIn('node.description = "Room correction"', text)
        got = chains(text)
        self.assertEqual(len(got), 2)  # one set of filters for both channels of a stereo sink
        for chain in got:
            label, gain = chain[0]
            self.assertEqual((label, gain["Q"]), ("bq_peaking", 0.0))
            self.assertAlmostEqual(gain["Gain"], apo["preamp"] - 3.0, places=6)
            filters = [(LABELS[label], v["Freq"], v["Gain"], v["Q"]) for label, v in chain[1:]]
            self.assertEqual(filters, apo["channels"][0]["filters"])
        # Removed again by --r, as a filter's drop-in is.
        self.assertEqual(self.run_program([ROOMSINK, "--r", "sink.conf"]).returncode, 0)
        self.assertFalse(os.path.exists(self.path("sink.conf")))

    def test_channels_and_delays(self):
        self.write("a.txt", "Preamp: -2.0 dB\nChannel: 1\nDelay: 1.50 ms\nPreamp: -1.0 dB\n"
                   "Filter 1: ON PK Fc 50 Hz Gain -6.0 dB Q 4.00\n"
                   "Channel: 2\nDelay: 0.00 ms\nPreamp: 0.0 dB\nFilter 1: ON LSC Fc 80 Hz Gain 3.0 dB Q 0.71\n"
                   "Filter 2: ON HSC Fc 8000 Hz Gain -2.0 dB Q 0.71\n")
        run = self.run_program([ROOMSINK, "--q", "a.txt", "sink.conf"])
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(self.path("sink.conf")) as f:
            got = chains(f.read())
        self.assertEqual([[label for label, _ in c] for c in got],
                         [["bq_peaking", "delay", "bq_peaking"], ["bq_peaking", "delay", "bq_lowshelf", "bq_highshelf"]])
        self.assertAlmostEqual(got[0][0][1]["Gain"], -3.0)
        self.assertAlmostEqual(got[0][1][1]["Delay (s)"], 0.0015)
        self.assertAlmostEqual(got[1][3][1]["Freq"], 8000.0)

    def test_refusals_write_nothing(self):
        cases = [
            ("Preamp: -1.0 dB\nFilter 1: ON PK Fc 50 Hz Gain -6.0 dB\n", "line 2"),
            ("Filter 1: ON PK Fc 30000 Hz Gain -6.0 dB Q 2.00\n", "20000 Hz"),
            ("Filter 1: ON PK Fc 50 Hz Gain -6.0 dB Q 0\n", "not above 0"),
            ("Filter 1: ON PK Fc 50 Hz Gain nan dB Q 2\n", "line 1"),
            ("Filter 1: ON PK Fc 50 Hz Gain -60 dB Q 2\n", "40 dB"),
            ("Filter 1: ON BP Fc 50 Hz Gain -6 dB Q 2\n", "line 1"),
            ("Channel: 1\nChannel: 1\n", "named twice"),
            ("Channel: 9\n", "from 1 to 8"),
            ("Channel: 2\n", "in full"),
            ("Delay: -1 ms\n", "delay"),
            ("Preamp: -1 dB\0\n", "NUL"),
            ("".join(f"Filter {i}: ON PK Fc 100 Hz Gain -1 dB Q 1\n" for i in range(1, 66)), "64 filters"),
            ("# " + "x" * (2 << 20) + "\n", "larger than"),
        ]
        for text, words in cases:
            with self.subTest(words=words):
                self.write("bad.txt", text)
                run = self.run_program([ROOMSINK, "--q", "bad.txt", "sink.conf"])
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn(words, run.stderr)
                self.assertFalse(os.path.exists(self.path("sink.conf")))
        missing = self.run_program([ROOMSINK, "--q", "missing.txt", "sink.conf"])
        self.assertEqual(missing.returncode, 1)
        self.assertIn("cannot read missing.txt", missing.stderr)
        # A drop-in someone else wrote stays as it is.
        self.write("good.txt", "Preamp: -1.0 dB\n")
        self.write("sink.conf", "# mine\n")
        foreign = self.run_program([ROOMSINK, "--q", "good.txt", "sink.conf"])
        self.assertEqual(foreign.returncode, 1)
        with open(self.path("sink.conf")) as f:
            self.assertEqual(f.read(), "# mine\n")
        both = self.run_program([ROOMSINK, "--q", "--r", "sink.conf"])
        self.assertEqual(both.returncode, 2)


def main():
    global ROOMSINK, EQCALC
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    ROOMSINK, EQCALC = (os.path.abspath(a) for a in sys.argv[1:3])
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
