# SPDX-License-Identifier: GPL-3.0-or-later
"""A plain numpy reading of ISO 3382-1 with Lundeby's truncation, for
decaycurve's reference test: the room-acoustic parameters of a response,
by octave band and broadband, written from the papers and from pyrato's
definitions, not from decaycurve's code.
"""
import numpy as np
from scipy import signal

CENTRES = [1000.0 * 2.0 ** k for k in range(-4, 4)]
NAMES = ["63", "125", "250", "500", "1000", "2000", "4000", "8000"]
KEYS = ["edt", "t20", "t30", "c50", "c80", "d50"]


# ISO 3382-1 (onset, Schroeder integral, fit ranges, C50/C80/D50) and
# Lundeby, Vigran, Bietz and Vorlaender, Acustica 81 (1995) (truncation and
# the energy beyond it), with the mean noise energy subtracted before the
# integration (Chu, JASA 63 (1978)); the peak-to-noise ratio, the time
# origin and the energy ratios as pyrato (pyfar) defines them. Octave bands:
# Butterworth band-passes of 10th order. The decay times come from the band
# run backwards in time (the filter's ringing then does not lengthen short
# decays), EDT's line from the direct sound's arrival on; the time origin and
# the clarity from the bands run forwards (a causal filter does not answer
# before the sound).

def band(x, rate, centre, backwards):
    sos = signal.butter(5, [centre / np.sqrt(2), centre * np.sqrt(2)], btype="bandpass", fs=rate, output="sos")
    return signal.sosfilt(sos, x[::-1])[::-1] if backwards else signal.sosfilt(sos, x)


def db(v):
    return 10 * np.log10(np.maximum(v, 1e-300))


def smoothed(e, width):
    count = len(e) // width
    return e[:count * width].reshape(count, width).mean(1)


