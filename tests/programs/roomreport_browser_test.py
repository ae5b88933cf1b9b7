# SPDX-License-Identifier: GPL-3.0-or-later
"""roomreport's page as a reader gets it: Chromium renders it headless to a
screenshot that shows every plot, a strict HTML5 parser reads it without an
error, its parameter tables are decaycurve --r's output cell by cell, and
its magnitude curves, the predicted corrected one included, are those numpy
computes from the files: the corrected one raised by the filter's level in
the reference band (the filter states no attenuation of its own).

Usage: roomreport_browser_test.py <roomreport> <decaycurve> <roomgen>
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testsupport"))
from ctest_skip import cannot_run  # noqa: E402  (skipped, never passed, when it cannot run)
try:
    import numpy as np
except ImportError as missing:
    cannot_run("roomreport_browser_test", f"numpy is missing ({missing}); scripts/setup.sh installs python3-numpy")
try:
    from PIL import Image
except ImportError as missing:
    cannot_run("roomreport_browser_test", f"PIL is missing ({missing}); scripts/setup.sh installs python3-pil")
try:
    import html5lib
except ImportError as missing:
    cannot_run("roomreport_browser_test",
               f"html5lib is missing ({missing}); scripts/setup.sh installs python3-html5lib")
CHROMIUM = shutil.which("chromium")
if CHROMIUM is None:
    cannot_run("roomreport_browser_test", "chromium is missing; scripts/setup.sh installs it")

SVG = "{http://www.w3.org/2000/svg}"
RATE = 48000
CHANNELS = 2
PLOTS_PER_CHANNEL = 9
PAGE_PLOTS = 3  # every channel measured, every channel corrected, the filters
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


# ---------------------------------------------------------------- files

def write_wave(path, channels, rate):
    data = np.stack(channels, 1).astype("<f4").tobytes()
    nch = len(channels)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt ")
        f.write(struct.pack("<IHHIIHH", 16, 3, nch, rate, rate * 4 * nch, 4 * nch, 32))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def read_wave(path):
    b = open(path, "rb").read()
    at = 12
    fmt = None
    while at + 8 <= len(b):
        tag, size = b[at:at + 4], struct.unpack_from("<I", b, at + 4)[0]
        if tag == b"fmt ":
            fmt = struct.unpack_from("<HHI", b, at + 8)
        elif tag == b"data":
            code, nch, rate = fmt
            assert code == 3, "not 32-bit float"
            x = np.frombuffer(b[at + 8:at + 8 + size], "<f4").astype(float).reshape(-1, nch)
            return [x[:, c].copy() for c in range(nch)], rate
        at += 8 + size + (size & 1)
    raise ValueError(f"{path}: no data chunk")


def read_png(path):
    """Rows x columns x RGB of a screenshot."""
    with Image.open(path) as image:
        return np.asarray(image.convert("RGB")).astype(np.int32)


# ---------------------------------------------------------------- the reference

def band_levels_db(signal, rate, centres, fraction):
    """Mean power of the spectrum of signal over 1/fraction octave around
    each centre, in dB, from a transform far finer than the program's."""
    n = 1 << 20
    power = np.abs(np.fft.rfft(signal, n)) ** 2
    freq = np.arange(len(power)) * rate / n
    half = 2.0 ** (0.5 / fraction)
    return np.array([10 * np.log10(power[(freq >= f / half) & (freq <= f * half)].mean()) for f in centres])


# ---------------------------------------------------------------- reading the page

def number(text):
    text = text.replace("\u2212", "-")
    return float(text[:-1]) * 1000 if text.endswith("k") else float(text)


def axis_mapping(svg):
    """Pixel to value, from the tick labels as a reader reads them."""
    xs = [(float(t.get("x")), number(t.text)) for g in svg.iter(SVG + "g") if g.get("class") == "xtick"
          for t in g.iter(SVG + "text")]
    ys = [(float(t.get("y")), number(t.text)) for g in svg.iter(SVG + "g") if g.get("class") == "ytick"
          for t in g.iter(SVG + "text")]
    bx = np.polyfit([p for p, _ in xs], [np.log10(v) for _, v in xs], 1)
    by = np.polyfit([p for p, _ in ys], [v for _, v in ys], 1)
    frame = next(r for r in svg.iter(SVG + "rect") if r.get("class") == "frame")
    top, bottom = float(frame.get("y")), float(frame.get("y")) + float(frame.get("height"))
    return (lambda px: 10 ** np.polyval(bx, px)), (lambda py: np.polyval(by, py)), (top, bottom)


def curve_points(svg, name):
    points = []
    for line in svg.iter(SVG + "polyline"):
        title = line.find(SVG + "title")
        if title is not None and title.text == name:
            points += [tuple(map(float, p.split(","))) for p in line.get("points").split()]
    return points


