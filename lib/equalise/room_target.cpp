// SPDX-License-Identifier: GPL-3.0-or-later
#include "equalise/room_target.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <array>
#include <cstdio>
#include <sstream>
#include <string>

#include "base/decimal.h"
#include "base/fail.h"
#include "base/file_io.h"
#include "base/regular_file.h"

namespace {

namespace msg {
constexpr const char* kUnreadable = "%s: cannot read the target file \"%s\".\n";
constexpr const char* kNotRegular = "%s: the target file \"%s\" is not a regular file.\n";
// The size comes from the byte limit shifted right by 20 bits, so a limit that is not a whole
// number of MiB is shown rounded down.
constexpr const char* kTooLarge =
    "%s: the target file \"%s\" is larger than %zu MiB; a target curve is a short text file.\n";
constexpr const char* kNotTwoNumbers =
    "%s: target file \"%s\", line %d: expected two numbers, the frequency in Hz and the level in dB.\n";
constexpr const char* kNotDecimal =
    "%s: target file \"%s\", line %d: numbers must be written in decimal (digits, a point, an exponent).\n";
constexpr const char* kNulByte = "%s: target file \"%s\", line %d: it holds a NUL byte; a target is a text file.\n";
constexpr const char* kFrequencyNotPositive = "%s: target file \"%s\", line %d: the frequency must be above 0 Hz.\n";
constexpr const char* kNotIncreasing =
    "%s: target file \"%s\", line %d: the frequency is not above the one on the line before.\n";
constexpr const char* kLevelOutOfRange =
    "%s: target file \"%s\", line %d: the level must lie between -%.0f and +%.0f dB.\n";
constexpr const char* kTooFewPoints = "%s: target file \"%s\": it holds fewer than two frequencies.\n";
}  // namespace msg

constexpr int kFailure = 1;
constexpr double kPi = 3.14159265358979323846;
// Default correction range and the reference band.
constexpr double kFlatLow = 20.0;
constexpr double kFlatHigh = 20000.0;
// At 44100 Hz this gives 19845 Hz and lowers the flat range's upper end; at 48000 Hz it gives
// 21600 Hz, so kFlatHigh decides.
constexpr double kFlatHighOfRate = 0.45;
constexpr double kReferenceLow = 200.0;
constexpr double kReferenceHigh = 2000.0;
constexpr double kEdgeBlend = 1.0 / 6.0;  // octaves

// The fields of a line, split at blanks and tabs (also a final '\r').
std::vector<std::string> fields_of(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t at = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (at < line.size()) {
        while (at < line.size() && blank(line[at]))
            ++at;
        const std::size_t start = at;
        while (at < line.size() && !blank(line[at]))
            ++at;
        // Blanks at the end of a line leave at equal to start, so no field is ever empty;
        // room_target_read relies on that when it looks at fields[0][0].
        if (at > start)
            fields.push_back(line.substr(start, at - start));
    }
    return fields;
}

// Whether text is a finite number in another notation (hex), so that the
// message can say what is wrong with it.
bool other_notation(const std::string& text)
{
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The whole field must be consumed: "0x10" passes, "10dB" does not. strtod also reads "inf"
    // and "nan", which isfinite turns away.
    return end != text.c_str() && *end == '\0' && std::isfinite(value);
}

// The whole file, which must be a regular one of at most
// kRoomTargetLargestFile bytes.
std::string target_text(const char* path, const char* procname)
{
    const file_ptr file(regular_file_open(path));
    // errno has to be read before any other call can change it: it alone tells a path that is not
    // a regular file from one that cannot be opened.
    if (!file)
        fail_exit(kFailure, errno == REGULAR_FILE_NOT_REGULAR ? msg::kNotRegular : msg::kUnreadable, procname, path);
    std::string text;
    std::array<char, 65536> block{};
    for (;;) {
        const std::size_t got = std::fread(block.data(), 1, block.size(), file.get());
        // Tested before the append, so text never grows past the limit; a file of exactly that
        // size is accepted.
        if (text.size() + got > kRoomTargetLargestFile)
            fail_exit(kFailure, msg::kTooLarge, procname, path, kRoomTargetLargestFile >> 20);
        text.append(block.data(), got);
        // A short read means either the end of the file or an error; the ferror test after the
        // loop tells them apart, so a partly read file is not taken for a whole one.
        if (got < block.size())
            break;
    }
    if (std::ferror(file.get()))
        fail_exit(kFailure, msg::kUnreadable, procname, path);
    return text;
}

}  // namespace

