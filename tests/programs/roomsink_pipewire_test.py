# SPDX-License-Identifier: GPL-3.0-or-later
"""roomsink's sink in a real PipeWire: a private PipeWire and WirePlumber
(their runtime and configuration folders in a temporary folder, WirePlumber
under dbus-run-session), a null sink as the sound card, and the drop-in that
roomsink wrote. Noise is played into "roomtools_correction" with pw-play and
the card's monitor recorded with pw-record; each channel's transfer, a
cross-spectrum estimate (Welch, H = Sxy / Sxx) after the latency is taken
out, must equal its channel of the filter within 0.3 dB in every third of an
octave from 31.5 Hz to 16 kHz (0.5 dB when the noise is played at 44.1 kHz,
through PipeWire's resampler both ways). The filter's path is as long as
PipeWire reads (255 bytes in quotes; one byte more and the sink stays
silent) and holds a quote and a backslash, which the drop-in escapes.
A click at the end of a short
stream must come out with the filter's whole tail, a second long, after the
stream has ended.

Usage: roomsink_pipewire_test.py <roomsink>

Without PipeWire the test fails when CI=true, and is skipped (exit status
77, which CTest shows as skipped) elsewhere.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SKIP = 77

try:
    import numpy as np
    from scipy import signal as dsp
    from scipy.io import wavfile
except ImportError as missing:
    # A missing oracle must fail the test command, never skip the check.
    sys.exit(f"roomsink_pipewire_test: numpy or scipy is missing ({missing}); "
             "scripts/setup.sh installs python3-numpy and python3-scipy")

ROOMSINK = ""
TOOLS = ["pipewire", "wireplumber", "dbus-run-session", "pw-play", "pw-record", "pw-link", "pw-cli"]
GRAPH_RATE = 48000
CARD = "roomsink_test_card"
SINK = "roomtools_correction"
# One third of an octave around each centre, 31.5 Hz to 16 kHz.
CENTRES = 1000.0 * 2.0 ** (np.arange(-15, 13) / 3.0)
NOISE_SECONDS = 4.0
# The start of the stream (the sink's start-up) and its end are left out.
SETTLE_SECONDS = 0.5
SEGMENT = 16384
# Segments free of gaps that a measurement needs: a second of sound.
MIN_SEGMENTS = 5
ATTEMPTS = 3


def smooth_curve(freqs, bumps):
    """A smooth level curve in dB: Gaussian bumps (centre Hz, dB, octaves)."""
    octaves = np.log2(np.maximum(freqs, 1.0) / 1000.0)
    level = np.zeros_like(freqs)
    for centre, db, width in bumps:
        level += db * np.exp(-0.5 * ((octaves - np.log2(centre / 1000.0)) / width) ** 2)
    return level


def minimum_phase_filter(bumps, taps=2048, nfft=16384):
    """A minimum-phase FIR filter of that level curve, like a room
    correction: the real cepstrum folded, then cut short with a fade."""
    freqs = np.fft.rfftfreq(nfft, 1.0 / GRAPH_RATE)
    log_magnitude = smooth_curve(freqs, bumps) * np.log(10.0) / 20.0
    cepstrum = np.fft.irfft(log_magnitude, nfft)
    folded = np.zeros(nfft)
    folded[0] = cepstrum[0]
    folded[1:nfft // 2] = 2.0 * cepstrum[1:nfft // 2]
    folded[nfft // 2] = cepstrum[nfft // 2]
    h = np.fft.irfft(np.exp(np.fft.rfft(folded)), nfft)[:taps]
    h[taps // 2:] *= np.cos(0.5 * np.pi * np.arange(taps - taps // 2) / (taps - taps // 2)) ** 2
    return h


# Two channels that differ by several dB in many bands: a swapped or shared
# channel cannot pass.
FILTERS = np.stack([
    minimum_phase_filter([(60.0, 5.0, 0.5), (400.0, -6.0, 0.4), (3000.0, 4.0, 0.7), (12000.0, -5.0, 0.5)]),
    minimum_phase_filter([(60.0, -6.0, 0.5), (800.0, 5.0, 0.5), (5000.0, -5.0, 0.6), (14000.0, 3.0, 0.5)]),
], 1) * 0.5


def band_levels(freqs, power):
    """The mean of power over each third of an octave, in dB."""
    levels = []
    for centre in CENTRES:
        inside = (freqs >= centre * 2.0 ** (-1.0 / 6.0)) & (freqs < centre * 2.0 ** (1.0 / 6.0))
        assert inside.any(), f"no frequency of the analysis falls in the band at {centre:.1f} Hz"
        levels.append(10.0 * np.log10(np.mean(power[inside])))
    return np.array(levels)


class TooFewSegments(Exception):
    pass


def transfer_levels(x, y, h, gain_db):
    """The band levels of the transfer from x to y, one channel at the
    graph's rate, measured with Welch's cross-spectrum estimate,
    H = Sxy / Sxx, over Hann-windowed segments that overlap by half.

    A client that misses a cycle on a busy machine leaves a gap in the
    recording, and every later sample out of step. So each segment of y is
    aligned with x on its own (the peak of its cross-correlation with the
    sound the sink should give), and a segment whose difference from that
    sound, up to 15 kHz, is more than -20 dB of it holds a gap and is left
    out. A filter off by 0.5 dB leaves a difference near -25 dB: it stays in
    and shows in H. The filter's own delay stays in H: only the latency of
    the path is taken out."""
    expected = 10.0 ** (gain_db / 20.0) * dsp.oaconvolve(x, h)[:len(x)]
    window = dsp.get_window("hann", SEGMENT)
    freqs = np.fft.rfftfreq(SEGMENT, 1.0 / GRAPH_RATE)
    audible = freqs < 15000.0
    correlation = dsp.correlate(y, expected, mode="full", method="fft")
    latency = int(np.argmax(np.abs(correlation))) - (len(expected) - 1)
    settle = int(SETTLE_SECONDS * GRAPH_RATE)
    search = 4 * 2048
    sxy = np.zeros(len(freqs), complex)
    sxx = np.zeros(len(freqs))
    used = 0
    for start in range(settle, len(x) - settle - SEGMENT, SEGMENT // 2):
        wanted = expected[start:start + SEGMENT]
        low = max(0, start + latency - search)
        high = min(len(y), start + latency + SEGMENT + search)
        if high - low < SEGMENT:
            continue
        local = dsp.correlate(y[low:high], wanted, mode="valid", method="fft")
        at = low + int(np.argmax(np.abs(local)))
        segment_x = np.fft.rfft(window * x[start:start + SEGMENT])
        segment_y = np.fft.rfft(window * y[at:at + SEGMENT])
        segment_wanted = np.fft.rfft(window * wanted)
        difference = np.sum(np.abs(segment_y - segment_wanted)[audible] ** 2)
        if difference > 0.01 * np.sum(np.abs(segment_wanted)[audible] ** 2):
            continue
        sxy += np.conj(segment_x) * segment_y
        sxx += np.abs(segment_x) ** 2
        used += 1
    if used < MIN_SEGMENTS:
        raise TooFewSegments(f"only {used} segments of the recording are free of gaps")
    return freqs, band_levels(freqs, np.abs(sxy / sxx) ** 2), used


def filter_levels(freqs, h, gain_db):
    """The band levels of the filter itself (at the graph's rate), on the
    same frequencies as the measurement."""
    _, response = dsp.freqz(h, worN=freqs, fs=GRAPH_RATE)
    return band_levels(freqs, np.abs(response) ** 2) + gain_db


def missing_tools():
    return [tool for tool in TOOLS if shutil.which(tool) is None]


class PipeWire:
    """A private PipeWire with WirePlumber and a null sink as the card. The
    configuration folder is the one roomsink writes its drop-in into."""

    def __init__(self, test, folder):
        self.test = test
        self.folder = folder
        self.runtime = os.path.join(folder, "runtime")
        self.config = os.path.join(folder, "config")
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        dropins = os.path.join(self.config, "pipewire", "pipewire.conf.d")
        os.makedirs(dropins, exist_ok=True)
        with open(os.path.join(dropins, "10-roomsink-test-card.conf"), "w") as card:
            # A priority above any the sink may get: the card is the default
            # output, as a sound card is.
            card.write(f"""context.objects = [
    {{ factory = adapter
      args = {{
          factory.name = support.null-audio-sink
          node.name = "{CARD}"
          node.description = "roomsink test card"
          media.class = Audio/Sink
          audio.position = [ FL FR ]
          priority.session = 2000
          priority.driver = 2000
      }}
    }}
]
""")
        self.env = {key: value for key, value in os.environ.items()
                    if not key.startswith(("PIPEWIRE_", "DBUS_", "XDG_", "WIREPLUMBER_", "PULSE_"))}
        self.env.update({
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_CONFIG_HOME": self.config,
            "XDG_STATE_HOME": os.path.join(folder, "state"),
            "XDG_DATA_HOME": os.path.join(folder, "data"),
            "HOME": folder,
            "DISPLAY": "",
        })
        self.pipewire = None
        self.session = None
        self.wireplumber_pid = None

    def start(self):
        log = open(os.path.join(self.folder, "pipewire.log"), "w")
        self.pipewire = subprocess.Popen(["pipewire"], env=self.env, stdout=log, stderr=subprocess.STDOUT,
                                         start_new_session=True)
        log.close()
        self.test.addCleanup(self.stop)
        self.wait_for(lambda: os.path.exists(os.path.join(self.runtime, "pipewire-0")), "PipeWire's socket")
        # dbus-run-session runs WirePlumber with a bus of its own and ends
        # the bus when WirePlumber ends; the shell tells WirePlumber's pid.
        pid_file = os.path.join(self.folder, "wireplumber.pid")
        log = open(os.path.join(self.folder, "wireplumber.log"), "w")
        self.session = subprocess.Popen(
            ["dbus-run-session", "--", "sh", "-c", 'echo $$ >"$0"; exec wireplumber', pid_file],
            env=self.env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        self.wait_for(lambda: read_text(pid_file).strip(), "WirePlumber's pid")
        self.wireplumber_pid = int(read_text(pid_file))
        # The sink is there and its output reaches the card.
        self.wait_for(lambda: all(f"{SINK}.output:output_{p}\n  |-> {CARD}:playback_{p}" in self.links()
                                  for p in ("FL", "FR")),
                      "the sink's output linked to the card")

    def stop(self):
        # WirePlumber first (its bus ends with it), then PipeWire: by pid.
        if self.wireplumber_pid is not None:
            terminate(self.wireplumber_pid)
            self.wireplumber_pid = None
        for process in (self.session, self.pipewire):
            if process is not None and process.poll() is None:
                if process is self.pipewire:
                    process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.session = self.pipewire = None

    def run(self, argv, timeout=30):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=timeout)

    def links(self):
        return self.run(["pw-link", "-l"]).stdout

    def nodes(self):
        return self.run(["pw-cli", "ls", "Node"]).stdout

    def wait_for(self, ready, what, seconds=15.0):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if self.pipewire.poll() is not None:
                self.test.fail(f"PipeWire ended while waiting for {what}:\n{self.log('pipewire.log')}")
            if ready():
                return
            time.sleep(0.1)
        self.test.fail(f"no {what} after {seconds} s\n{self.links()}\n{self.log('pipewire.log')}"
                       f"\n{self.log('wireplumber.log')}")

    def log(self, name):
        return read_text(os.path.join(self.folder, name))[-4000:]

    def play_and_record(self, noise_file, rate, out_file, after=0.3, player=()):
        """Plays the noise into the sink and records the card's monitor at
        rate, from before the noise starts to `after` seconds after it ends."""
        recorder = subprocess.Popen(
            ["pw-record", "--target", CARD, "-P", "{ stream.capture.sink = true }", "--format", "f32",
             "--rate", str(rate), "--channels", "2", out_file],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        try:
            self.wait_for(lambda: f"{CARD}:monitor_FR\n  |-> " in self.links(), "recorder on the card's monitor")
            played = self.run(["pw-play", *player, "--target", SINK, noise_file], timeout=60)
            self.test.assertEqual(played.returncode, 0, played.stderr)
            # The filter's tail and the last periods reach the card.
            time.sleep(after)
        finally:
            recorder.send_signal(signal.SIGINT)
            try:
                _, err = recorder.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                recorder.kill()
                _, err = recorder.communicate()
        # pw-record ends with status 1 when interrupted; its file is
        # complete all the same, and the analysis checks its length.
        self.test.assertTrue(os.path.exists(out_file), err)


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def terminate(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    end = time.monotonic() + 10
    while time.monotonic() < end:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class RoomsinkInPipeWire(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory(prefix="roomsink_")
        self.addCleanup(work.cleanup)
        self.dir = work.name

    def file(self, name):
        return os.path.join(self.dir, name)

    def roomsink(self, args, env):
        return subprocess.run([ROOMSINK] + args, env=env, capture_output=True, text=True, timeout=30,
                              cwd=self.dir)

    def deviations(self, x, y, gain_db, label):
        """Each channel's largest deviation from its filter over the bands,
        and the message that names it; None when the recording has too many
        gaps to tell."""
        results = []
        for c in range(2):
            try:
                freqs, measured, used = transfer_levels(x[:, c], y[:, c], FILTERS[:, c], gain_db)
            except TooFewSegments as gaps:
                print(f"{label}, channel {c}: {gaps}", file=sys.stderr)
                return None
            wanted = filter_levels(freqs, FILTERS[:, c], gain_db)
            error = measured - wanted
            worst = int(np.argmax(np.abs(error)))
            message = (f"{label}, channel {c}: largest deviation {error[worst]:+.3f} dB at {CENTRES[worst]:.0f} Hz "
                       f"({used} segments)\nmeasured {np.round(measured, 2)}\nwanted   {np.round(wanted, 2)}")
            print(message.splitlines()[0], file=sys.stderr)
            results.append((np.abs(error).max(), message))
        return results

    def test_sink_filters_each_channel(self):
        pipewire = PipeWire(self, self.dir)
        # The filter's name holds a quote and a backslash, and its path is as
        # long as PipeWire reads: 255 bytes in quotes, the escapes counted.
        folder = os.path.realpath(self.dir)
        name = 'a"b\\c.wav'
        name = name[:5] + "n" * (255 - 2 - len(folder) - 1 - len(name) - 2) + name[5:]
        token = '"' + (folder + "/" + name).replace("\\", "\\\\").replace('"', '\\"') + '"'
        self.assertEqual(len(token.encode()), 255)
        wavfile.write(self.file(name), GRAPH_RATE, FILTERS.astype(np.float32))
        # As a user runs it: only XDG_CONFIG_HOME says where the drop-in goes.
        env = dict(os.environ, XDG_CONFIG_HOME=pipewire.config)
        gain_db = -6.0
        wrote = self.roomsink(["--g", str(gain_db), name], env)
        self.assertEqual(wrote.returncode, 0, wrote.stderr)
        drop_in = os.path.join(pipewire.config, "pipewire", "pipewire.conf.d", "60-roomtools-correction.conf")
        self.assertIn(f"filename = {token} channel = 0", read_text(drop_in))
        pipewire.start()
        nodes = pipewire.nodes()
        self.assertIn(f'node.name = "{SINK}"', nodes)

        # Independent noise in each channel: a channel that took the other's
        # signal or filter would not match.
        rng = np.random.default_rng(31)
        for rate, tolerance_db in ((48000, 0.3), (44100, 0.5)):
            x = (0.1 * rng.standard_normal((int(NOISE_SECONDS * rate), 2))).astype(np.float32)
            noise = self.file(f"noise{rate}.wav")
            recording = self.file(f"recording{rate}.wav")
            wavfile.write(noise, rate, x)
            # The card's rate is the graph's: noise at another rate is held
            # against the card's sound at the card's rate, so that only the
            # resampling on the way into the sink is measured.
            reference = x.astype(float)
            if rate != GRAPH_RATE:
                common = np.gcd(rate, GRAPH_RATE)
                reference = dsp.resample_poly(reference, GRAPH_RATE // common, rate // common, axis=0)
            # A recording with too many gaps (a busy machine) is repeated.
            results = None
            for attempt in range(1, ATTEMPTS + 1):
                pipewire.play_and_record(noise, GRAPH_RATE, recording)
                got_rate, y = wavfile.read(recording)
                self.assertEqual(got_rate, GRAPH_RATE)
                self.assertEqual(y.shape[1], 2)
                results = self.deviations(reference, y.astype(float), gain_db, f"{rate} Hz noise, run {attempt}")
                if results is not None:
                    break
            self.assertIsNotNone(results, f"{rate} Hz noise: every recording had too many gaps to measure; "
                                 "the sink did not give the filtered noise")
            for worst, message in results:
                self.assertLess(worst, tolerance_db, message)

    def test_a_click_comes_out_with_the_filters_whole_tail(self):
        """A stream that ends leaves the sink idle: the filter's tail of its
        last sound must still come out, here a second of a decaying filter
        after a click at the end of a short stream."""
        pipewire = PipeWire(self, self.dir)
        rng = np.random.default_rng(41)
        taps = GRAPH_RATE
        h = rng.standard_normal((taps, 2)) * np.exp(-3.0 * np.arange(taps) / taps)[:, None]
        h *= 0.4 / np.abs(h).sum(axis=0)
        h[0] += 0.4
        wavfile.write(self.file("filter.wav"), GRAPH_RATE, h.astype(np.float32))
        env = dict(os.environ, XDG_CONFIG_HOME=pipewire.config)
        wrote = self.roomsink(["filter.wav"], env)
        self.assertEqual(wrote.returncode, 0, wrote.stderr)
        pipewire.start()
        click = np.zeros((GRAPH_RATE // 5, 2), np.float32)
        click[GRAPH_RATE // 20] = 0.8
        wavfile.write(self.file("click.wav"), GRAPH_RATE, click)
        want = 0.8 * h.astype(np.float32).astype(float)
        # pw-play asks for 100 ms, which the graph takes while it plays; at
        # 256 frames it asks for less than the graph's own quantum.
        for player in ((), ("--latency", "256")):
            with self.subTest(player=" ".join(player) or "pw-play"):
                self.click_through(pipewire, player, want)

    def click_through(self, pipewire, player, want):
        taps = len(want)
        for attempt in range(1, ATTEMPTS + 1):
            pipewire.play_and_record(self.file("click.wav"), GRAPH_RATE, self.file("click_out.wav"), after=2.0,
                                     player=player)
            _, y = wavfile.read(self.file("click_out.wav"))
            y = y.astype(float)
            start = int(np.argmax(np.abs(y[:, 0]) > 0.1))
            got = np.zeros_like(want)
            n = max(0, min(taps, len(y) - start))
            got[:n] = y[start:start + n]
            errors = [10 * np.log10(np.sum((got[:, c] - want[:, c]) ** 2) / np.sum(want[:, c] ** 2)) for c in range(2)]
            # The last quarter alone: where a cut shows.
            last = [10 * np.log10(np.sum((got[3 * taps // 4:, c] - want[3 * taps // 4:, c]) ** 2) /
                                  np.sum(want[3 * taps // 4:, c] ** 2)) for c in range(2)]
            print(f"click {' '.join(player)}, run {attempt}: from {start}, {n} of {taps} taps recorded; "
                  f"error {np.round(errors, 1)} dB, in the last quarter {np.round(last, 1)} dB", file=sys.stderr)
            if n == taps and max(errors) < -40.0 and max(last) < -30.0:
                break
        self.assertEqual(n, taps, "the recording ends inside the tail")
        self.assertLess(max(errors), -40.0, "the click through the sink is not the filter")
        self.assertLess(max(last), -30.0, "the filter's tail was lost")


def main():
    global ROOMSINK
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    ROOMSINK = os.path.abspath(sys.argv[1])
    missing = missing_tools()
    if missing:
        message = (f"roomsink_pipewire_test: {' '.join(missing)} not found; "
                   "scripts/setup.sh installs pipewire, pipewire-bin, wireplumber, libspa-0.2-modules and dbus")
        if os.environ.get("CI", "").lower() == "true":
            sys.exit(message)
        print(message + " (skipped)", file=sys.stderr)
        sys.exit(SKIP)
    unittest.main(argv=[sys.argv[0], "-v"])


if __name__ == "__main__":
    main()
