// SPDX-License-Identifier: GPL-3.0-or-later
#include "calibration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/cmdline.h"
#include "base/fail.h"
#include "settings.h"
#include "spectral/real_fft.h"

namespace {

namespace msg {
constexpr const char* kUnreadable = "%s: cannot read the calibration file %s\n";
constexpr const char* kTooLarge = "%s: calibration file %s: larger than %zu MiB; a calibration is a short text file\n";
constexpr const char* kRefused = "%s: calibration file %s: %s\n";
}  // namespace msg

constexpr std::size_t kMiB = std::size_t{1} << 20;

bool skipped_line(std::string_view line)
{
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return true;
    const char c = line[first];
    return c == '#' || c == '"' || c == '*';
}

// How a word fails to be a number.
enum class Word { number, not_a_number, not_decimal, out_of_range };

// A decimal number as the target reader takes one: an optional sign, digits
// with an optional point, an optional exponent. Not hex, and not the
// locale's forms, which strtod would take. "inf" and "nan" are read, to be
// refused as numbers that are not finite.
Word number_of(std::string_view word, double& value)
{
    std::string_view digits = word;
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && word.front() == '+'))
        return Word::not_a_number;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc::result_out_of_range && end == digits.data() + digits.size())
        return Word::out_of_range;
    if (error == std::errc() && end == digits.data() + digits.size())
        return Word::number;
    // Another notation of a finite number, so that the refusal can say so.
    const std::string text(word);
    char* stop = nullptr;
    const double other = std::strtod(text.c_str(), &stop);
    return stop == text.c_str() + text.size() && std::isfinite(other) ? Word::not_decimal : Word::not_a_number;
}

// The numbers of a line, or how its first word that is not one fails.
Word numbers_of(std::string_view line, std::vector<double>& numbers)
{
    numbers.clear();
    std::size_t at = 0;
    while (true) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string_view::npos)
            return Word::number;
        const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
        double value = 0.0;
        const Word w = number_of(line.substr(at, end - at), value);
        if (w != Word::number)
            return w;
        numbers.push_back(value);
        at = end;
    }
}

std::string line_reason(std::size_t line, const std::string& what)
{
    return "line " + std::to_string(line) + ": " + what;
}

// Closes a descriptor when it goes.
struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
};

enum class Read { ok, unreadable, too_large };

// The whole text of a regular file of at most kLargestCalibrationBytes. The
// open does not wait (a FIFO would block it until a writer came), and a
// FIFO, a device or a folder is not read at all.
Read read_text(const char* path, std::string& text)
{
    Descriptor file{open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    struct stat st {};
    if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return Read::unreadable;
    if (static_cast<unsigned long long>(st.st_size) > kLargestCalibrationBytes)
        return Read::too_large;
    // The size is only what the file held at the look: it is read in
    // blocks, and refused as soon as it outgrows the limit.
    text.clear();
    text.reserve(static_cast<std::size_t>(st.st_size));
    char block[65536];
    while (true) {
        const ssize_t got = read(file.fd, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Read::unreadable;
        if (got == 0)
            return Read::ok;
        if (text.size() + static_cast<std::size_t>(got) > kLargestCalibrationBytes)
            return Read::too_large;
        text.append(block, static_cast<std::size_t>(got));
    }
}

}  // namespace

bool calibration_parse(std::string_view text, std::vector<calibration_point>& points, std::string& reason)
{
    points.clear();
    // A byte-order mark, as some editors write it.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    std::vector<double> numbers;
    std::size_t number = 0;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        ++number;
        // Anywhere, a comment included: the file is not text.
        if (line.find('\0') != std::string_view::npos) {
            reason = line_reason(number, "a NUL byte; a calibration is a text file");
            return false;
        }
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (skipped_line(line))
            continue;
        const Word w = numbers_of(line, numbers);
        if (w == Word::not_decimal) {
            reason = line_reason(number, "numbers must be written in decimal (digits, a point, an exponent)");
            return false;
        }
        if (w == Word::out_of_range) {
            reason = line_reason(number, "a number beyond the range of a double");
            return false;
        }
        if (w != Word::number || numbers.size() < 2 || numbers.size() > 3) {
            reason = line_reason(number, "neither \"frequency_Hz deviation_dB [phase_deg]\" nor a header line");
            return false;
        }
        if (!std::all_of(numbers.begin(), numbers.end(), [](double v) { return std::isfinite(v); })) {
            reason = line_reason(number, "a number that is not finite");
            return false;
        }
        const calibration_point p{numbers[0], numbers[1]};
        if (!(p.hz > 0.0)) {
            reason = line_reason(number, "the frequency must be above 0 Hz");
            return false;
        }
        // Below the normal numbers, the ratios of the interpolation lose
        // their digits or overflow.
        if (!std::isnormal(p.hz)) {
            reason = line_reason(number, "a frequency too close to 0 Hz to compute with");
            return false;
        }
        if (!points.empty() && !(p.hz > points.back().hz)) {
            reason = line_reason(number, "the frequencies must ascend");
            return false;
        }
        // The interpolation divides by the log of this ratio, which
        // overflows between the far ends of the doubles.
        if (!points.empty()) {
            const double span = std::log(p.hz / points.back().hz);
            if (!(span > 0.0) || !std::isfinite(span)) {
                reason = line_reason(number, "a frequency too far above the one before to interpolate between");
                return false;
            }
        }
        if (std::fabs(p.db) > kMostCalibrationDb) {
            reason = line_reason(number, "a deviation beyond +-40 dB");
            return false;
        }
        points.push_back(p);
    }
    if (points.size() < 2) {
        reason = "fewer than 2 points";
        return false;
    }
    return true;
}

