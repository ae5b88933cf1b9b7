// SPDX-License-Identifier: GPL-3.0-or-later
#include "calibration.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/cmdline.h"
#include "base/fail.h"
#include "settings.h"
#include "spectral/real_fft.h"

namespace {

namespace msg {
constexpr const char* kUnreadable = "%s: cannot read the calibration file %s\n";
constexpr const char* kRefused = "%s: calibration file %s: %s\n";
}  // namespace msg

bool skipped_line(std::string_view line)
{
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return true;
    const char c = line[first];
    return c == '#' || c == '"' || c == '*';
}

// The numbers of a line, or false when a word is not one.
bool numbers_of(std::string_view line, std::vector<double>& numbers)
{
    numbers.clear();
    std::size_t at = 0;
    while (true) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string_view::npos)
            return true;
        const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
        const std::string word(line.substr(at, end - at));
        char* stop = nullptr;
        errno = 0;
        const double value = std::strtod(word.c_str(), &stop);
        if (stop != word.c_str() + word.size() || word.empty())
            return false;
        numbers.push_back(value);
        at = end;
    }
}

std::string line_reason(int line, const std::string& what) { return "line " + std::to_string(line) + ": " + what; }

}  // namespace

bool calibration_parse(std::string_view text, std::vector<calibration_point>& points, std::string& reason)
{
    points.clear();
    // A byte-order mark, as some editors write it.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    std::vector<double> numbers;
    int number = 0;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (skipped_line(line))
            continue;
        if (!numbers_of(line, numbers) || numbers.size() < 2 || numbers.size() > 3) {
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
        if (!points.empty() && !(p.hz > points.back().hz)) {
            reason = line_reason(number, "the frequencies must ascend");
            return false;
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
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    if (in)
        text << in.rdbuf();
    if (!in || in.bad())
        fail_exit(EXIT_USAGE_ERROR, msg::kUnreadable, Procname, path);
    std::vector<calibration_point> points;
    std::string reason;
    if (!calibration_parse(text.str(), points, reason))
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
