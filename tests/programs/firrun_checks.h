// SPDX-License-Identifier: GPL-3.0-or-later
// What the tests of firrun share: the run, noise, the convolution expected
// and its comparison with the result, and a folder with the run's files.
#ifndef ROOMTOOLS_TESTS_FIRRUN_CHECKS_H
#define ROOMTOOLS_TESTS_FIRRUN_CHECKS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "process.h"
#include "program_checks.h"
#include "reference_signals.h"
#include "wave_files.h"

namespace firrun_checks {

inline RunResult firrun(const std::vector<std::string>& args) { return run_built("firrun", args); }

// Noise at half full scale unless told otherwise.
inline Signal noise(std::size_t n, unsigned seed, double level = 0.5) { return random_signal(n, seed, level); }

// Linear convolution, summed in long double, with the trailing zero the
// program writes.
inline Signal convolve(const Signal& h, const Signal& x) { return plain_convolution(h, x, h.size() + x.size()); }

// Scales all channels together to a peak of 1.
inline void normalise(std::vector<Signal>& channels)
{
    double peak = 0.0;
    for (const auto& c : channels)
        for (double v : c)
            peak = std::max(peak, std::fabs(v));
    for (auto& c : channels)
        for (double& v : c)
            v /= peak;
}

// Largest difference, in dB relative to full scale (the result's peak is 1).
inline double worst_error_db(const SOUND* got, const std::vector<Signal>& expected)
{
    double worst = 0.0;
    for (std::size_t c = 0; c < expected.size(); ++c)
        for (std::size_t i = 0; i < expected[c].size(); ++i)
            worst = std::max(worst, std::fabs(got->buffs[c][i] - expected[c][i]));
    return worst == 0.0 ? -400.0 : 20.0 * std::log10(worst);
}

// The result is stored as 32-bit float: about -150 dB of rounding.
inline constexpr double kFloatDb = -130.0;

class Firrun : public ::testing::Test {
protected:
    TempDir dir_;
    std::string kernel_ = dir_.file("kernel.wav");
    std::string input_ = dir_.file("in.wav");
    std::string output_ = dir_.file("out.wav");

    SoundPtr run_ok(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = extra;
        args.insert(args.end(), {kernel_, input_, output_});
        const RunResult r = firrun(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        return SoundPtr(wave_read(output_.c_str()));
    }
};

}  // namespace firrun_checks

#endif
