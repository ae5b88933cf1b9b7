// SPDX-License-Identifier: GPL-3.0-or-later
// The capture clock's drift against the playback clock, found in the capture
// of a periodic measurement, and the capture brought back to the playback
// clock. Needs no sound card.
//
// A measurement plays `passes` identical periods of L samples on each of
// `outputs` output channels in turn, back to back, and captures the whole
// of it as one stream. When the capture converter takes (1 + e) samples for
// every sample the playback converter plays (e > 0: the capture clock runs
// fast), period k of the playback lies at capture sample k * L * (1 + e) + d,
// d being the loop delay: every period slides e * L samples against the one
// before, and averaging the periods as they lie would smear the treble.
#ifndef ROOMTOOLS_IRMETER_CLOCK_DRIFT_H
#define ROOMTOOLS_IRMETER_CLOCK_DRIFT_H

#include <cstddef>
#include <string>
#include <vector>

// The largest drift that the measurement corrects, in millionths (ppm) of
// the playback rate: ten times what consumer converters stray by. The
// acquisition captures enough beyond the last period for a capture clock
// this fast.
inline constexpr double kMostDriftPpm = 2000.0;

// Samples the resampler's filter reaches on either side of a sample: the
// capture goes on this far beyond what the periods need.
inline constexpr int kCompensationMargin = 8192;

struct clock_drift {
    double ppm = 0.0;       // e in millionths; 0 when not measured
    bool measured = false;  // false: no two periods of one output channel matched
};

// The drift found in capture (n samples of one input channel, the whole
// measurement: outputs x passes periods of period samples on the playback
// clock, and any samples captured after them). Every period takes part, the
// first of each output channel (which lets the room settle) too: the lag of
// each period's content against the last period of its output channel,
// first to the nearest sample by cross-correlation of whole periods, then to
// a small fraction of a sample by the slope of their cross-spectrum's phase,
// is fitted by one line over all periods, with an intercept for each output
// channel. A period that does not match its channel's last one (silence,
// noise alone) is left out. A drift far beyond kMostDriftPpm is found only
// to the nearest sample per period, which is enough to refuse it.
clock_drift clock_drift_estimate(const float* capture, std::size_t n, int period, int passes, int outputs);

// The capture on the playback clock: resampled (libsoxr, its highest
// precision and widest passband, no delay) from (1 + e) * rate to rate, so
// that sample k of out lies at playback sample k; or taken as it is when the
// drift moves no sample of it by more than a two-hundredth of a sample, so
// that a measurement on one clock keeps its exact samples. False, with a
// reason, when the resampler cannot do it (no memory).
bool clock_drift_compensate(const float* capture, std::size_t n, double ppm, int rate, std::vector<double>& out,
                            std::string& reason);

#endif