def compare_curve(svg, name, expected_of, tolerance_db, what):
    """The curve's points against numpy. A point is drawn at a tenth of a
    unit; where the curve is steep, that much along the frequency axis moves
    the level, so each point may lie anywhere between the values at its
    place plus and minus half a tenth, give or take tolerance_db."""
    to_hz, to_db, (top, bottom) = axis_mapping(svg)
    drawn = [(x, y) for x, y in curve_points(svg, name) if top < y < bottom]
    if not check(len(drawn) > 100, f"{what}: curve '{name}' has {len(drawn)} points inside the frame"):
        return None
    x = np.array([p for p, _ in drawn])
    freqs = to_hz(x)
    shown = to_db(np.array([q for _, q in drawn]))
    keep = (freqs >= 25) & (freqs <= 19000)
    x, freqs, shown = x[keep], freqs[keep], shown[keep]
    around = np.stack([expected_of(to_hz(x + d)) for d in (-0.05, 0.0, 0.05)])
    error = np.maximum(around.min(axis=0) - shown, shown - around.max(axis=0))
    check(error.max() <= tolerance_db,
          f"{what}: '{name}' differs from numpy by up to {error.max():.3f} dB (at {freqs[error.argmax()]:.1f} Hz)")
    return freqs, shown


def text_of(element):
    return "".join(element.itertext())


