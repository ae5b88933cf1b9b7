# SPDX-License-Identifier: GPL-3.0-or-later
"""Plays a file with mpv and pauses it through mpv's IPC, as a user's remote
control would: after `at` seconds for `seconds` seconds. mpv's standard error
goes to ours; the exit status is mpv's.

Usage: mpv_pause.py SOCKET AT SECONDS MPV-ARGUMENT...
"""
import json
import os
import socket
import subprocess
import sys
import time


def main():
    path, at, seconds = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    player = subprocess.Popen(["mpv", f"--input-ipc-server={path}"] + sys.argv[4:])
    deadline = time.monotonic() + 10
    while not os.path.exists(path):
        if player.poll() is not None or time.monotonic() > deadline:
            sys.exit(f"mpv_pause: mpv made no socket {path}")
        time.sleep(0.01)
    control = socket.socket(socket.AF_UNIX)
    control.connect(path)

    def pause(on):
        control.sendall((json.dumps({"command": ["set_property", "pause", on]}) + "\n").encode())

    time.sleep(at)
    pause(True)
    time.sleep(seconds)
    pause(False)
    sys.exit(player.wait(timeout=60))


if __name__ == "__main__":
    main()
