// SPDX-License-Identifier: GPL-3.0-or-later
// Our WAVE files against an independent reader and writer: sox.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "process.h"
#include "audio/sound.h"

namespace {

// Two directions are checked here. In the first, sox synthesises WAVE files, and wave_read must
// return the very samples that sox itself decodes from them. In the second, wave_write produces
// the file, and sox must report the right header and decode the same samples as wave_read. Both
// directions get sox's view of the samples as a headerless dump of doubles. The loops reuse one
// file name per test, so each pass must write its file before anything reads it.
const char* const kSox = "/usr/bin/sox";

// What sox decodes from a file, as doubles in frame order.
std::vector<double> sox_samples(const TempDir& dir, const std::string& wav)
{
    const std::string raw = dir.file("sox.f64");
    // -D switches off sox's dither, which would add noise and break the exact comparison. Raw
    // output has no header, so the file holds nothing but 8-byte doubles.
    const RunResult r = run_program({kSox, "-D", wav, "-t", "raw", "-e", "floating-point", "-b", "64", raw});
    // EXPECT, not ASSERT: a fatal assertion needs a function that returns void.
    EXPECT_EQ(r.status, 0) << r.err;
    const auto bytes = read_file_bytes(raw);
    std::vector<double> v(bytes.size() / 8);
    std::memcpy(v.data(), bytes.data(), v.size() * 8);
    return v;
}

std::string sox_info(const std::string& wav)
{
    const RunResult r = run_program({kSox, "--i", wav});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(SoundWithSox, FilesWrittenBySoxReadAsSoxDecodesThem)
{
    if (!file_exists(kSox))
        GTEST_FAIL() << "sox is needed; scripts/setup.sh installs it";
    struct Case {
        const char* name;
        std::vector<std::string> encoding;
        int channels;
    };
    const Case cases[] = {
        {"16-bit stereo", {"-b", "16"}, 2},
        {"16-bit, 3 channels (extensible)", {"-b", "16"}, 3},
        {"24-bit (extensible)", {"-b", "24"}, 2},
        {"32-bit integer", {"-b", "32"}, 1},
        {"32-bit float (fact chunk)", {"-e", "floating-point", "-b", "32"}, 2},
        {"64-bit float", {"-e", "floating-point", "-b", "64"}, 1},
        {"32-bit float, 6 channels", {"-e", "floating-point", "-b", "32"}, 6},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string wav = dir.file("sox.wav");
        std::vector<std::string> args = {kSox, "-D", "-n", "-r", "44100", "-c", std::to_string(c.channels)};
        args.insert(args.end(), c.encoding.begin(), c.encoding.end());
        // Options before a file name apply to that file, so the encoding goes in front of the
        // output path and the effects after it. The two tones go to different channels, so swapped
        // channels would show.
        args.insert(args.end(), {wav, "synth", "0.05", "sine", "440", "sine", "1000", "gain", "-1"});
        const RunResult made = run_program(args);
        // Fatal, because after a failed run the name could still hold the previous case's file.
        ASSERT_EQ(made.status, 0) << c.name << made.err;

        const std::vector<double> expected = sox_samples(dir, wav);
        SOUND* s = wave_read(wav.c_str());
        ASSERT_EQ(s->nchannel, c.channels) << c.name;
        EXPECT_EQ(s->samplerate, 44100) << c.name;
        // nsample counts frames while sox's dump counts single values, hence the product. Both
        // size checks are fatal because the loops below index by them.
        ASSERT_EQ(static_cast<std::size_t>(s->nsample) * c.channels, expected.size()) << c.name;
        // Equality is exact: integers and floats of all these widths fit in a double without
        // rounding.
        for (int i = 0; i < s->nsample; ++i)
            for (int ch = 0; ch < c.channels; ++ch)
                ASSERT_EQ(s->buffs[ch][i], expected[static_cast<std::size_t>(i) * c.channels + ch])
                    << c.name << " frame " << i << " channel " << ch;
        sound_delete(s);
    }
}

TEST(SoundWithSox, SoxReadsOurFilesWithTheRightHeader)
{
    if (!file_exists(kSox))
        GTEST_FAIL() << "sox is needed; scripts/setup.sh installs it";
    TempDir dir;
    SOUND* s = sound_create(3, 1000, 96000);
    // The values stay between -0.5 and 0.499, so wave_write has nothing to clip and the second
    // format starts from the same record. For example, c = 0, i = 400 gives 1200 % 1000 = 200,
    // hence -0.3.
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 1000; ++i)
            s->buffs[c][i] = 0.001 * ((i * (c + 3)) % 1000) - 0.5;
    struct Case {
        int format;
        const char* encoding;
        const char* precision;
    };
    for (const Case c : {Case{3, "32-bit Floating Point PCM", "25-bit"}, Case{1, "16-bit Signed Integer PCM", "16-bit"}}) {
        const std::string wav = dir.file("ours.wav");
        wave_write(s, wav.c_str(), c.format);
        const std::string info = sox_info(wav);
        EXPECT_NE(info.find("Channels       : 3"), std::string::npos) << info;
        EXPECT_NE(info.find("Sample Rate    : 96000"), std::string::npos) << info;
        EXPECT_NE(info.find(std::string("Precision      : ") + c.precision), std::string::npos) << info;
        // sox counts frames here, not the 3000 single values.
        EXPECT_NE(info.find("1000 samples"), std::string::npos) << info;
        EXPECT_NE(info.find(std::string("Sample Encoding: ") + c.encoding), std::string::npos) << info;

        // sox sees the same samples we read back (to its 32-bit internal
        // resolution): the trailing block is not data.
        const std::vector<double> decoded = sox_samples(dir, wav);
        SOUND* back = wave_read(wav.c_str());
        ASSERT_EQ(decoded.size(), 3000u);
        for (int i = 0; i < 1000; ++i)
            for (int ch = 0; ch < 3; ++ch)
                ASSERT_NEAR(decoded[static_cast<std::size_t>(i) * 3 + ch], back->buffs[ch][i], 1e-9);
        sound_delete(back);
    }
    sound_delete(s);
}

}  // namespace