// Returns at least two points in strictly increasing frequency; the first line that breaks a rule
// ends the process with its number.
std::vector<room_target_point> room_target_read(const char* path, const char* procname)
{
    std::istringstream in(target_text(path, procname));
    std::vector<room_target_point> points;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so the number in a message is the
        // line's place in the file.
        ++number;
        // A NUL would end the text that the number readers see.
        if (line.find('\0') != std::string::npos)
            fail_exit(kFailure, msg::kNulByte, procname, path, number);
        const std::vector<std::string> fields = fields_of(line);
        // A '#' opens a comment only as the first character of the first field; after the two
        // numbers it counts as a further field and the line is refused.
        if (fields.empty() || fields[0][0] == '#')
            continue;
        if (fields.size() != 2)
            fail_exit(kFailure, msg::kNotTwoNumbers, procname, path, number);
        // The notation is checked before any conversion, so that a hexadecimal number gets its own
        // message.
        for (const std::string& field : fields)
            if (!decimal_syntax(field))
                fail_exit(kFailure, other_notation(field) ? msg::kNotDecimal : msg::kNotTwoNumbers, procname, path,
                          number);
        room_target_point p{};
        if (!decimal_number(fields[0], p.frequency_hz) || !decimal_number(fields[1], p.level_db))
            fail_exit(kFailure, msg::kNotTwoNumbers, procname, path, number);
        if (!(p.frequency_hz > 0.0))
            fail_exit(kFailure, msg::kFrequencyNotPositive, procname, path, number);
        if (std::fabs(p.level_db) > kRoomTargetLevelLimitDb)
            fail_exit(kFailure, msg::kLevelOutOfRange, procname, path, number, kRoomTargetLevelLimitDb,
                      kRoomTargetLevelLimitDb);
        // Equal frequencies are refused too: level_db searches the points by order and divides by
        // the logarithm of the ratio of two neighbours, which would be zero.
        if (!points.empty() && !(p.frequency_hz > points.back().frequency_hz))
            fail_exit(kFailure, msg::kNotIncreasing, procname, path, number);
        points.push_back(p);
    }
    // An empty list means a flat target to room_target_curve, so a file with nothing but comments
    // must not get through as one.
    if (points.size() < 2)
        fail_exit(kFailure, msg::kTooFewPoints, procname, path);
    return points;
}

room_target_curve::room_target_curve(const std::vector<room_target_point>& points, double rate) : points_(points)
{
    if (points_.empty()) {
        low_ = kFlatLow;
        high_ = std::min(kFlatHigh, kFlatHighOfRate * rate);
    } else {
        low_ = points_.front().frequency_hz;
        // Never into the converters' anti-alias roll-off.
        high_ = std::min(points_.back().frequency_hz, kFlatHighOfRate * rate);
    }
}

// first_gain subtracts the curve's mean over the reference band, so adding a constant to every
// level of a target leaves the filter unchanged.
double room_target_curve::level_db(double f) const
{
    if (points_.empty())
        return 0.0;
    if (f <= points_.front().frequency_hz)
        return points_.front().level_db;
    if (f >= points_.back().frequency_hz)
        return points_.back().level_db;
    // The two returns above leave f strictly between the first and last points, so after is
    // neither begin() nor end() and the point before it exists.
    const auto after = std::upper_bound(points_.begin(), points_.end(), f,
                                        [](double v, const room_target_point& p) { return v < p.frequency_hz; });
    const auto before = after - 1;
    // Linear in dB over log frequency: between 100 Hz at 0 dB and 400 Hz at -6 dB, 200 Hz gives a
    // = 0.5 and -3 dB.
    const double a = std::log(f / before->frequency_hz) / std::log(after->frequency_hz / before->frequency_hz);
    return before->level_db + a * (after->level_db - before->level_db);
}

double room_target_curve::inside(double f) const
{
    // This also catches f = 0, which first_gain passes for bin 0, before a logarithm is taken of
    // it.
    if (empty_range() || f <= low_ || f >= high_)
        return 0.0;
    const double octaves = std::log2(high_ / low_);
    // In a range narrower than 1/3 octave each blend takes half of it, so the two meet in the
    // middle, where the weight just reaches 1.
    const double blend = std::min(kEdgeBlend, octaves / 2);
    const double from_edge = std::min(std::log2(f / low_), std::log2(high_ / f));
    if (from_edge >= blend)
        return 1.0;
    // A raised cosine lying wholly inside the range: with low_ at 20 Hz, 1/12 octave above it
    // (about 21.2 Hz) is half of the blend and weighs 0.5.
    return 0.5 - 0.5 * std::cos(kPi * from_edge / blend);
}

void room_target_curve::reference_band(double& f1, double& f2) const
{
    f1 = std::max(kReferenceLow, low_);
    f2 = std::min(kReferenceHigh, high_);
    // A target from 40 to 150 Hz gives f1 = 200 and f2 = 150, so its whole range serves instead;
    // one from 500 Hz to 8 kHz keeps the overlap, 500 Hz to 2 kHz.
    if (!(f2 > f1)) {
        f1 = low_;
        f2 = high_;
    }
}
