// SPDX-License-Identifier: GPL-3.0-or-later
// What the tests of whole irmeter runs through the simulated card share: the
// room, the run (measured again where the machine dropped samples), WAVE
// files as channels, spectra by FFTW and the 1/3-octave comparison of a
// measured impulse with the room it came from.
#ifndef ROOMTOOLS_TESTS_IRMETER_CARD_CHECKS_H
#define ROOMTOOLS_TESTS_IRMETER_CARD_CHECKS_H

#include <gtest/gtest.h>

#include <complex>
#include <iostream>
#include <string>
#include <vector>

#include "pcm_card_testing.h"
#include "process.h"

namespace irmeter_card {

inline constexpr int kRate = 48000;
using Channel = std::vector<double>;
using Spectrum = std::vector<std::complex<double>>;

// Every channel of a WAVE file; and channels written as one at kRate.
std::vector<Channel> load(const std::string& path);
void save(const std::vector<Channel>& channels, const std::string& path);

// The spectrum of x, cut or zero-padded to n samples (bins 0 .. n/2), and
// back (scaled by 1/n).
Spectrum spectrum(const Channel& x, int n);
Channel signal_of(Spectrum x, int n);

// The largest difference, in dB, of the 1/3-octave bands from 31.5 Hz to
// 16 kHz of measured from those of room over measured's length, once the
// level of the whole (the impulse is scaled to peak 1) is set aside.
double worst_band_error_db(const Channel& measured, const Channel& room);

// The drift irmeter reported ("capture clock +20.03 ppm against
// playback"), and whether it did.
bool reported_drift(const std::string& err, const std::string& program, double& ppm);

// The names of the files in folder, sorted.
std::vector<std::string> names_in(const std::string& folder);

// A run of irmeter in a folder of its own, with a room of two loudspeakers
// 380 samples apart.
class IrmeterCardTest : public ::testing::Test {
protected:
    std::string make_room()
    {
        const std::string room = dir.file("room.wav");
        const RunResult made = run_program({SIMCARD_ROOMGEN, room, "48000", "24000", "0.3", "5", "150:0.12", "530:-0.09"});
        EXPECT_EQ(made.status, 0) << made.err;
        return room;
    }
    // A busy machine that drops samples makes irmeter warn; the measurement
    // is then taken again, up to three times.
    RunResult measure(const SimulatedCard& card, const std::vector<std::string>& args, bool two_cards)
    {
        std::vector<std::string> argv = {program_path("irmeter")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = {card.environment()};
        if (two_cards) {
            env.emplace_back("AUDIO_PLAYBACK_DEVICE=hw:0");
            env.emplace_back("AUDIO_CAPTURE_DEVICE=hw:1");
        }
        RunResult r;
        for (int attempt = 0; attempt < 3; ++attempt) {
            r = run_program(argv, env, 120.0, dir.path());
            if (r.err.find("dropouts during the measurement") == std::string::npos)
                break;
            std::cerr << "dropouts, measuring again:\n" << r.err;
        }
        return r;
    }
    TempDir dir;
};

}  // namespace irmeter_card

#endif
