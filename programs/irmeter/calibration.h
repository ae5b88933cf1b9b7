// SPDX-License-Identifier: GPL-3.0-or-later
// The measurement microphone's calibration: its deviation from flat, read
// from the file that comes with it, and taken out of a measurement. Needs no
// sound card.
//
// The file holds text lines "frequency_Hz deviation_dB [phase_deg]",
// frequencies ascending, numbers separated by spaces or tabs. The deviation
// is what the microphone adds to flat. A third column (phase) is read and
// checked but not used: the correction is minimum phase, as a microphone's
// response is. Blank lines, and lines whose first character after any
// blanks is '#' (comments), '"' (the quoted sensitivity line such as
// "Sens Factor =-.7dB, SERNO: 7023456") or '*' (the sensitivity at a
// frequency, such as *1000Hz -40.3), are skipped.
#ifndef ROOMTOOLS_IRMETER_CALIBRATION_H
#define ROOMTOOLS_IRMETER_CALIBRATION_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "audio/sound.h"

struct calibration_point {
    double hz = 0.0;
    double db = 0.0;
};

// The largest deviation a calibration may hold, either way.
inline constexpr double kMostCalibrationDb = 40.0;

// The largest calibration file: makers' files hold a few hundred lines.
inline constexpr std::size_t kLargestCalibrationBytes = std::size_t{16} << 20;

// Reads the text of a calibration file into points. Numbers are decimal, as
// the room target's are: an optional sign, digits with an optional point, an
// optional exponent (no hex, no decimal comma). A UTF-8 byte-order mark
// before the first line is skipped. False, with a reason that names the
// line ("line 7: ..."), for a line that is neither numbers (two or three of
// them) nor a skipped line, a number in another notation, a NUL byte on any
// line (comments included), a number that is not finite or beyond a
// double, a frequency that is not above 0 Hz, not a normal number or not
// above the one before, a frequency whose ratio to the one before has no
// finite logarithm (so that the interpolation is finite everywhere),
// a deviation beyond kMostCalibrationDb, and fewer than 2 points.
bool calibration_parse(std::string_view text, std::vector<calibration_point>& points, std::string& reason);

// Reads the file or ends the process with status 2 and a message that names
// it, before anything is played: "cannot read" for a file that is missing,
// unreadable or not a regular file (a folder, a FIFO, a device; the open
// never waits), a refusal for one larger than kLargestCalibrationBytes, and
// the parser's reason for the rest.
std::vector<calibration_point> calibration_read(const char* path);

// The deviation at hz: linear in dB over log frequency between the points,
// the end values held outside them (0 Hz takes the first). points: as parsed.
double calibration_deviation_db(const std::vector<calibration_point>& points, double hz);

// Takes the microphone out of every channel of a periodic record (one
// period of a periodic signal, any even length): circular convolution with
// the minimum-phase filter whose gain is the negated deviation, found from
// the real cepstrum of its log magnitude on the period's own frequency grid.
void calibration_apply(const std::vector<calibration_point>& points, SOUND* periodic);

#endif
