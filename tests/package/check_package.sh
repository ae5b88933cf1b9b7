#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks what a user gets: `cmake --install` into a temporary prefix, the
# manual pages, and the Debian package, which is built, listed, checked with
# lintian and extracted, never installed on this machine.
#   check_package.sh <source dir> <Release build dir>
set -uo pipefail
src=$(realpath "$1")
build=$(realpath "$2")
programs=(irmeter eqcalc magphase firrun earmatrix decaycurve roomreport pcmout pcmloop roomsink)
device_programs=" irmeter pcmout pcmloop "
# Installed beside the simulated card, outside the search path, with a page
# of its own.
tools=(roomgen)
pages=("${programs[@]}" "${tools[@]}")
sections=("NAME" "SYNOPSIS" "DESCRIPTION" "OPTIONS" "EXIT STATUS" "EXAMPLES" "SEE ALSO")

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The licence the sources are distributed under.
grep -q 'GNU GENERAL PUBLIC LICENSE' "$src/LICENSE" && grep -q 'Version 3, 29 June 2007' "$src/LICENSE" ||
  fail "LICENSE does not hold the GNU General Public License, version 3"
# Every source file names its licence.
unlicensed=$(cd "$src" && find lib programs simcard alsa tests testsupport bench fuzz scripts \
  -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.py' -o -name '*.sh' -o -name CMakeLists.txt \) \
  -exec grep -L 'SPDX-License-Identifier: GPL-3.0-or-later' {} +)
[ -z "$unlicensed" ] || fail "source files without an SPDX licence line:"$'\n'"$unlicensed"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# No sound card is reachable from here: a program that got past its usage
# would fail at the device instead of playing.
export ALSA_CONFIG_PATH=/dev/null

# The usage request, in both spellings, of the program at $1: status 0,
# nothing on standard output, the same text on standard error.
check_usage() {
  local exe=$1 name
  name=$(basename "$exe")
  "$exe" --? >"$work/q.out" 2>"$work/q.err"
  local q=$?
  "$exe" --help >"$work/h.out" 2>"$work/h.err"
  local h=$?
  [ "$q" -eq 0 ] || fail "$exe --? exits $q"
  [ "$h" -eq 0 ] || fail "$exe --help exits $h"
  [ -s "$work/q.out" ] && fail "$exe --? writes on standard output"
  [ -s "$work/h.out" ] && fail "$exe --help writes on standard output"
  head -1 "$work/q.err" | grep -q '^Version 20' || fail "$exe --? does not print the usage text"
  grep -qF "Syntax: $exe [options]" "$work/q.err" || fail "$exe --? does not name $exe"
  cmp -s "$work/q.err" "$work/h.err" || fail "$exe --help differs from --?"
  cp "$work/q.err" "$work/usage.$name"
}

# A manual page renders without a warning, has the usual sections, and
# describes every option letter and parameter of the program's usage text.
check_page() {
  local page=$1 name=$2 usage=$3
  local text
  # The UTF-8 rendering lintian uses; its hyphens and minus signs are read
  # as ASCII dashes.
  if ! text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>"$work/man.err"); then
    fail "man -l $page failed"
  fi
  [ -s "$work/man.err" ] && fail "man warns on $page: $(cat "$work/man.err")"
  text=$(sed 's/\xe2\x80\x90/-/g; s/\xe2\x88\x92/-/g' <<<"$text")
  local wanted=("${sections[@]}")
  [[ $device_programs == *" $name "* ]] && wanted+=("ENVIRONMENT")
  for section in "${wanted[@]}"; do
    grep -qx "$section" <<<"$text" || fail "$page has no $section section"
  done
  # Option lines of the usage text: "    --x ...". Parameter lines: "    <Name> ..."
  # or "    [name] ...".
  local letters params
  letters=$(sed -n 's/^ *--\([a-zA-Z?]\)[ :].*/\1/p' "$usage")
  [ -n "$letters" ] || fail "no option letters found in the usage text of $name"
  for letter in $letters; do
    grep -qE -- "^ +--$letter( |,|$)" <<<"$text" || fail "$page does not describe --$letter"
  done
  params=$(sed -n '/^Commandline parameters:/,$ s/^    [<[]\([^]>]*\)[]>].*/\1/p' "$usage")
  while IFS= read -r param; do
    [ -n "$param" ] || continue
    # The usage text spells "in  WAVE" with two spaces in one place.
    param=$(tr -s ' ' <<<"$param")
    grep -qiE -- "^ +$param( |\$)" <<<"$text" ||
      fail "$page does not describe the parameter <$param>"
  done <<<"$params"
}

# The roomfir plugin's page (section 7): it renders without a warning, has the
# usual sections, and describes every field of the PCM definition.
check_plugin_page() {
  local page=$1 text
  if ! text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>"$work/man.err"); then
    fail "man -l $page failed"
  fi
  [ -s "$work/man.err" ] && fail "man warns on $page: $(cat "$work/man.err")"
  for section in "${sections[@]}" ENVIRONMENT FILES; do
    grep -qx "$section" <<<"$text" || fail "$page has no $section section"
  done
  for field in "type roomfir" "slave.pcm PCM" "filter path" "gain dB" "partition frames"; do
    grep -qE -- "^ +$field\$" <<<"$text" || fail "$page does not describe the field $field"
  done
}

