#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The suite's main job: a complete measurement on a simulated two-loudspeaker
# room, with no sound card needed. Installs what is missing, builds, then
#   roomgen    makes the room (two loudspeakers, different delays, RT60 0.35 s)
#   irmeter    measures it through the simulated card as "hw:0"
#   eqcalc     computes the equalising filter of the impulse response, and
#              with --c the room correction filter (with --ca also aligning
#              the loudspeakers in time and level)
#   firrun     applies each filter to the impulse response
#   decaycurve prints the Schroeder decay curve and the room's parameters by
#              octave band (--r)
#   irmeter    measures the room again through the roomfir plugin, which plays
#              the correction live
#   irmeter --e measures the loudspeakers' harmonic distortion
#   roomreport writes report.html, the measurement, its correction and the
#              distortion as a page for a browser
# and prints a summary. Everything lands in the output folder (default ./out).
#   bash scripts/demo.sh [output folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/out}")
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" release >/dev/null
bin=$root/build/release
mkdir -p "$out"
cd "$out"

rate=48000
echo "== simulated room: loudspeaker 0 at 96 samples, loudspeaker 1 at 372 samples, RT60 0.35 s" >&2
"$bin/simcard/roomgen" room.wav $rate 24000 0.35 7 96:0.12 372:-0.1

# The card: this room, 256 frames of converter latency, noise 66 dB below full scale.
cat > card.conf <<CONF
simcard.room "$out/room.wav"
simcard.latency 256
simcard.noise 0.0005
CONF
export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$bin/simcard/simcard.conf:$out/card.conf

echo "== irmeter: 48000 Hz, 1-second period, 3 repeats" >&2
# Its messages (report lines and any warnings) also go to irmeter.log for the summary.
if ! "$bin/irmeter/irmeter" --m 48000 1 3 response.wav impulse.wav inverse.wav 4096 short_impulse.wav short_inverse.wav \
    2>irmeter.log; then
  cat irmeter.log >&2
  exit 1
fi
cat irmeter.log >&2

echo "== eqcalc, firrun, decaycurve" >&2
# The room correction of both loudspeakers in one run (one scale for both).
"$bin/eqcalc/eqcalc" --c --m impulse.wav correction.wav
# eqcalc writes one filter per loudspeaker (one channel each); firrun --c
# filters each loudspeaker's response with its own filter.
# The plain inverse windows the whole file, and irmeter's impulse file starts
# just before the direct sound: put the response near the middle first.
sox impulse.wav centred_impulse.wav pad 0.75
"$bin/eqcalc/eqcalc" centred_impulse.wav eq.wav
"$bin/firrun/firrun" --c eq.wav impulse.wav equalised.wav
"$bin/firrun/firrun" --c correction.wav impulse.wav corrected.wav
"$bin/decaycurve/decaycurve" impulse.wav > decay.txt
"$bin/decaycurve/decaycurve" --r impulse.wav > parameters.txt

# -- Live room correction: the room measured again, this time through the
# roomfir ALSA plugin in front of the card, with the correction just computed.
echo "== irmeter through the roomfir plugin: the room with its correction played live" >&2
cat > roomfir.conf <<CONF
pcm_type.roomfir {
	lib "$bin/alsa/roomfir/libasound_module_pcm_roomfir.so"
}
pcm.room_corrected {
	type roomfir
	slave.pcm "hw:0"
	filter "$out/correction.wav"
}
CONF
# A machine too busy to keep the card fed gives dropouts: measured again, up
# to three times in all.
for attempt in 1 2 3; do
  if ! ALSA_CONFIG_PATH=$ALSA_CONFIG_PATH:$out/roomfir.conf AUDIO_PLAYBACK_DEVICE=room_corrected \
      "$bin/irmeter/irmeter" --m 48000 1 3 response_live.wav impulse_live.wav inverse_live.wav 2>irmeter_live.log; then
    cat irmeter_live.log >&2
    exit 1
  fi
  cat irmeter_live.log >&2
  grep -q "dropouts during the measurement" irmeter_live.log || break
  echo "demo: dropouts while measuring through roomfir (attempt $attempt)" >&2
done
# -- end of the live room correction

# roomreport: the measurement and its correction as one page for a browser,
# and a picture of its first screen when Chromium is there (the README's
# doc/roomreport.png is one).
echo "== irmeter --e: the loudspeakers' harmonic distortion" >&2
# Loudspeakers that distort (about 1 % THD), in the same room and a quieter
# card, so that the harmonics stand above its noise; the table goes to
# distortion.txt for the report.
cat > card_distortion.conf <<CONF
simcard.room "$out/room.wav"
simcard.latency 256
simcard.noise 0.0001
simcard.distortion_a2 0.05
simcard.distortion_a3 0.1
CONF
ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$bin/simcard/simcard.conf:$out/card_distortion.conf \
  "$bin/irmeter/irmeter" --e 48000 1 2 response_e.wav impulse_e.wav inverse_e.wav >distortion.txt
echo "== roomreport" >&2
"$bin/roomreport/roomreport" --e distortion.txt impulse.wav report.html correction.wav
if command -v chromium >/dev/null; then
  profile=$(mktemp -d)
  sandbox=()
  [ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)
  chromium --headless --disable-gpu --no-first-run --hide-scrollbars "${sandbox[@]}" --user-data-dir="$profile" \
    --window-size=1200,1240 --screenshot="$out/report.png" "file://$out/report.html" >/dev/null 2>&1 ||
    echo "demo: Chromium could not take a picture of report.html" >&2
  rm -rf "$profile"
