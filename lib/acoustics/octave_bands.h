// SPDX-License-Identifier: GPL-3.0-or-later
// Octave-band filter bank for room-acoustic analysis.
//
// Bands have base-2 exact mid-band frequencies 1000 * 2^k Hz, k = -4 .. 3,
// named by their nominal frequencies 63, 125, 250, 500, 1000, 2000, 4000 and
// 8000. Band edges lie half an octave either side of the mid-band frequency.
// Each band is a 10th-order Butterworth band-pass (a 5th-order low-pass
// prototype), designed here by the bilinear transform with both edges
// prewarped, so that the digital filter is exactly -3.01 dB at the band
// edges and flat at mid-band; it meets the class 1 acceptance limits of
// IEC 61260-1 for octave-band filters. It runs as OCTAVE_SECTIONS (five)
// second-order sections in transposed direct form II.
//
// A band is usable at a sampling rate when its upper edge lies at or below
// 0.45 times the rate; the usable bands are always the lowest ones.
//
// Everything here is plain computation: nothing prints, nothing exits,
// nothing allocates.
#ifndef ROOMTOOLS_OCTAVE_BANDS_H
#define ROOMTOOLS_OCTAVE_BANDS_H

#include <array>

inline constexpr int OCTAVE_BANDS = 8;
inline constexpr int OCTAVE_SECTIONS = 5;  // second-order sections per band

struct octave_band {
    const char* name;  // nominal mid-band frequency, as printed
    double centre_hz;  // exact mid-band frequency
    double lower_hz;   // centre / sqrt(2)
    double upper_hz;   // centre * sqrt(2)
};

// The eight bands, lowest first.
const std::array<octave_band, OCTAVE_BANDS>& octave_band_table();

// How many bands (from the lowest) are usable at rate Hz; 0 for rate <= 0.
int octave_bands_usable(int rate);

// One second-order section: y = b0 x + b1 x' + b2 x'' - a1 y' - a2 y''.
struct biquad {
    double b0, b1, b2, a1, a2;
};

// The OCTAVE_SECTIONS sections of band `band` (0 .. OCTAVE_BANDS-1) at rate Hz. The
// band must be usable at that rate.
std::array<biquad, OCTAVE_SECTIONS> octave_band_sections(int band, int rate);

// A bank of all usable bands running side by side on one signal. The caller
// owns the record (plain value; no resources). Lanes of unusable bands are
// silent.
struct octave_bank {
    int nband;  // usable bands at the rate given to octave_bank_init
    // Coefficients and state per section, then per band lane.
    double b0[OCTAVE_SECTIONS][OCTAVE_BANDS], b2[OCTAVE_SECTIONS][OCTAVE_BANDS], a1[OCTAVE_SECTIONS][OCTAVE_BANDS], a2[OCTAVE_SECTIONS][OCTAVE_BANDS];
    double z1[OCTAVE_SECTIONS][OCTAVE_BANDS], z2[OCTAVE_SECTIONS][OCTAVE_BANDS];
};

// Designs every usable band at rate Hz (> 0) and clears the state.
void octave_bank_init(octave_bank* bank, int rate);

// Clears the state, as before the first sample of a signal.
void octave_bank_clear(octave_bank* bank);

// Filters count samples of in, in the order given, and advances the state.
// out holds count * OCTAVE_BANDS values: out[i * OCTAVE_BANDS + b] is band
// b's output for in[i]. in and out must not overlap. To keep the recursion
// clear of subnormal numbers (which are very slow) each section's input
// carries a constant of 1e-20, which no band passes (every band has a zero
// at 0 Hz): it leaves output of order 1e-20 at most, 400 dB below full scale.
void octave_bank_run(octave_bank* bank, const double* in, int count, double* out);

#endif
