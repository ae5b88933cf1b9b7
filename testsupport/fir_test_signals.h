// SPDX-License-Identifier: GPL-3.0-or-later
// Signals, a plain convolution and block-wise filtering shared by the FIR
// engines' tests.
#ifndef ROOMTOOLS_FIR_TEST_SIGNALS_H
#define ROOMTOOLS_FIR_TEST_SIGNALS_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "fir/fir.h"
#include "reference_signals.h"

// The signal filtered in blocks of the given sizes, cycled until it is used
// up; every output sample starts as NaN, so one the filter skips shows.
inline Signal filter_in_blocks(_fir* fir, const Signal& s, const std::vector<int>& sizes)
{
    Signal out(s.size(), std::nan(""));
    std::size_t pos = 0;
    for (std::size_t i = 0; pos < s.size(); ++i) {
        const int n = std::min<int>(sizes[i % sizes.size()], static_cast<int>(s.size() - pos));
        fir_process(fir, n, s.data() + pos, out.data() + pos);
        pos += static_cast<std::size_t>(n);
    }
    return out;
}

// Level of the difference relative to the reference, in dB; -400 when the
// two are equal.
inline double error_db(const Signal& got, const Signal& expected)
{
    double err = 0.0;
    double ref = 0.0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        err += (got[i] - expected[i]) * (got[i] - expected[i]);
        ref += expected[i] * expected[i];
    }
    if (err == 0.0)
        return -400.0;
    return 10.0 * std::log10(err / ref);
}

#endif