fi

echo "== summary" >&2
/usr/bin/python3 "$root/scripts/demo_report.py" "$out"

# ---- Loudspeaker alignment (eqcalc --ca) ----
# The room correction once more, with both loudspeakers also brought to the
# same arrival and the same level at the listening position; the summary
# gains their arrival times and levels before and after.
echo "== eqcalc --ca: the loudspeakers aligned in time and level" >&2
if ! "$bin/eqcalc/eqcalc" --ca --m impulse.wav aligned.wav 2>alignment.log; then
  cat alignment.log >&2
  exit 1
fi
"$bin/firrun/firrun" --c aligned.wav impulse.wav aligned_corrected.wav
# The closed loop: the room measured once more, through the roomfir plugin
# playing the aligned filters (a period of 2 s holds the room through the
# filter's 65536 taps).
cat > roomfir_aligned.conf <<CONF
pcm_type.roomfir {
	lib "$bin/alsa/roomfir/libasound_module_pcm_roomfir.so"
}
pcm.room_aligned {
	type roomfir
	slave.pcm "hw:0"
	filter "$out/aligned.wav"
}
CONF
for attempt in 1 2 3; do
  if ! ALSA_CONFIG_PATH=$ALSA_CONFIG_PATH:$out/roomfir_aligned.conf AUDIO_PLAYBACK_DEVICE=room_aligned \
      "$bin/irmeter/irmeter" 48000 2 3 response_aligned_live.wav impulse_aligned_live.wav inverse_aligned_live.wav \
      2>irmeter_aligned_live.log; then
    cat irmeter_aligned_live.log >&2
    exit 1
  fi
  cat irmeter_aligned_live.log >&2
  grep -q "dropouts during the measurement" irmeter_aligned_live.log || break
  echo "demo: dropouts while measuring through roomfir (attempt $attempt)" >&2
done
/usr/bin/python3 "$root/scripts/demo_alignment.py" "$out"
# ---- end of the loudspeaker alignment ----

if command -v gnuplot >/dev/null; then
  gnuplot <<PLOT
set terminal pngcairo size 1000,600
set grid
set output "impulse.png"
set title "Measured impulse response"
set xlabel "time [s]"; set ylabel "level [dB re peak]"
set yrange [-100:5]
plot "impulse_db.txt" using 1:2 with lines title "loudspeaker 0", "" using 1:3 with lines title "loudspeaker 1"
set output "magnitude.png"
set title "Magnitude response, 1/3 octave"
set logscale x; set xrange [100:20000]; set yrange [*:*]
set xlabel "frequency [Hz]"; set ylabel "level [dB re mean]"
plot "bands.txt" using 1:2 with linespoints title "measured 0", "" using 1:3 with linespoints title "equalised 0", \
     "" using 1:4 with linespoints title "room-corrected 0", \
     "" using 1:5 with linespoints title "measured 1", "" using 1:6 with linespoints title "equalised 1", \
     "" using 1:7 with linespoints title "room-corrected 1"
unset logscale x; set xrange [*:*]
set output "decay.png"
set title "Schroeder decay curve"
set xlabel "time [s]"; set ylabel "energy [dB]"
set yrange [-80:5]
plot "decay_db.txt" using 1:2 with lines title "loudspeaker 0", "" using 1:3 with lines title "loudspeaker 1"
set output "t30.png"
set title "Reverberation time T30 by octave band, and EDT (decaycurve --r; no point: not measurable)"
set datafile missing "-"
set logscale x; set xrange [40:12000]; set yrange [0:*]
set xtics ("63" 62.5, "125" 125, "250" 250, "500" 500, "1k" 1000, "2k" 2000, "4k" 4000, "8k" 8000)
set xlabel "octave band [Hz]"; set ylabel "time [s]"
plot "t30_bands.txt" using 1:2 with linespoints pt 7 title "T30 loudspeaker 0", "" using 1:3 with linespoints pt 7 title "T30 loudspeaker 1", \
     "" using 1:4 with linespoints dt 2 title "EDT loudspeaker 0", "" using 1:5 with linespoints dt 2 title "EDT loudspeaker 1"
PLOT
  echo "plots: impulse.png magnitude.png decay.png t30.png" >&2
fi
# -- Live room correction: measured, predicted offline, measured through roomfir.
if command -v gnuplot >/dev/null; then
  gnuplot <<PLOT
set terminal pngcairo size 1000,600
set grid
set output "corrected.png"
set title "Room correction, 1/3 octave: measured, predicted offline (firrun), measured through roomfir"
set logscale x; set xrange [100:20000]
set xlabel "frequency [Hz]"; set ylabel "level [dB re mean]"
plot "corrected_bands.txt" using 1:2 with linespoints title "measured 0", "" using 1:3 with linespoints title "predicted 0", \
     "" using 1:4 with linespoints title "through roomfir 0", \
     "" using 1:5 with linespoints title "measured 1", "" using 1:6 with linespoints title "predicted 1", \
     "" using 1:7 with linespoints title "through roomfir 1"
PLOT
  echo "plot: corrected.png" >&2
fi
# -- end of the live room correction
echo "demo: results in $out" >&2
