// SPDX-License-Identifier: GPL-3.0-or-later
// roomgen, run as a user runs it, its WAVE files read back.
#include "process.h"
#include "audio/sound.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// An argument of "@" stands for the output path inside dir, so a test can put options before it.
// On failure the result is null and a test failure is already recorded; otherwise the caller must
// release the sound with sound_delete.
SOUND* make_room(const TempDir& dir, const std::vector<std::string>& args, const std::string& name = "room.wav")
{
    std::vector<std::string> argv{SIMCARD_ROOMGEN};
    for (const auto& a : args)
        argv.push_back(a == "@" ? dir.file(name) : a);
    const RunResult r = run_program(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? wave_read(dir.file(name).c_str()) : nullptr;
}

// Reverberation time from the Schroeder decay of h[from..]: the slope of the
// decay between -5 and -25 dB, extended to 60 dB.
double measured_rt60(const double* h, int n, int from, int rate)
{
    // The energy still to come at each sample, summed backwards. The extra last element stays zero
    // and starts the recursion.
    std::vector<double> edc(static_cast<std::size_t>(n - from) + 1, 0.0);
    for (int k = n - 1; k >= from; --k)
        edc[static_cast<std::size_t>(k - from)] = edc[static_cast<std::size_t>(k - from) + 1] + h[k] * h[k];
    int at5 = -1, at25 = -1;
    // The final zero element is left out, since its logarithm would be minus infinity. The curve
    // starts at 0 dB, as each value is divided by the total energy.
    for (std::size_t k = 0; k < edc.size() - 1; ++k) {
        const double db = 10.0 * std::log10(edc[k] / edc[0]);
        if (at5 < 0 && db <= -5.0)
            at5 = static_cast<int>(k);
        if (at25 < 0 && db <= -25.0)
            at25 = static_cast<int>(k);
    }
    // A decay that never reaches -25 dB cannot be measured; the 0.0 then fails the caller's
    // comparison.
    if (at5 < 0 || at25 < 0)
        return 0.0;
    // The two points lie 20 dB apart, a third of 60 dB: 4800 samples at 48000 Hz are 0.1 s and
    // give 0.3 s.
    return 3.0 * static_cast<double>(at25 - at5) / rate;
}

TEST(Roomgen, DirectSoundOnlyIsOnePulsePerChannelAtItsDelayAndLevel)
{
    TempDir dir;
    SOUND* s = make_room(dir, {"--e", "@", "48000", "1000", "0.3", "1", "0:1.0", "37:-0.5", "999:0.25"});
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->nchannel, 3);
    ASSERT_EQ(s->nsample, 1000);
    ASSERT_EQ(s->samplerate, 48000);
    // The delays include both ends of the range, the first and the last of the 1000 samples.
    const int delays[] = {0, 37, 999};
    // All three levels are exact in binary floating point, so the samples can be compared without
    // a tolerance.
    const double levels[] = {1.0, -0.5, 0.25};
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 1000; ++k)
            ASSERT_EQ(s->buffs[c][k], k == delays[c] ? levels[c] : 0.0) << "channel " << c << " sample " << k;
    sound_delete(s);
}

