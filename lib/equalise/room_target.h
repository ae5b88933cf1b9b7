// SPDX-License-Identifier: GPL-3.0-or-later
// The target curve of a room correction: the file format and its reader, and
// the curve as a function of frequency with the range it corrects.
//
// Conventions: failures print one line beginning with the program name
// (procname) on standard error and end the process with status 1.
#ifndef ROOMTOOLS_ROOM_TARGET_H
#define ROOMTOOLS_ROOM_TARGET_H

#include <cstddef>
#include <vector>

// A point of a target curve.
struct room_target_point {
    double frequency_hz;  // > 0, strictly increasing along a curve
    double level_db;      // within +-kRoomTargetLevelLimitDb
};

// The largest level a target may ask for, either way: beyond it no room is
// corrected, and the numbers would only overflow the filter's gain.
constexpr double kRoomTargetLevelLimitDb = 40.0;

// The largest target file read: far more than any curve needs.
constexpr std::size_t kRoomTargetLargestFile = std::size_t{16} << 20;

// Reads a target curve: one "frequency_Hz level_dB" pair per line, the two
// numbers separated by blanks or tabs; lines whose first non-blank character
// is '#' and blank lines are ignored. Numbers are decimal: an optional sign,
// digits with an optional point, an optional exponent ("1.5e3"); not hex,
// not "inf" or "nan". Refused, naming the file and the line: a line that is
// not exactly two such numbers, a frequency that is not above 0, a
// frequency that is not above the one before, a level beyond
// +-kRoomTargetLevelLimitDb, a NUL byte anywhere (the file is not text);
// also a file that cannot be read, one that is not a regular file (a FIFO
// is never waited for), one larger than kRoomTargetLargestFile, or one that
// holds fewer than two points.
std::vector<room_target_point> room_target_read(const char* path, const char* procname);

// A target curve (empty: flat from 20 Hz to 20 kHz) at a sampling rate.
class room_target_curve {
public:
    room_target_curve(const std::vector<room_target_point>& points, double rate);

    // The corrected range: the curve's first to last frequency (without a
    // curve 20 Hz to 20 kHz), never above 0.45 times the rate, where the
    // converters roll off. Empty when high() <= low().
    double low() const { return low_; }
    double high() const { return high_; }
    bool empty_range() const { return !(high_ > low_); }

    // The level in dB: linear in dB over log frequency between the points,
    // the end values beyond them; 0 without a curve.
    double level_db(double f) const;

    // The weight of the correction at f: 1 well inside the range, 0 outside,
    // a raised cosine over log frequency across 1/6 octave at each end.
    double inside(double f) const;

    // The reference band, [f1, f2]: 200 Hz to 2 kHz inside the range, or the
    // whole range when that does not reach there.
    void reference_band(double& f1, double& f2) const;

private:
    std::vector<room_target_point> points_;
    double low_ = 0.0;
    double high_ = 0.0;
};

#endif
