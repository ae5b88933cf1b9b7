#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The library's folders include each other one way only.

Each folder of lib/ has a rank; a file may include headers of its own
folder and of folders of lower rank, never of its own rank or above. Folders
of equal rank (the offline FIR engines, the device streaming and the live
engine) are independent of each other. A header named without a folder,
or a folder the table does not know, fails too: the table must grow with the
library.

    python3 layering_test.py <lib folder>
"""
import pathlib
import re
import sys

RANK = {
    "base": 0,
    "audio": 1,
    "spectral": 2,
    "fir": 3,
    "device": 3,
    "live": 3,
    "acoustics": 4,
    "equalise": 5,
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def violations(lib: pathlib.Path):
    found = []
    top_files = [p.name for p in lib.iterdir() if p.is_file() and p.suffix in (".h", ".cpp")]
    for name in top_files:
        found.append(f"{name}: a source file at the top of lib/")
    for folder in sorted(p for p in lib.iterdir() if p.is_dir()):
        if folder.name not in RANK:
            found.append(f"{folder.name}/: a folder the layering table does not know")
            continue
        own = RANK[folder.name]
        for source in sorted(folder.rglob("*")):
            if source.suffix not in (".h", ".cpp"):
                continue
            for header in INCLUDE.findall(source.read_text()):
                where = source.relative_to(lib)
                target = header.split("/")[0]
                if "/" not in header or target not in RANK:
                    found.append(f"{where}: includes \"{header}\", not a library header by its folder")
                elif target != folder.name and RANK[target] >= own:
                    found.append(f"{where}: {folder.name}/ includes {target}/ (\"{header}\"), which is not below it")
                elif not (lib / header).is_file():
                    found.append(f"{where}: includes \"{header}\", which does not exist")
    return found


def main() -> int:
    lib = pathlib.Path(sys.argv[1])
    if not lib.is_dir():
        print(f"layering_test: {lib} is not a folder", file=sys.stderr)
        return 2
    found = violations(lib)
    for line in found:
        print(line, file=sys.stderr)
    folders = [p for p in lib.iterdir() if p.is_dir()]
    print(f"{len(folders)} folders checked, {len(found)} violations")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
