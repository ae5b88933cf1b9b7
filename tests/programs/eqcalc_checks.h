// SPDX-License-Identifier: GPL-3.0-or-later
// What the tests of eqcalc share: the run, the filters a response is shaped
// with, the usage text and a loudspeaker in a room with modes and a null.
#ifndef ROOMTOOLS_TESTS_EQCALC_CHECKS_H
#define ROOMTOOLS_TESTS_EQCALC_CHECKS_H

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "process.h"
#include "program_checks.h"
#include "response_checks.h"

namespace eqcalc_checks {

inline constexpr double kTwoPi = 6.283185307179586;

inline RunResult eqcalc(const std::vector<std::string>& args) { return run_built("eqcalc", args); }

inline Biquad highpass(double f0, double q, double rate)
{
    const double w = kTwoPi * f0 / rate;
    const double alpha = std::sin(w) / (2 * q);
    const double c = std::cos(w);
    const double a0 = 1 + alpha;
    return {(1 + c) / 2 / a0, -(1 + c) / a0, (1 + c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
}

inline Biquad lowpass2(double f0, double q, double rate)
{
    const double w = kTwoPi * f0 / rate;
    const double alpha = std::sin(w) / (2 * q);
    const double c = std::cos(w);
    const double a0 = 1 + alpha;
    return {(1 - c) / 2 / a0, (1 - c) / a0, (1 - c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
}

inline const std::vector<std::string> kUsageLines = {
    "Version 2011.01.26.01",
    "Syntax: %s [options] <Signal> <Inverse> [<Target>]",
    "        %s --q <Count> [--f <Format>] [--d <Profile>] [--b <Low>-<High>] [--a] [--m]",
    "           <Signal> <Output> [<Target>]",
    "    This program calculates the inverse of the specified signal.",
    "    This program uses FFT and IFFT in default mode (without --i option).",
    "Options:",
    "    --p        : use power spectrum to inverse signal",
    "    --c        : room correction: minimum phase, boosts at most 6 dB,",
    "                 largest gain 0 dB (the attenuation is shown with --m)",
    "    --a        : with --c: align the loudspeakers in time and level",
    "    --q <Count>: the room correction as 1 to 64 parametric filters per",
    "                 channel, fitted jointly (written instead of a FIR)",
    "    --f <Format>: with --q: apo (Equalizer APO text, the default),",
    "                 camilladsp, minidsp (biquad coefficients) or wave",
    "    --d <Profile>: with --q: generic (the default), cut-only,",
    "                 minidsp-2x4hd, equalizer-apo, camilladsp or pipewire",
    "    --b <Low>-<High>: with --q: the band in Hz, e.g. 20-300; the",
    "                 response outside it is left alone",
    "                 (--a with --q: the alignment's delays and gains too)",
    "    --m        : display progresing message",
    "Commandline parameters:",
    "    <Signal>   : the file name of the wave file to calculate inverse",
    "    <Inverse>  : the file name to save the inversed signal",
    "    <Target>   : with --c only: target curve, \"frequency_Hz level_dB\" lines",
    "                 (default: flat from 20 Hz to 20 kHz)",
    "    <Output>   : with --q: the filters in the format of --f; the",
    "                 <Target> of --c applies to --q as well",
    "",
};

// A loudspeaker in a room, 1 s: the direct sound 5 ms in, two early
// reflections, a diffuse tail of RT60 0.3 s, two modes ringing at 63 and
// 100 Hz (each lifting its 1/3-octave band by some 9 dB), a null of 20 dB
// at 250 Hz that, with the reflections, pulls the 200 and 250 Hz bands some
// 11 dB down, and a bass roll-off below 30 Hz.
inline std::vector<double> room_with_modes(double rate, unsigned seed)
{
    const int length = static_cast<int>(rate);
    std::vector<double> x(static_cast<std::size_t>(length), 0.0);
    const int direct = static_cast<int>(0.005 * rate);
    x[direct] = 1.0;
    x[direct + static_cast<int>(0.0031 * rate)] += 0.4;
    x[direct + static_cast<int>(0.013 * rate)] += 0.25;
    unsigned s = seed;
    for (int i = direct + static_cast<int>(0.002 * rate); i < length; ++i) {
        s = s * 1664525u + 1013904223u;
        const double t = (i - direct) / rate;
        x[i] += 0.08 * (static_cast<double>(s >> 8) / 16777216.0 - 0.5) * std::exp(-6.9 * t / 0.3);
    }
    struct Mode {
        double f, level, t60;
    };
    for (const Mode m : {Mode{63.0, 0.4, 0.6}, Mode{100.0, 0.2, 0.4}})
        for (int i = direct; i < length; ++i) {
            const double t = (i - direct) / rate;
            x[i] += m.level * kTwoPi * m.f / rate * std::exp(-6.9 * t / m.t60) * std::sin(kTwoPi * m.f * t);
        }
    run_biquad(x, peaking_section(250.0, -20.0, 5.0, rate));
    run_biquad(x, highpass(30.0, 0.7, rate));
    double largest = 0.0;
    for (double v : x)
        largest = std::max(largest, std::fabs(v));
    for (double& v : x)
        v *= 0.9 / largest;
    return x;
}

}  // namespace eqcalc_checks

#endif