# Where ALSA looks for plugins, relative to /usr: lib/<multiarch>/alsa-lib.
alsa_plugins=$(realpath -m --relative-to=/usr "$(pkg-config --variable=libdir alsa)")/alsa-lib

echo "== cmake --install into a temporary prefix" >&2
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || fail "cmake --install: $(cat "$work/install.log")"
installed=$(ls "$prefix/bin" | sort | tr '\n' ' ')
want=$(printf '%s\n' "${programs[@]}" | sort | tr '\n' ' ')
[ "$installed" = "$want" ] || fail "$prefix/bin holds '$installed', not '$want'"
for p in "${programs[@]}"; do
  [ -x "$prefix/bin/$p" ] || { fail "$p is not installed"; continue; }
  check_usage "$prefix/bin/$p"
  [ -f "$prefix/share/man/man1/$p.1" ] || { fail "no manual page for $p"; continue; }
  check_page "$prefix/share/man/man1/$p.1" "$p" "$work/usage.$p"
done
for t in "${tools[@]}"; do
  [ -x "$prefix/lib/roomtools/$t" ] || { fail "$t is not installed"; continue; }
  check_usage "$prefix/lib/roomtools/$t"
  [ -f "$prefix/share/man/man1/$t.1" ] || { fail "no manual page for $t"; continue; }
  check_page "$prefix/share/man/man1/$t.1" "$t" "$work/usage.$t"
