// SPDX-License-Identifier: GPL-3.0-or-later
// What tests build rooms with and read responses by: second-order sections
// (the peaking equaliser of the Audio EQ Cookbook), spectra and 1/3-octave
// levels by GSL's transform (the programs use FFTW, so the two share no
// code), and the direct sound by the suite's rule, written out here apart
// from the library's.
#ifndef ROOMTOOLS_TESTSUPPORT_RESPONSE_CHECKS_H
#define ROOMTOOLS_TESTSUPPORT_RESPONSE_CHECKS_H

#include <complex>
#include <cstddef>
#include <vector>

// A second-order section, direct form I: y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2.
struct Biquad {
    double b0, b1, b2, a1, a2;
};

// The peaking section of gain_db at f0 Hz and quality q.
Biquad peaking_section(double f0, double gain_db, double q, double rate);
// A section's gain in dB at f Hz.
double section_gain_db(const Biquad& s, double f, double rate);
// Runs the section over x in place, from rest.
void run_biquad(std::vector<double>& x, const Biquad& s);
// x through the peaking section, in place.
void peaking(std::vector<double>& x, double f0, double gain_db, double q, double rate);

// The smallest power of two not below length.
std::size_t frame_for(std::size_t length);
// Bins 0 .. n/2 of the spectrum of x zero-filled (or cut) to n points, n a
// power of two.
std::vector<std::complex<double>> spectrum_of(const std::vector<double>& x, std::size_t n);
// Power-mean levels in dB of the 1/3-octave bands of centres
// 1000 * 2^(b/3) Hz, b = first_band .. last_band (edges at the centre times
// 2^(+-1/6)), from x zero-filled to frame_for(2 * x.size()).
std::vector<double> third_octave_levels(const std::vector<double>& x, double rate, int first_band, int last_band);

// The first sample whose energy is within 20 dB of the loudest's; -1 for
// silence.
int direct_sound(const std::vector<double>& x);

#endif