def main(roomreport, decaycurve, roomgen):
    work = tempfile.mkdtemp()
    try:
        run(roomreport, decaycurve, roomgen, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("\n".join("FAIL: " + f for f in failures), file=sys.stderr)
        sys.exit(1)
    print("roomreport_browser_test: all checks passed")


def run(roomreport, decaycurve, roomgen, work):
    impulse_path = os.path.join(work, "impulse.wav")
    filter_path = os.path.join(work, "filter.wav")
    report = os.path.join(work, "report.html")
    subprocess.run([roomgen, impulse_path, str(RATE), "24000", "0.35", "7", "96:0.5", "372:-0.4"], check=True)
    impulse, rate = read_wave(impulse_path)
    # A correction filter with a clear shape: a lift around 3 kHz and a cut
    # of the lowest octaves, as two channels.
    t = np.arange(2048)
    lift = np.sinc((t - 1024) * 2 * 800 / RATE) * np.cos(2 * np.pi * 3000 * (t - 1024) / RATE) * np.hanning(2048)
    cut = -np.sinc((t - 1024) * 2 * 100 / RATE) * 2 * 100 / RATE * np.hanning(2048)
    cut[1024] += 1.0
    filters = [0.3 * (cut + 0.8 * lift), 0.3 * cut]
    write_wave(filter_path, filters, RATE)
    filters = read_wave(filter_path)[0]  # as stored

    r = subprocess.run([roomreport, impulse_path, report, filter_path], capture_output=True, text=True)
    if not check(r.returncode == 0, f"roomreport failed ({r.returncode}): {r.stderr}"):
        return
    page = open(report, "rb").read().decode("utf-8")

    # Valid HTML5, self-contained.
    try:
        tree = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(page)
    except Exception as error:  # html5lib's ParseError names the first fault
        check(False, f"the page is not valid HTML5: {error}")
        return
    check("<script" not in page.lower(), "the page holds a script")
    for element in tree.iter():
        for attribute in ("src", "href"):
            value = element.get(attribute)
            if value is not None:
                check(value.startswith("#"), f"{element.tag} {attribute}={value!r} reaches outside the page")
    svgs = list(tree.iter(SVG + "svg"))
    plots = CHANNELS * PLOTS_PER_CHANNEL + PAGE_PLOTS
    check(len(svgs) == plots, f"{len(svgs)} svg elements, not {plots}")
    headings = [text_of(e) for e in tree.iter() if e.tag in ("h2", "figcaption")]
    for heading in ("Measurement", "Magnitude", "Correction filter", "Phase and group delay", "Step response",
                    "Spectral decay", "Channel L", "Channel R"):
        check(heading in headings, f"no heading or caption \"{heading}\"")
    check("Distortion" not in headings, "a distortion section without --e")
    for svg in svgs:
        check(svg.get("viewBox") is not None, f"svg {svg.get('id')} has no viewBox")
        legend = [g for g in svg.iter(SVG + "g") if g.get("class") == "legend"]
        check(legend and len(list(legend[0].iter(SVG + "text"))) > 0, f"svg {svg.get('id')} has no legend")
        labels = [t for t in svg.iter(SVG + "text") if t.get("class") == "axis-label"]
        check(len(labels) == 2 and all("(" in text_of(t) for t in labels),
              f"svg {svg.get('id')} lacks axis labels with units")

    # The parameter tables are decaycurve --r's output, cell by cell.
    printed = subprocess.run([decaycurve, "--r", impulse_path], capture_output=True, text=True, check=True).stdout
    expected, channel = [], None
    for line in printed.splitlines():
        if line.startswith("# channel"):
            channel = []
            expected.append(channel)
        elif not line.startswith("#"):
            channel.append(line.split())
    tables = [t for t in tree.iter("table") if t.get("class") == "parameters"]
    check(len(tables) == CHANNELS, f"{len(tables)} parameter tables")
    for c, table in enumerate(tables):
        rows = [[text_of(td) for td in tr.iter("td")] for tr in table.find("tbody").iter("tr")]
        check(rows == expected[c], f"channel {c}: the table {rows} is not decaycurve's {expected[c]}")
        check(any(cell != "-" for row in rows for cell in row[1:]), f"channel {c}: no parameter was measured")

    # The magnitudes against numpy: the response, and the response
    # convolved with its filter.
    for c in range(CHANNELS):
        svg = next(s for s in svgs if s.get("id") == f"c{c}-magnitude")
        measured = compare_curve(svg, "1/3 octave", lambda f: band_levels_db(impulse[c], rate, f, 3), 0.1,
                                 f"channel {c}")
        # 1/24 octave is a few Hz at the lowest frequencies, where the
        # program's coarser transform shows in the depth of a notch.
        compare_curve(svg, "1/24 octave", lambda f: band_levels_db(impulse[c], rate, f, 24), 0.3, f"channel {c}")
        corrected = np.convolve(impulse[c], filters[c])
        # Raised by the filter's median 1/3-octave level from 200 Hz to 2 kHz,
        # negated, and the page says by how much.
        centres = 1000 * 10 ** (np.arange(-7, 4) / 10)
        raise_db = -np.median(band_levels_db(filters[c], rate, centres, 3))
        section = next(e for e in tree.iter("section") if e.get("id") == f"channel-{c}")
        row = next((text_of(tr) for tr in section.iter("tr") if "Corrected curves" in text_of(tr)), "")
        stated = row.replace("\u2212", "-").split("raised by ")[-1].split(" dB")[0]
        check(abs(float(stated) - raise_db) < 0.01 if stated else False,
              f"channel {c}: the page raises by {stated!r} dB, numpy {raise_db:.2f}")
        predicted = compare_curve(svg, "corrected (predicted), 1/3 octave",
                                  lambda f: band_levels_db(corrected, rate, f, 3) + raise_db, 0.1, f"channel {c}")
        if measured is not None and predicted is not None:
            change = np.abs(np.interp(measured[0], predicted[0], predicted[1]) - raise_db - measured[1])
            check(change.max() > 3.0, f"channel {c}: the filter changed the response by {change.max():.2f} dB only")

    # The page in a real browser: all plots in its DOM, and a screenshot
    # that shows them.
    profile = os.path.join(work, "profile")
    flags = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run", "--hide-scrollbars",
             f"--user-data-dir={profile}"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
    url = "file://" + report
    dom = subprocess.run(flags + ["--dump-dom", url], capture_output=True, text=True, timeout=120)
    check(dom.returncode == 0, f"chromium --dump-dom failed: {dom.stderr[-2000:]}")
    check(dom.stdout.count("<svg") == plots,
          f"Chromium's DOM holds {dom.stdout.count('<svg')} svg elements")
    shot = os.path.join(work, "shot.png")
    r = subprocess.run(flags + [f"--screenshot={shot}", "--window-size=1280,8000", url], capture_output=True,
                       text=True, timeout=120)
    if not check(r.returncode == 0 and os.path.exists(shot), f"chromium --screenshot failed: {r.stderr[-2000:]}"):
        return
    pixels = read_png(shot)
    inked = (pixels < 235).any(axis=2)
    print(f"screenshot: {len(pixels)} rows; inked rows end at {np.nonzero(inked.any(axis=1))[0].max()}")
    check(inked.mean() > 0.02, f"the screenshot is blank ({inked.mean():.4f} of it inked)")
    # Each curve colour shows, and the second channel's plots show as well
    # as the first's.
    for name, colour in (("blue", (0x00, 0x72, 0xB2)), ("vermillion", (0xD5, 0x5E, 0x00)),
                         ("green", (0x00, 0x9E, 0x73))):
        near = (np.abs(pixels - np.array(colour)).sum(axis=2) < 60)
        check(near.sum() > 200, f"the screenshot shows {near.sum()} {name} pixels")
        rows = np.nonzero(near.any(axis=1))[0]
        # The second channel's section starts about 4700 pixels down.
        check(len(rows) > 0 and rows.max() > 5500,
              f"the {name} curves do not reach down the page (channel 1 not drawn?)")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
