# SPDX-License-Identifier: GPL-3.0-or-later
"""roomreport on a real measurement, as the demo makes it: irmeter through
the simulated card with a USB microphone on a clock of its own (card 1,
37.5 ppm off) and a calibration file, eqcalc --ca's aligned correction, and
irmeter --e's distortion table of a loudspeaker that distorts.

The page is parsed strictly and rendered by Chromium; its "Measurement"
table shows the drift, the calibration and each channel's delay, input peak
and impulse-to-noise ratio as irmeter reported them, and the correction's
delays and gains as eqcalc reported them; the corrected curve lies on the
measured one in the reference band, and its 1/3-octave levels are numpy's
convolution of the files on the measured reference level, which the stated
attenuation comes within half a dB of.

Usage: roomreport_measurement_test.py <roomreport> <irmeter> <eqcalc> <roomgen> <simcard.conf>
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testsupport"))
from ctest_skip import cannot_run  # noqa: E402
import roomreport_browser_test as page_checks  # noqa: E402  (numpy, html5lib, Chromium or a skip)
from roomreport_browser_test import SVG, band_levels_db, check, compare_curve, read_wave, text_of  # noqa: E402

np = page_checks.np
html5lib = page_checks.html5lib
RATE = 48000
PPM = 37.5
CALIBRATION = '"Sens Factor =-.7dB, SERNO: 7023456"\n20 -2.0\n100 0.0\n1000 0.5\n10000 1.5\n20000 -3.0\n'
REPORT_LINE = re.compile(r"channel (\d): delay (\d+) samples \(([\d.]+) ms\), input peak (-?[\d.]+) dBFS, "
                         r"impulse-to-noise ratio (>? ?[\d.]+) dB")
ALIGN_LINE = re.compile(r"channel (\d): delayed by (\d+) samples \(([\d.]+) ms\), gain (-?[\d.]+) dB")


def measure(argv, env, work, stdout=None):
    """irmeter, measured again (up to three times) when a busy machine made
    the card drop samples."""
    for _ in range(3):
        r = subprocess.run(argv, cwd=work, env=env, capture_output=True, text=True, timeout=180)
        if r.returncode != 0:
            sys.exit(f"{' '.join(argv)} failed ({r.returncode}):\n{r.stderr}")
        if "dropouts during the measurement" not in r.stderr:
            return r
        print("dropouts, measuring again:\n" + r.stderr)
    cannot_run("roomreport_measurement_test", "the machine was too busy for the card in every attempt",
               machine_lacks_a_tool=False)


def cell_rows(tree, table_class):
    table = next(t for t in tree.iter("table") if table_class in (t.get("class") or "").split())
    return [[text_of(c).strip() for c in tr if c.tag in ("th", "td")] for tr in table.iter("tr")]


def number(text):
    return float(text.replace("\u2212", "-").replace(">", "").split()[0])


def run(roomreport, irmeter, eqcalc, roomgen, conf, work):
    subprocess.run([roomgen, "room.wav", str(RATE), "24000", "0.35", "7", "96:0.12", "372:-0.1"], cwd=work,
                   check=True)
    with open(os.path.join(work, "mic90.txt"), "w") as f:
        f.write(CALIBRATION)
    with open(os.path.join(work, "card.conf"), "w") as f:
        f.write(f'simcard.room "{work}/room.wav"\nsimcard.latency 256\nsimcard.noise 0.0005\n'
                f"simcard.mic_ppm {PPM}\n")
    env = dict(os.environ, ALSA_CONFIG_PATH=f"/usr/share/alsa/alsa.conf:{conf}:{work}/card.conf",
               AUDIO_PLAYBACK_DEVICE="hw:0", AUDIO_CAPTURE_DEVICE="hw:1")
    measured = measure([irmeter, "--m", "--c", "mic90.txt", str(RATE), "1", "3", "response.wav", "impulse.wav",
                        "inverse.wav"], env, work)
    reported = {int(m.group(1)): m.groups()[1:] for m in REPORT_LINE.finditer(measured.stderr)}
    check(sorted(reported) == [0, 1], f"irmeter reported {reported}:\n{measured.stderr}")
    aligned = subprocess.run([eqcalc, "--ca", "--m", "impulse.wav", "aligned.wav"], cwd=work, capture_output=True,
                             text=True, check=True)
    alignment = {int(m.group(1)): m.groups()[1:] for m in ALIGN_LINE.finditer(aligned.stderr)}
    check(sorted(alignment) == [0, 1], f"eqcalc reported {aligned.stderr}")

    # The distortion of a loudspeaker that distorts, on one clock.
    with open(os.path.join(work, "distortion.conf"), "w") as f:
        f.write(f'simcard.room "{work}/room.wav"\nsimcard.latency 256\nsimcard.noise 0.0001\n'
                "simcard.distortion_a2 0.1\nsimcard.distortion_a3 0.2\n")
    env_e = dict(os.environ, ALSA_CONFIG_PATH=f"/usr/share/alsa/alsa.conf:{conf}:{work}/distortion.conf")
    distortion = measure([irmeter, "--e", str(RATE), "1", "2", "response_e.wav", "impulse_e.wav", "inverse_e.wav"],
                         env_e, work)
    with open(os.path.join(work, "distortion.txt"), "w") as f:
        f.write(distortion.stdout)

    r = subprocess.run([roomreport, "--e", "distortion.txt", "impulse.wav", "report.html", "aligned.wav"], cwd=work,
                       capture_output=True, text=True)
    if not check(r.returncode == 0, f"roomreport failed ({r.returncode}): {r.stderr}"):
        return
    page = open(os.path.join(work, "report.html"), "rb").read().decode("utf-8")
    try:
        tree = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(page)
    except Exception as error:
        check(False, f"the page is not valid HTML5: {error}")
        return
    check("<script" not in page.lower(), "the page holds a script")
    for element in tree.iter():
        for attribute in ("src", "href"):
            value = element.get(attribute)
            check(value is None or value.startswith("#"), f"{element.tag} {attribute}={value!r} reaches outside")
    headings = [text_of(e) for e in tree.iter() if e.tag in ("h2", "figcaption")]
    for heading in ("Measurement", "Magnitude", "Correction filter", "Phase and group delay", "Step response",
                    "Spectral decay", "Distortion"):
        check(heading in headings, f"no heading or caption \"{heading}\"")

    # The measurement's details as irmeter and eqcalc reported them.
    summary = {row[0]: row[1] for row in cell_rows(tree, "measurement") if len(row) == 2}
    drift = summary.get("Capture clock", "")
    check(drift.endswith("ppm against playback") and abs(number(drift) - PPM) < 0.1,
          f"the drift shown is {drift!r}, the microphone's clock is {PPM} ppm off")
    check(summary.get("Microphone calibration", "").startswith("mic90.txt: 5 points, 20.0 Hz to 20000.0 Hz"),
          f"the calibration shown is {summary.get('Microphone calibration')!r}")
    check(summary.get("Capture device", "").startswith("hw:1"), f"capture device {summary.get('Capture device')!r}")
    check("eqcalc --ca" in summary.get("Correction", ""), f"correction {summary.get('Correction')!r}")
    rows = cell_rows(tree, "details")
    check(rows[0] == ["Channel", "Delay", "Input peak", "Impulse-to-noise ratio", "Filter attenuation",
                      "Filter delay", "Filter gain"], f"the channel table's columns are {rows[0]}")
    for c, name in enumerate(("L", "R")):
        row = next((r for r in rows if r[0] == name), None)
        if not check(row is not None, f"no row for channel {name}"):
            continue
        samples, ms, peak, inr = reported.get(c, ("", "", "", ""))
        check(row[1] == f"{ms} ms ({samples} samples)", f"{name}: delay {row[1]!r}, irmeter {ms} ms")
        check(number(row[2]) == float(peak), f"{name}: input peak {row[2]!r}, irmeter {peak}")
        check(row[3].replace("\u2212", "-") == f"{inr} dB", f"{name}: impulse-to-noise {row[3]!r}, irmeter {inr}")
        f_samples, f_ms, gain = alignment.get(c, ("", "", "0"))
        check(row[5] == f"{f_ms} ms ({f_samples} samples)", f"{name}: filter delay {row[5]!r}, eqcalc {f_ms} ms")
        check(number(row[6]) == float(gain), f"{name}: filter gain {row[6]!r}, eqcalc {gain}")
        check(number(row[4]) == -float(gain), f"{name}: filter attenuation {row[4]!r}, eqcalc gain {gain}")

    # The corrected curve on the measured one's level, against numpy.
    impulse, rate = read_wave(os.path.join(work, "impulse.wav"))
    filters, _ = read_wave(os.path.join(work, "aligned.wav"))
    svgs = {s.get("id"): s for s in tree.iter(SVG + "svg")}
    centres = 1000 * 10 ** (np.arange(-7, 4) / 10)  # 200 Hz .. 2 kHz
    for c in range(2):
        stated_db = -float(alignment.get(c, ("", "", "0"))[2])
        corrected = np.convolve(impulse[c], filters[c])
        # The page lines the corrected curve up with the measured one: the
        # medians of their 1/3-octave levels from 200 Hz to 2 kHz made equal.
        raise_db = (np.median(band_levels_db(impulse[c], rate, centres, 3))
                    - np.median(band_levels_db(corrected, rate, centres, 3)))
        measured = compare_curve(svgs[f"c{c}-magnitude"], "1/3 octave", lambda f: band_levels_db(impulse[c], rate, f, 3),
                                 0.1, f"channel {c}")
        predicted = compare_curve(svgs[f"c{c}-magnitude"], "corrected (predicted), 1/3 octave",
                                  lambda f: band_levels_db(corrected, rate, f, 3) + raise_db, 0.1, f"channel {c}")
        if measured is not None and predicted is not None:
            band = (measured[0] >= 200) & (measured[0] <= 2000)
            shown = np.interp(measured[0][band], predicted[0], predicted[1])
            offset = np.median(shown) - np.median(measured[1][band])
            check(abs(offset) < 0.5, f"channel {c}: the corrected curve lies {offset:+.2f} dB off the measured one "
                  "in the reference band")
        # The attenuation eqcalc states comes within half a dB of that.
        level_offset = stated_db - raise_db
        check(abs(level_offset) < 0.5, f"channel {c}: the stated attenuation lies {level_offset:+.2f} dB off "
              "the reference band's level")

    # The distortion plot holds both channels' H2 and H3.
    distortion_svg = svgs.get("distortion")
    if check(distortion_svg is not None, "no distortion plot"):
        drawn = {t.text for line in distortion_svg.iter(SVG + "polyline") for t in line.iter(SVG + "title")}
        check({"L H2", "L H3", "R H2", "R H3"} <= drawn, f"the distortion plot draws {sorted(drawn)}")

    # Chromium renders it, every plot in its DOM.
    profile = os.path.join(work, "profile")
    flags = [page_checks.CHROMIUM, "--headless", "--disable-gpu", "--no-first-run", f"--user-data-dir={profile}"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    dom = subprocess.run(flags + ["--dump-dom", "file://" + os.path.join(work, "report.html")], capture_output=True,
                         text=True, timeout=120)
    check(dom.returncode == 0 and dom.stdout.count("<svg") == len(svgs),
          f"Chromium's DOM holds {dom.stdout.count('<svg')} svg elements, the page {len(svgs)}")


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    work = tempfile.mkdtemp()
    try:
        run(*sys.argv[1:], work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if page_checks.failures:
        print("\n".join("FAIL: " + f for f in page_checks.failures), file=sys.stderr)
        sys.exit(1)
    print("roomreport_measurement_test: all checks passed")


if __name__ == "__main__":
    main()
