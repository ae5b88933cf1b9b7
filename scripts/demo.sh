#!/usr/bin/env bash
# The suite's main job: installs what is missing, builds, and writes the
# measurement sweep and its inverse into the output folder (default ./out).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/out}")
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" release
mkdir -p "$out"
cd "$out"
"$root/build/release/irmeter/irmeter" --s 48000 1 2 response.wav impulse.wav inverse.wav
sox --i Irmeter.wav IrmeterInverse.wav
echo "demo: results in $out" >&2
