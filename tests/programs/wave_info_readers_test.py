# SPDX-License-Identifier: GPL-3.0-or-later
"""Every reader of the suite's WAVE files takes a file that another program
tagged with LIST/INFO chunks (a title and a comment, before the data and
after it) as it takes the plain file: eqcalc, firrun (kernel and input),
decaycurve, roomreport, roomsink and the roomfir plugin give the same
results from both. The correction filter carries eqcalc's own details
chunk as well, which each of them passes over too.

Usage: wave_info_readers_test.py <build dir>
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

BUILD = ""
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def program(name):
    return os.path.join(BUILD, name, name)


def run(argv, **kw):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=300, **kw)
    check(r.returncode == 0, f"{' '.join(argv)} failed ({r.returncode}): {r.stderr}")
    return r


def info_list(comment):
    """A LIST/INFO chunk as a recorder writes one."""
    body = b"INFO"
    for tag, text in ((b"INAM", "Living room, take 3"), (b"ISFT", "Recorder 2.1"), (b"ICMT", comment)):
        data = text.encode() + b"\0"
        body += tag + struct.pack("<I", len(data)) + data + (b"\0" if len(data) % 2 else b"")
    return b"LIST" + struct.pack("<I", len(body)) + body


def tagged(path, out):
    """The file with a LIST chunk before its data and another at its end."""
    b = open(path, "rb").read()
    at = b.find(b"data")
    new = b[:at] + info_list("Recorded in the living room") + b[at:] + info_list("program=irmeter")
    new = new[:4] + struct.pack("<I", len(new) - 8) + new[8:]
    open(out, "wb").write(new)


def samples(path):
    """The data chunk's bytes: what a reader takes."""
    b = open(path, "rb").read()
    at = b.find(b"data")
    size = struct.unpack_from("<I", b, at + 4)[0]
    return b[at + 8:at + 8 + size]


def main(work):
    roomgen = os.path.join(BUILD, "simcard", "roomgen")
    run([roomgen, "impulse.wav", "48000", "24000", "0.35", "7", "96:0.12", "372:-0.1"], cwd=work)
    run([program("eqcalc"), "--c", "impulse.wav", "filter.wav"], cwd=work)
    check(b"roomtools details 1" in open(os.path.join(work, "filter.wav"), "rb").read(),
          "eqcalc --c wrote no details")
    for name in ("impulse", "filter"):
        tagged(os.path.join(work, f"{name}.wav"), os.path.join(work, f"{name}_tagged.wav"))

    def same_output(what, plain_argv, tagged_argv, outputs):
        a = run(plain_argv, cwd=work)
        kept = {o: samples(os.path.join(work, o)) for o in outputs}
        b = run(tagged_argv, cwd=work)
        check(a.stdout == b.stdout, f"{what}: the printed results differ")
        for o in outputs:
            check(samples(os.path.join(work, o)) == kept[o], f"{what}: {o} differs")

    same_output("eqcalc", [program("eqcalc"), "impulse.wav", "eq.wav"],
                [program("eqcalc"), "impulse_tagged.wav", "eq.wav"], ["eq.wav"])
    same_output("eqcalc --c", [program("eqcalc"), "--c", "impulse.wav", "c.wav"],
                [program("eqcalc"), "--c", "impulse_tagged.wav", "c.wav"], ["c.wav"])
    same_output("firrun", [program("firrun"), "--c", "filter.wav", "impulse.wav", "out.wav"],
                [program("firrun"), "--c", "filter_tagged.wav", "impulse_tagged.wav", "out.wav"], ["out.wav"])
    same_output("decaycurve --r", [program("decaycurve"), "--r", "impulse.wav"],
                [program("decaycurve"), "--r", "impulse_tagged.wav"], [])
    same_output("decaycurve", [program("decaycurve"), "impulse.wav"], [program("decaycurve"), "impulse_tagged.wav"],
                [])

    run([program("roomreport"), "impulse.wav", "plain.html", "filter.wav"], cwd=work)
    run([program("roomreport"), "impulse_tagged.wav", "tagged.html", "filter_tagged.wav"], cwd=work)
    plain = open(os.path.join(work, "plain.html"), encoding="utf-8").read()
    page = open(os.path.join(work, "tagged.html"), encoding="utf-8").read()
    check("The impulse file carries no details of its measurement." in page, "roomreport: details from a comment")
    check("eqcalc --c (room correction)" in page, "roomreport: the filter's own details are lost")
    page = page.replace("impulse_tagged.wav", "impulse.wav").replace("filter_tagged.wav", "filter.wav")
    check(page == plain, "roomreport: the pages differ")

    config = {}
    for name in ("filter", "filter_tagged"):
        r = run([program("roomsink"), f"{name}.wav", f"{name}.conf"], cwd=work, env=dict(os.environ, HOME=work))
        config[name] = open(os.path.join(work, f"{name}.conf")).read().replace("filter_tagged.wav", "filter.wav")
    check(config["filter"] == config["filter_tagged"], "roomsink: the drop-ins differ")

    # roomfir, in front of ALSA's file PCM: the same frames out.
    plugin = os.path.join(BUILD, "alsa", "roomfir", "libasound_module_pcm_roomfir.so")
    probe = os.path.join(BUILD, "tests", "alsa", "roomfir_probe")
    click = bytearray(4 * 4800)
    click[0:4] = struct.pack("<hh", 16000, -16000)
    open(os.path.join(work, "click.raw"), "wb").write(bytes(click))
    played = {}
    for name in ("filter", "filter_tagged"):
        out = os.path.join(work, f"{name}.raw")
        conf = os.path.join(work, f"{name}_roomfir.conf")
        with open(conf, "w") as f:
            f.write(f'pcm_type.roomfir {{\n\tlib "{plugin}"\n}}\npcm.room {{\n\ttype roomfir\n'
                    f'\tslave.pcm {{ type file slave.pcm null file "{out}" format raw }}\n'
                    f'\tfilter "{os.path.join(work, name)}.wav"\n}}\n')
        run([probe, "room", "48000", "2", "S16_LE", "play", os.path.join(work, "click.raw")],
            env=dict(os.environ, ALSA_CONFIG_PATH=f"/usr/share/alsa/alsa.conf:{conf}"))
        played[name] = open(out, "rb").read() if os.path.exists(out) else b""
    check(len(played["filter"]) > 0 and played["filter"] == played["filter_tagged"], "roomfir: the outputs differ")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    BUILD = sys.argv[1]
    folder = tempfile.mkdtemp()
    try:
        main(folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if failures:
        print("\n".join("FAIL: " + f for f in failures), file=sys.stderr)
        sys.exit(1)
    print("wave_info_readers_test: all checks passed")