TEST(Roomgen, RoomHasDirectSoundReflectionsAndTheRequestedDecay)
{
    TempDir dir;
    struct Case {
        int rate;
        double rt60;
    };
    for (const Case& t : {Case{48000, 0.3}, Case{96000, 0.6}}) {
        // 1.2 times the reverberation time, about 17280 samples in the first case, leaves room for
        // some 72 dB of decay, well beyond the -25 dB point the measurement needs.
        const int n = static_cast<int>(t.rt60 * t.rate * 1.2);
        SOUND* s = make_room(dir, {"@", std::to_string(t.rate), std::to_string(n), std::to_string(t.rt60), "5", "100:0.5", "700:0.8"});
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->nchannel, 2);
        const int delays[] = {100, 700};
        const double levels[] = {0.5, 0.8};
        for (int c = 0; c < 2; ++c) {
            const double* h = s->buffs[c];
            for (int k = 0; k < delays[c]; ++k)
                ASSERT_EQ(h[k], 0.0) << "sound before the direct sound, channel " << c;
            // Unlike in the test above, 0.8 has no exact binary form, so a small tolerance is
            // needed.
            EXPECT_NEAR(h[delays[c]], levels[c], 1e-6);
            // Early reflections: a few strong peaks within 30 ms, none as strong as the direct sound.
            int strong = 0;
            for (int k = delays[c] + 1; k <= delays[c] + t.rate * 3 / 100; ++k) {
                EXPECT_LT(std::abs(h[k]), levels[c]);
                // The comparison adds 1 for each sample of at least 15 percent of the direct
                // level, 0.075 for a level of 0.5. It counts samples, whatever their sign.
                strong += std::abs(h[k]) >= 0.15 * levels[c];
            }
            EXPECT_GE(strong, 6);
            // The measurement starts 50 ms after the direct sound, past the 30 ms of early
            // reflections checked above, so that these strong peaks do not distort the slope.
            const double rt = measured_rt60(h, n, delays[c] + t.rate / 20, t.rate);
            EXPECT_NEAR(rt, t.rt60, 0.15 * t.rt60) << "rate " << t.rate << " channel " << c;
        }
        sound_delete(s);
    }
}

TEST(Roomgen, SameSeedSameFileOtherSeedOtherFile)
{
    TempDir dir;
    const std::vector<std::string> args{"48000", "4800", "0.1"};
    auto run = [&](const std::string& name, const std::string& seed) {
        std::vector<std::string> argv{SIMCARD_ROOMGEN, dir.file(name)};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {seed, "10:0.5", "20:0.5"});
        EXPECT_EQ(run_program(argv).status, 0);
        return read_file_bytes(dir.file(name));
    };
    const auto a = run("a.wav", "9");
    // Whole files are compared byte for byte, so nothing that varies between runs, such as a time
    // or the file's name, may get into the output.
    EXPECT_EQ(a, run("b.wav", "9"));
    EXPECT_NE(a, run("c.wav", "10"));
    // The channels of one file differ too.
    SOUND* s = wave_read(dir.file("a.wav").c_str());
    int same = 0;
    for (int k = 100; k < 4800; ++k)
        same += s->buffs[0][k - 10] == s->buffs[1][k - 20];
    EXPECT_LT(same, 100);
    sound_delete(s);
}

TEST(Roomgen, BadArgumentsAreRefused)
{
    TempDir dir;
    const std::string out = dir.file("room.wav");
    const std::vector<std::vector<std::string>> cases = {
        {out, "48000", "1000", "0.3", "1"},                 // no channel
        {out, "48000", "1000", "0.3", "1", "10"},           // no level
        {out, "48000", "1000", "0.3", "1", "10:loud"},
        {out, "48000", "1000", "0.3", "1", "1000:0.5"},     // delay beyond the length
        {out, "48000", "1000", "-1", "1", "10:0.5"},
        {out, "fast", "1000", "0.3", "1", "10:0.5"},
        {out, "48000", "0", "0.3", "1", "10:0.5"},
        {out, "48000", "1000", "0.3", "1", "1:1", "1:1", "1:1", "1:1", "1:1", "1:1", "1:1", "1:1", "1:1"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv{SIMCARD_ROOMGEN};
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult r = run_program(argv);
        // A refusal means exit status 2, a message on the error stream and no output file. All
        // cases share one path, so a file left by one would fail the later ones too.
        EXPECT_EQ(r.status, 2) << args.back();
        EXPECT_FALSE(r.err.empty());
        EXPECT_FALSE(file_exists(out)) << args.back();
    }
    const RunResult help = run_program({SIMCARD_ROOMGEN, "--?"});
    EXPECT_EQ(help.status, 0);
    // The help text is expected on the error stream, although the exit status is 0.
    EXPECT_NE(help.err.find("<Delay:Level>"), std::string::npos);
}

} // namespace
