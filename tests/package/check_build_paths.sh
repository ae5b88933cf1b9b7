#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The shipped binaries say nothing of the machine they were built on: no
# absolute path of the source tree or of the build folder in any of them, and
# the messages that name a source file (libasound's SNDERR in the roomfir
# plugin) name it from the top of the tree.
#   check_build_paths.sh <source dir> <build dir> <plugin> <binary>...
set -uo pipefail
if [ $# -lt 3 ]; then
  echo "usage: check_build_paths.sh <source dir> <build dir> <roomfir plugin> <binary>..." >&2
  exit 2
fi
src=$1
build=$2
plugin=$3
shift 2
command -v strings >/dev/null || { echo "FAIL: strings (binutils) is not installed" >&2; exit 1; }

# A folder as given and as the file system resolves it; both without a
# trailing slash.
folders=()
for dir in "$src" "$build"; do
  folders+=("${dir%/}")
  real=$(realpath "$dir") && [ "$real" != "${dir%/}" ] && folders+=("$real")
done

failures=0
for binary in "$@"; do
  if [ ! -f "$binary" ]; then
    echo "FAIL: $binary does not exist" >&2
    failures=$((failures + 1))
    continue
  fi
  text=$(strings -a "$binary")
  for dir in "${folders[@]}"; do
    found=$(grep -F -- "$dir/" <<<"$text" | head -3)
    if [ -n "$found" ]; then
      echo "FAIL: $(basename "$binary") holds the path $dir:"$'\n'"$found" >&2
      failures=$((failures + 1))
    fi
  done
done

# The plugin's configuration messages name their source file, and no folder
# above the tree.
plugin_text=$(strings -a "$plugin")
if ! grep -qx 'alsa/roomfir/roomfir_config.cpp' <<<"$plugin_text"; then
  echo "FAIL: $(basename "$plugin") does not name alsa/roomfir/roomfir_config.cpp as its messages' file:" >&2
  grep -F 'roomfir_config.cpp' <<<"$plugin_text" >&2
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] && echo "no build paths in $# binaries"
[ "$failures" -eq 0 ]