done
[ "$(ls "$prefix/share/man/man1" | wc -l)" -eq ${#pages[@]} ] || fail "other pages in share/man/man1"
[ -f "$prefix/share/doc/roomtools/README.md" ] || fail "README not installed"
# The simulated card names its plugin by the installed path.
conf=$prefix/lib/roomtools/simcard.conf
plugin=$prefix/lib/roomtools/alsa-lib/libasound_module_pcm_simcard.so
[ -f "$plugin" ] || fail "simulated card plugin not installed"
[ -x "$prefix/lib/roomtools/roomgen" ] || fail "roomgen not installed"
grep -qF "lib \"$plugin\"" "$conf" 2>/dev/null || fail "$conf does not name $plugin"
# ... and plays: the installed pcmout on the installed card.
"$prefix/lib/roomtools/roomgen" "$work/room.wav" 48000 4800 0 1 0:0.5 0:0.5 >/dev/null 2>&1 ||
  fail "installed roomgen failed"
ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$conf timeout 30 "$prefix/bin/pcmout" "$work/room.wav" >"$work/pcmout.out" 2>"$work/pcmout.err" ||
  fail "installed pcmout on the installed simulated card: $(cat "$work/pcmout.err")"
grep -q '^# sampling rate in \[Hz\] = 48000$' "$work/pcmout.out" || fail "installed pcmout printed $(cat "$work/pcmout.out")"

# The live room-correction plugin where ALSA looks for it, its page and its
# example; the installed plugin plays through the installed card, with an
# installed program.
roomfir=$prefix/$alsa_plugins/libasound_module_pcm_roomfir.so
[ -f "$roomfir" ] || fail "the roomfir plugin is not installed in $prefix/$alsa_plugins"
if [ -f "$prefix/share/man/man7/roomfir.7" ]; then
  check_plugin_page "$prefix/share/man/man7/roomfir.7"
else
  fail "no manual page roomfir(7)"
fi
[ -f "$prefix/share/doc/roomtools/roomfir.conf.example" ] || fail "the roomfir example is not installed"
"$prefix/lib/roomtools/roomgen" "$work/filter.wav" 48000 2000 0.05 3 0:0.5 0:0.5 >/dev/null 2>&1 ||
  fail "installed roomgen failed on the filter"
cat >"$work/roomfir.conf" <<CONF
pcm_type.roomfir {
	lib "$roomfir"
}
pcm.room {
	type roomfir
	slave.pcm "hw:0"
	filter "$work/filter.wav"
}
CONF
ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$conf:$work/roomfir.conf AUDIO_PLAYBACK_DEVICE=room timeout 30 \
  "$prefix/bin/pcmout" "$work/room.wav" >"$work/pcmout.out" 2>"$work/pcmout.err" ||
  fail "installed pcmout through the installed roomfir: $(cat "$work/pcmout.err")"

echo "== the Debian package" >&2
(cd "$build" && cpack -G DEB -B "$work/package" >"$work/cpack.log" 2>&1) || fail "cpack: $(cat "$work/cpack.log")"
deb=$(ls "$work"/package/roomtools_*.deb 2>/dev/null | head -1)
if [ -z "$deb" ]; then
  fail "cpack made no roomtools_*.deb"
else
  contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for p in "${programs[@]}"; do
    grep -qx "./usr/bin/$p" <<<"$contents" || fail "the package lacks /usr/bin/$p"
  done
  for p in "${pages[@]}"; do
    grep -qx "./usr/share/man/man1/$p.1.gz" <<<"$contents" || fail "the package lacks the page $p.1.gz"
  done
  grep -qx "./usr/$alsa_plugins/libasound_module_pcm_roomfir.so" <<<"$contents" ||
    fail "the package lacks /usr/$alsa_plugins/libasound_module_pcm_roomfir.so"
  grep -qx "./usr/share/man/man7/roomfir.7.gz" <<<"$contents" || fail "the package lacks the page roomfir.7.gz"
  for doc in copyright changelog.gz README.md roomfir.conf.example; do
    grep -qx "./usr/share/doc/roomtools/$doc" <<<"$contents" || fail "the package lacks /usr/share/doc/roomtools/$doc"
  done
  if grep -qE 'test|bench' <<<"$contents"; then
    fail "the package holds test programs or benchmarks: $(grep -E 'test|bench' <<<"$contents")"
  fi
  [ "$(dpkg-deb -f "$deb" Package)" = roomtools ] || fail "package name is not roomtools"
  [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no Maintainer field"
  depends=$(dpkg-deb -f "$deb" Depends)
  for lib in libasound2 libgsl libfftw3 libfftw3-single libc6 libstdc++6; do
    grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
  done

  extracted=$work/extracted
  dpkg-deb -x "$deb" "$extracted" || fail "dpkg-deb -x failed"
  for p in "${programs[@]}"; do
    [ -x "$extracted/usr/bin/$p" ] || { fail "$p missing from the extracted package"; continue; }
    check_usage "$extracted/usr/bin/$p"
    check_page "$extracted/usr/share/man/man1/$p.1.gz" "$p" "$work/usage.$p"
  done
  for t in "${tools[@]}"; do
    [ -x "$extracted/usr/lib/roomtools/$t" ] || { fail "$t missing from the extracted package"; continue; }
    check_usage "$extracted/usr/lib/roomtools/$t"
    check_page "$extracted/usr/share/man/man1/$t.1.gz" "$t" "$work/usage.$t"
  done
  if [ -f "$extracted/usr/share/man/man7/roomfir.7.gz" ]; then
    check_plugin_page "$extracted/usr/share/man/man7/roomfir.7.gz"
  fi
  # The card's configuration names the plugin where the package puts it.
  grep -qF 'lib "/usr/lib/roomtools/alsa-lib/libasound_module_pcm_simcard.so"' "$extracted/usr/lib/roomtools/simcard.conf" ||
    fail "the packaged simcard.conf does not name /usr/lib/roomtools/alsa-lib/libasound_module_pcm_simcard.so"
  [ -f "$extracted/usr/lib/roomtools/alsa-lib/libasound_module_pcm_simcard.so" ] || fail "the package lacks the card's plugin"
  # The packaged binaries name no folder of the machine that built them.
  packaged=("$extracted/usr/$alsa_plugins/libasound_module_pcm_roomfir.so"
            "$extracted/usr/lib/roomtools/alsa-lib/libasound_module_pcm_simcard.so")
  for p in "${programs[@]}"; do packaged+=("$extracted/usr/bin/$p"); done
  for t in "${tools[@]}"; do packaged+=("$extracted/usr/lib/roomtools/$t"); done
  bash "$src/tests/package/check_build_paths.sh" "$src" "$build" "${packaged[@]}" >"$work/paths.log" 2>&1 ||
    fail "the packaged binaries hold build paths:"$'\n'"$(cat "$work/paths.log")"
  head -1 "$extracted/usr/share/doc/roomtools/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the copyright file is not in the machine-readable format"
  grep -qx 'License: GPL-3+' "$extracted/usr/share/doc/roomtools/copyright" ||
    fail "the copyright file does not name the licence GPL-3+"
  [ "$(dpkg-deb -f "$deb" Maintainer)" = "roomtools maintainers <maintainers@roomtools.invalid>" ] ||
    fail "the Maintainer field is not the project's role address: $(dpkg-deb -f "$deb" Maintainer)"

  if command -v lintian >/dev/null; then
    lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 || fail "lintian reports errors:"$'\n'"$(cat "$work/lintian.log")"
    cat "$work/lintian.log" >&2
  else
    fail "lintian is not installed (bash scripts/setup.sh installs it)"
  fi
fi

# The pages checked above are the repository's own.
for p in "${pages[@]}"; do
  cmp -s "$src/man/$p.1" "$prefix/share/man/man1/$p.1" || fail "the installed $p.1 is not man/$p.1"
done
cmp -s "$src/man/roomfir.7" "$prefix/share/man/man7/roomfir.7" || fail "the installed roomfir.7 is not man/roomfir.7"

if ((failures)); then
  echo "check_package: $failures failures" >&2
  exit 1
fi
echo "check_package: install, pages and package are fine" >&2