std::vector<calibration_point> calibration_read(const char* path)
{
    std::string text;
    const Read r = read_text(path, text);
    if (r == Read::too_large)
        fail_exit(EXIT_USAGE_ERROR, msg::kTooLarge, Procname, path, kLargestCalibrationBytes / kMiB);
    if (r != Read::ok)
        fail_exit(EXIT_USAGE_ERROR, msg::kUnreadable, Procname, path);
    std::vector<calibration_point> points;
    std::string reason;
    if (!calibration_parse(text, points, reason))
        fail_exit(EXIT_USAGE_ERROR, msg::kRefused, Procname, path, reason.c_str());
    return points;
}

double calibration_deviation_db(const std::vector<calibration_point>& points, double hz)
{
    if (hz <= points.front().hz)
        return points.front().db;
    if (hz >= points.back().hz)
        return points.back().db;
    const auto above = std::upper_bound(points.begin(), points.end(), hz,
                                        [](double f, const calibration_point& p) { return f < p.hz; });
    const calibration_point& hi = *above;
    const calibration_point& lo = *(above - 1);
    const double t = std::log(hz / lo.hz) / std::log(hi.hz / lo.hz);
    return lo.db + t * (hi.db - lo.db);
}

void calibration_apply(const std::vector<calibration_point>& points, SOUND* periodic)
{
    const int n = periodic->nsample;
    const int bins = n / 2 + 1;
    real_fft fft(n);
    // The real cepstrum of the correction's log magnitude (even in
    // frequency, so real and even in time).
    for (int k = 0; k < bins; ++k) {
        const double hz = static_cast<double>(k) * periodic->samplerate / n;
        fft.freq()[k] = {-calibration_deviation_db(points, hz) * std::log(10.0) / 20.0, 0.0};
    }
    fft.backward();
    // Folded onto positive quefrencies, it is the cepstrum of the
    // minimum-phase filter with that magnitude.
    double* c = fft.time();
    for (int i = 0; i < n; ++i) {
        const double scaled = c[i] / n;
        c[i] = i == 0 || 2 * i == n ? scaled : (2 * i < n ? 2.0 * scaled : 0.0);
    }
    fft.forward();
    std::vector<std::complex<double>> filter(static_cast<std::size_t>(bins));
    for (int k = 0; k < bins; ++k)
        filter[static_cast<std::size_t>(k)] = std::exp(fft.freq()[k]);

    for (int ch = 0; ch < periodic->nchannel; ++ch) {
        std::copy_n(periodic->buffs[ch], n, fft.time());
        fft.forward();
        for (int k = 0; k < bins; ++k)
            fft.freq()[k] *= filter[static_cast<std::size_t>(k)] / static_cast<double>(n);
        fft.backward();
        std::copy_n(fft.time(), n, periodic->buffs[ch]);
    }
}
