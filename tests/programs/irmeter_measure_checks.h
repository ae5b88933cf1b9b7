// SPDX-License-Identifier: GPL-3.0-or-later
// What the tests of irmeter measuring a simulated room share: WAVE files as
// channels, spectra and lags by FFTW, the measured impulse against the room,
// the lines of irmeter's report, and a run of it in a folder of its own.
#ifndef ROOMTOOLS_TESTS_IRMETER_MEASURE_CHECKS_H
#define ROOMTOOLS_TESTS_IRMETER_MEASURE_CHECKS_H

#include <gtest/gtest.h>

#include <complex>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "pcm_card_testing.h"
#include "process.h"

namespace irmeter_measure {

using Channel = std::vector<double>;

struct Wave {
    int nchannel = 0;
    int nsample = 0;
    int samplerate = 0;
    std::vector<Channel> channels;
};

Wave load(const std::string& path);

int fft_size(std::size_t length);

std::vector<std::complex<double>> spectrum(const Channel& x, int n);

// Where truth starts inside measured: the lag of the largest cross-correlation.
int lag_of(const Channel& measured, const Channel& truth);

int wrap(long index, int period);

struct Match {
    double correlation;
    double error_floor_db;  // RMS error after the best gain, re the peak
};

Match compare(const Channel& measured, int lag, const Channel& truth, int span);

// One line of the --m report.
struct ReportLine {
    int channel = -1;
    int delay = 0;
    double delay_ms = 0;
    double input_peak_db = 0;
    double impulse_to_noise_db = 0;
};

// printf into a string.
template <typename... Args>
std::string format(const char* pattern, Args... args)
{
    char text[512];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

// The rest of line after "<program>: ", or nothing when it is not the
// program's line.
const char* after_name(const std::string& line, const std::string& program);

// The report lines of a run's standard error: each read back and printed
// again in the program's format, so only lines of exactly that format count.
std::vector<ReportLine> report_lines(const std::string& err, const std::string& program);

double peak_of(const Channel& x);

class IrmeterMeasurement : public ::testing::Test {
protected:
    std::string make_room(const std::vector<std::string>& args)
    {
        const std::string room = dir.file("room.wav");
        std::vector<std::string> argv = {SIMCARD_ROOMGEN, room};
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult made = run_program(argv);
        EXPECT_EQ(made.status, 0) << made.err;
        return room;
    }
    RunResult irmeter(const SimulatedCard& card, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {})
    {
        std::vector<std::string> argv = {program_path("irmeter")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> environment = {card.environment()};
        environment.insert(environment.end(), env.begin(), env.end());
        return run_program(argv, environment, 120.0, dir.path());
    }
    // A machine too busy to keep the card fed gives dropouts: irmeter warns
    // and goes on, and the measurement is taken again, up to three times.
    RunResult measure(const SimulatedCard& card, const std::vector<std::string>& args)
    {
        RunResult r;
        for (int attempt = 0; attempt < 3; ++attempt) {
            r = irmeter(card, args);
            if (r.err.find("dropouts during the measurement; the result may be corrupted.\n") == std::string::npos)
                break;
            std::cerr << "dropouts, measuring again:\n" << r.err;
        }
        return r;
    }
    TempDir dir;
};

}  // namespace irmeter_measure

#endif
