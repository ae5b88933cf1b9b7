// SPDX-License-Identifier: GPL-3.0-or-later
// The one conversion between sample values and 16-bit integer samples, used
// by WAVE files of format 1, the raw PCM reader and the sound card.
//
// Full scale is +-1.0. A value becomes an integer clipped to +-1.0, times
// 32767, truncated toward zero, so -32768 is never produced and NaN gives 0.
// An integer becomes a value divided by 32768. The two directions are not
// inverses: a sample passed through both comes out one step nearer zero.
#ifndef ROOMTOOLS_SAMPLE16_H
#define ROOMTOOLS_SAMPLE16_H

#include <cmath>
#include <cstdint>

constexpr double SAMPLE16_WRITE_SCALE = 32767.0;
constexpr double SAMPLE16_READ_SCALE = 32768.0;

inline std::int16_t sample16_from_value(double value)
{
    if (std::isnan(value))
        return 0;
    if (value > 1.0)
        return 32767;
    if (value < -1.0)
        return -32767;
    return static_cast<std::int16_t>(value * SAMPLE16_WRITE_SCALE);
}

inline double sample16_to_value(std::int16_t sample) { return sample / SAMPLE16_READ_SCALE; }

#endif
