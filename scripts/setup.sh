#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages the suite needs to build, test and run its
# demo. Run as root on Debian 12; packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  clang libclang-rt-14-dev
  libgsl-dev libasound2-dev libfftw3-dev libsoxr-dev ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  sox python3 python3-numpy python3-scipy python3-yaml time
  alsa-utils
  gnuplot-nox
  # roomreport's page, rendered headless, parsed strictly, its screenshot read
  chromium python3-html5lib python3-pil
  dpkg-dev man-db groff-base lintian
  # roomsink's sink, run in a private PipeWire with WirePlumber
  pipewire pipewire-bin wireplumber libspa-0.2-modules dbus
  # a response measured outdoors (a street), for decaycurve's reference test
  jconvolver-config-files
  # the players the roomfir plugin is tested with, as desktops play through ALSA
  mpv ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-alsa
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