def lundeby(e, rate):
    """Truncation point, mean noise energy, decay line (intercept dB, slope dB/s)."""
    n = len(e)
    noise = e[-max(1, n // 10):].mean()
    width = max(1, int(0.02 * rate))
    lv = db(smoothed(e, width))
    t = (np.arange(len(lv)) + 0.5) * width / rate
    top = int(np.argmax(lv))
    stop = top + 1
    while stop < len(lv) and lv[stop] > db(noise) + 10:
        stop += 1
    if stop - top < 2:
        return n, noise, 0.0, 0.0
    b, a = np.polyfit(t[top:stop], lv[top:stop], 1)
    if b >= 0:
        return n, noise, 0.0, 0.0
    cross = (db(noise) - a) / b
    for _ in range(10):
        per10 = -10.0 / b
        width = max(1, int(per10 / 5 * rate))
        lv = db(smoothed(e, width))
        if len(lv) < 2:  # a line so flat that its intervals outgrow the response
            break
        t = (np.arange(len(lv)) + 0.5) * width / rate
        start = int(min(max((cross + per10) * rate, 0), n - max(1, n // 10)))
        noise = e[start:].mean()
        # 5 to 25 dB above the noise, noise removed, up to the crossing
        sel = (lv <= db(noise) + 25) & (lv >= db(noise) + 5) & (t < cross + per10)
        sel[:int(np.argmax(lv <= db(noise) + 25))] = False
        if sel.sum() < 2:
            break
        b2, a2 = np.polyfit(t[sel], db(10 ** (lv[sel] / 10) - noise), 1)
        if b2 >= 0:
            break
        b, a = b2, a2
        new = (db(noise) - a) / b
        done = abs(new - cross) < width / rate
        cross = new
        if done:
            break
    return int(np.clip(cross * rate, 1, n)), noise, a, b


def parameters(x, rate, start=None, arrival=None, delay=0):
    """ISO 3382-1's parameters of x from `start` (its own 20 dB onset when
    None); EDT's line through the curve from `arrival` on (the direct sound's
    arrival, ISO's time origin; the start when None); the clarity windows
    `delay` samples longer."""
    e = np.asarray(x, float) ** 2
    out = dict.fromkeys(KEYS)
    if e.max() <= 0:
        return out
    # The peak-to-noise ratio as pyrato takes it: the loudest sample against
    # the mean energy of the response's last tenth.
    pnr = db(e.max() / e[-max(1, len(e) // 10):].mean())
    onset = int(np.argmax(e >= e.max() / 100)) if start is None else start
    fit_from = 0 if arrival is None else max(0, arrival - onset)
    e = e[onset:]
    cut, noise, a, b = lundeby(e, rate)
    if b >= 0:
        return out
    q = 10 ** (b / 10 / rate)
    beyond = 10 ** ((a + b * cut / rate) / 10) / (1 - q)
    sch = np.cumsum((e[:cut] - noise)[::-1])[::-1] + beyond
    curve = db(sch / sch[0])
    t = np.arange(cut) / rate

    def time(top, bottom, need, margin):
        below = np.nonzero(curve <= -bottom)[0]
        if pnr < need or not len(below) or below[0] > cut - int(margin / -b * rate):
            return None
        i0 = int(np.argmax(curve <= -top)) if top else min(fit_from, max(0, below[0] - 3))
        i1 = below[0]
        slope = np.polyfit(t[i0:i1 + 1], curve[i0:i1 + 1], 1)[0]
        return -60 / slope if slope < 0 else None

    # EDT's range ends where the decay line is 10 dB above the noise; T20
    # and T30 need ISO's 35 and 45 dB of peak-to-noise, and their range must
    # end 5 dB above the noise (closer, the compensated curve is the noise's
    # fluctuation).
    out.update(edt=time(0, 10, 20, 10), t20=time(5, 25, 35, 5), t30=time(5, 35, 45, 5))
    for ms in (50, 80):
        k = int(round(ms / 1000 * rate)) + delay
        late = sch[k] if k < cut else beyond * q ** (k - cut)
        out["c%d" % ms] = 10 * np.log10((sch[0] - late) / late) if sch[0] > late > 0 else None
    out["d50"] = None if out["c50"] is None else 100 / (1 + 10 ** (-out["c50"] / 10))
    return out


def start_of(e):
    """pyrato's start of a response: the last sample before the first one
    within 20 dB of the loudest."""
    return max(0, int(np.argmax(e >= e.max() / 100)) - 1)


def group_delay(rate, centre):
    """The band filter's group delay at mid-band, in samples."""
    h = band(np.eye(1, int(0.5 * rate))[0], rate, centre, False)
    z = np.exp(-2j * np.pi * centre / rate * np.arange(len(h)))
    return int(round(float((np.sum(np.arange(len(h)) * h * z) / np.sum(h * z)).real)))


def reference(x, rate):
    """Times from each band run backwards, EDT's line from the direct
    sound's arrival on. Clarity as pyrato computes it for bands analysed
    together: the bands run forwards, from one time origin, the earliest
    start among them (the direct sound's arrival), the early energy the
    first 50 or 80 ms from there; the windows of each band end later by
    its filter's group delay, which a causal filter adds to every sound
    (without it C50 at 250 Hz comes out 1.3 to 2.3 dB under the truth of a
    synthetic room)."""
    rows = {}
    usable = [(c, name) for c, name in zip(CENTRES, NAMES) if c * np.sqrt(2) <= 0.45 * rate]
    forwards = {name: band(x, rate, c, False) for c, name in usable}
    origin = min(start_of(y ** 2) for y in forwards.values())
    arrival = origin + 1
    for c, name in usable:
        times = parameters(band(x, rate, c, True), rate, arrival=arrival)
        clarity = parameters(forwards[name], rate, start=origin, delay=group_delay(rate, c))
        rows[name] = dict(times, c50=clarity["c50"], c80=clarity["c80"], d50=clarity["d50"])
    rows["all"] = parameters(x, rate)
    return rows
