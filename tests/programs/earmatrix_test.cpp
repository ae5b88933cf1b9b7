// SPDX-License-Identifier: GPL-3.0-or-later
// earmatrix run as users run it, on multichannel files written by sox; the
// output is read back through sox as well, so neither side of the check
// relies on this suite's WAVE reader alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "program_checks.h"
#include "wave_files.h"

namespace {

using Signal = std::vector<double>;

// The build supplies SOX_PROGRAM; the value is the first word of each sox command line below.
const std::string kSox = SOX_PROGRAM;

// Takes no working folder, so the tests pass full paths built from their scratch folder.
RunResult earmatrix(const std::vector<std::string>& args) { return run_built("earmatrix", args); }

// A file made by sox: `effects` generate the signal ("synth ..."), one
// generator per channel. Without dither, so that silence stays silent.
void sox_make(const std::string& path, int rate, int channels, const std::vector<std::string>& format,
              const std::vector<std::string>& effects)
{
    // With -n as input there is nothing to read and the effects create the signal. The format
    // options must come just before the path, since sox applies them to the file that follows.
    std::vector<std::string> argv = {kSox, "-D", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels)};
    argv.insert(argv.end(), format.begin(), format.end());
    argv.push_back(path);
    argv.insert(argv.end(), effects.begin(), effects.end());
    const auto r = run_program(argv);
    // A fatal assertion needs a function returning void and leaves only this helper; the calling
    // test goes on after it.
    ASSERT_EQ(r.status, 0) << r.err;
}

// One channel (0-based) of a file, as sox decodes it.
Signal sox_channel(const std::string& path, int channel)
{
    // sox numbers channels from 1, hence the +1. The selected channel arrives on standard output
    // as headerless 64-bit floats.
    const auto r = run_program({kSox, path, "-t", "f64", "-", "remix", std::to_string(channel + 1)});
    EXPECT_EQ(r.status, 0) << r.err;
    // The captured text is really binary data, eight bytes per sample, so 480 samples arrive as
    // 3840 bytes. Copying the bytes avoids reading doubles through a char pointer.
    Signal x(r.out.size() / sizeof(double));
    std::memcpy(x.data(), r.out.data(), x.size() * sizeof(double));
    return x;
}

int sox_channel_count(const std::string& path)
{
    const auto r = run_program({kSox, "--i", "-c", path});
    EXPECT_EQ(r.status, 0) << r.err;
    // stoi ignores the newline after the number, but throws if sox printed no number at all.
    return std::stoi(r.out);
}

// Returns 0 for silent or empty input, a value that expect_scaled_copy rejects before dividing by
// it.
double peak_of(const std::vector<Signal>& channels)
{
    double p = 0.0;
    for (const auto& c : channels)
        for (double v : c)
            p = std::max(p, std::fabs(v));
    return p;
}

// The output must be the given input channels, in that order, divided by one
// common factor: the largest absolute sample of them all.
void expect_scaled_copy(const std::string& out, const std::vector<Signal>& expected_order, const std::string& what)
{
    // Checked first and fatally, because the loop below asks sox for each expected channel by
    // number.
    ASSERT_EQ(sox_channel_count(out), static_cast<int>(expected_order.size())) << what;
    const double peak = peak_of(expected_order);
    ASSERT_GT(peak, 0.0);
    double out_peak = 0.0;
    for (std::size_t c = 0; c < expected_order.size(); ++c) {
        const Signal got = sox_channel(out, static_cast<int>(c));
        ASSERT_EQ(got.size(), expected_order[c].size()) << what << " channel " << c;
        double worst = 0.0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Dividing each channel by the shared peak means that a program scaling channels
            // separately fails here, even with the right order.
            worst = std::max(worst, std::fabs(got[i] - expected_order[c][i] / peak));
            out_peak = std::max(out_peak, std::fabs(got[i]));
        }
        // Rounding to float32 costs at most about 3e-8 for values below 1, so 2e-7 accepts storage
        // error but not a wrong sample or factor.
        EXPECT_LT(worst, 2e-7) << what << " channel " << c;
    }
    // Taken over all channels together, since only the loudest one has to reach full scale.
    EXPECT_NEAR(out_peak, 1.0, 1e-7) << what;
}

TEST(EarMatrix, TwoStereoFilesGiveBADCWithOneCommonScale)
{
    TempDir dir;
    // Different levels in every channel, and the loudest one in the R-ear file.
    sox_make(dir.file("L.wav"), 44100, 2, {"-b", "16"},
             {"synth", "0.05", "sine", "440", "sine", "1000", "remix", "1v0.2", "2v0.4"});
    // The floating-point file next to a 16-bit one also makes the program combine two sample
    // formats.
    sox_make(dir.file("R.wav"), 44100, 2, {"-e", "floating-point", "-b", "32"},
             {"synth", "0.05", "sine", "300", "square", "100", "remix", "1v0.1", "2v0.9"});
    // The inputs are read back after writing, so the 16-bit rounding of the L-ear file is already
    // part of the expected values.
    const Signal a = sox_channel(dir.file("L.wav"), 0), b = sox_channel(dir.file("L.wav"), 1);
    const Signal c = sox_channel(dir.file("R.wav"), 0), d = sox_channel(dir.file("R.wav"), 1);
    const auto r = earmatrix({dir.file("L.wav"), dir.file("R.wav"), dir.file("out.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_float_wave(dir.file("out.wav"));
    // Everything is divided by about 0.9, the level of d. So b should peak near 0.44, a near 0.22,
    // d at 1 and c near 0.11; scaling each file alone would lift b to 1.
    expect_scaled_copy(dir.file("out.wav"), {b, a, d, c}, "stereo pair");
    const auto rate = run_program({kSox, "--i", "-r", dir.file("out.wav")});
    EXPECT_EQ(rate.out, "44100\n");
}

// One pair of channel counts with the output order it must produce. The order has as many entries
// as both files have channels together.
struct LayoutCase {
    const char* name;
    int left_channels;
    int right_channels;
    std::vector<int> order;  // output channel k takes input channel order[k] (R-ear ones numbered after L-ear ones)
};

// Within each file the first channel moves to the end and the others step forward, while a mono
// file stays as it is. For three and two channels, 0 1 2 becomes 1 2 0 and 3 4 becomes 4 3.
TEST(EarMatrix, EachFileIsRotatedByOnePlace)
{
    const std::vector<LayoutCase> cases = {
        {"mono and mono", 1, 1, {0, 1}},
        {"mono and stereo", 1, 2, {0, 2, 1}},
        {"stereo and mono", 2, 1, {1, 0, 2}},
        {"three and two", 3, 2, {1, 2, 0, 4, 3}},
        {"four and four", 4, 4, {1, 2, 3, 0, 5, 6, 7, 4}},
    };
    // One sox generator (type, frequency) per channel, all different.
    const std::vector<std::pair<std::string, std::string>> tones = {
        {"sine", "200"},      {"sine", "310"},  {"square", "120"}, {"sine", "950"},
        {"triangle", "400"}, {"sine", "1500"}, {"sine", "2200"},  {"square", "60"}};
    for (const auto& k : cases) {
        // A fresh folder per case, so that an output left by an earlier case cannot pass for this
        // one's.
        TempDir dir;
        std::vector<std::string> left = {"synth", "0.02"}, right = {"synth", "0.02"};
        for (int i = 0; i < k.left_channels + k.right_channels; ++i) {
            // The tone index runs on from the left file into the right one, so no two of the up to
            // eight channels share a signal and any swap shows up.
            auto& effects = i < k.left_channels ? left : right;
            effects.push_back(tones[static_cast<std::size_t>(i)].first);
            effects.push_back(tones[static_cast<std::size_t>(i)].second);
        }
        // The right file is made quieter. With one common factor it must stay at about 0.6 in the
        // output; a factor per file would raise it to 1.
        right.insert(right.end(), {"vol", "0.6"});
        sox_make(dir.file("L.wav"), 48000, k.left_channels, {"-b", "24"}, left);
        sox_make(dir.file("R.wav"), 48000, k.right_channels, {"-b", "16"}, right);
        // Left channels first, then right ones, which is the numbering that LayoutCase::order
        // uses.
        std::vector<Signal> inputs;
        for (int i = 0; i < k.left_channels; ++i)
            inputs.push_back(sox_channel(dir.file("L.wav"), i));
        for (int i = 0; i < k.right_channels; ++i)
            inputs.push_back(sox_channel(dir.file("R.wav"), i));
        std::vector<Signal> expected;
        for (int from : k.order)
            expected.push_back(inputs[static_cast<std::size_t>(from)]);
        const auto r = earmatrix({dir.file("L.wav"), dir.file("R.wav"), dir.file("out.wav")});
        ASSERT_EQ(r.status, 0) << k.name << ": " << r.err;
        expect_scaled_copy(dir.file("out.wav"), expected, k.name);
    }
}

TEST(EarMatrix, SilentInputsAreWrittenUnscaledWithAWarning)
{
    TempDir dir;
    // trim without a generator cuts 0.01 s out of sox's null input, giving 480 samples of pure
    // silence at 48000 Hz.
    sox_make(dir.file("L.wav"), 48000, 2, {"-b", "16"}, {"trim", "0", "0.01"});
    sox_make(dir.file("R.wav"), 48000, 2, {"-b", "16"}, {"trim", "0", "0.01"});
    const auto r = earmatrix({dir.file("L.wav"), dir.file("R.wav"), dir.file("out.wav")});
    EXPECT_EQ(r.status, 0);
    // The whole error output is compared, so the warning must be the only text, and the status
    // stays 0.
    EXPECT_EQ(r.err, program_path("earmatrix") + ": warning: the result is silent; it was not normalised\n");
    // expect_scaled_copy needs a peak above 0, so the silent file is read directly here. The SOUND
    // must be released with sound_delete at the end.
    SOUND* out = wave_read(dir.file("out.wav").c_str());
    EXPECT_EQ(out->nchannel, 4);
    EXPECT_EQ(out->nsample, 480);
    for (int c = 0; c < out->nchannel; ++c)
        for (int i = 0; i < out->nsample; ++i)
            ASSERT_EQ(out->buffs[c][i], 0.0);
    sound_delete(out);
}

// One command line that must fail, with its exit status and the start of the expected error text.
struct RefusalCase {
    const char* name;
    std::vector<std::string> args;  // "@x" stands for the file x in the scratch folder
    int status;
    std::string message;  // "%s" stands for the program path
};

TEST(EarMatrix, Refusals)
{
    TempDir dir;
    sox_make(dir.file("s48.wav"), 48000, 2, {"-b", "16"}, {"synth", "0.01", "sine", "300"});
    // Given in samples, not seconds: 480 is also the length of s48.wav, so the pair differs in
    // rate alone. The 481 samples of long.wav differ from it by a single sample.
    sox_make(dir.file("s44.wav"), 44100, 2, {"-b", "16"}, {"synth", "480s", "sine", "300"});
    sox_make(dir.file("long.wav"), 48000, 2, {"-b", "16"}, {"synth", "481s", "sine", "300"});
    // Five and four channels make nine, one more than the four and four that the rotation test
    // expects to work.
    sox_make(dir.file("five.wav"), 48000, 5, {"-b", "16"}, {"synth", "0.01", "sine", "300"});
    sox_make(dir.file("four.wav"), 48000, 4, {"-b", "16"}, {"synth", "0.01", "sine", "300"});
    // A float file of the right geometry with one sample that is not a number.
    sox_make(dir.file("nan.wav"), 48000, 2, {"-e", "floating-point", "-b", "32"}, {"synth", "0.01", "sine", "300"});
    // The bit pattern has all exponent bits and the top fraction bit set, a quiet NaN. The wrapper
    // is needed because a fatal failure inside the helper would not stop this test.
    ASSERT_NO_FATAL_FAILURE(patch_float_sample(dir.file("nan.wav"), 101, std::bit_cast<float>(0x7fc00000u)));
    // Twelve bytes shaped like the start of a WAVE file but with RIFX in place of RIFF, so the
    // file opens and must be refused for its contents.
    write_file_bytes(dir.file("junk.wav"), {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'});
    const std::string mismatch = "%s: The input files need to have same sample rate and the number of samples\n";
    // The faulty file stands first in some cases and second in others, so checking only one of the
    // two inputs would not be enough.
    const std::vector<RefusalCase> cases = {
        {"different rates", {"@s48.wav", "@s44.wav", "@o.wav"}, 1, mismatch},
        {"different lengths", {"@long.wav", "@s48.wav", "@o.wav"}, 1, mismatch},
        {"nine channels", {"@five.wav", "@four.wav", "@o.wav"}, 1,
         "%s: the two files have more than 8 channels together.\n"},
        {"not a number", {"@s48.wav", "@nan.wav", "@o.wav"}, 1,
         "%s: the input files hold samples that are not finite numbers.\n"},
        {"missing file", {"@s48.wav", "@none.wav", "@o.wav"}, 255, "SOUND LIB: Can not open file"},
        {"not a wave", {"@junk.wav", "@s48.wav", "@o.wav"}, 255, "SOUND LIB: The file is not a WAVE file"},
    };
    const std::string name = program_path("earmatrix");
    for (const auto& c : cases) {
        std::vector<std::string> args;
        // Looks at the first character without a length check, so the arguments in the table must
        // not be empty.
        for (const auto& a : c.args)
            args.push_back(a[0] == '@' ? dir.file(a.substr(1)) : a);
        const std::string message = with_program(c.message, name);
        const auto r = earmatrix(args);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        // Finding the text at position 0 means that the output starts with it; more may follow,
        // such as a file name after the library's messages.
        EXPECT_EQ(r.err.rfind(message, 0), 0u) << c.name << ": " << r.err;
        // Inputs must be checked before the output is created, so that a refused run leaves no
        // file behind.
        EXPECT_FALSE(file_exists(dir.file("o.wav"))) << c.name;
    }
}

// The documented layout agrees with the order checked in the stereo test: R and L of the first
// file, then R and L of the second.
TEST(EarMatrix, UsageTextIsTheChannelLayoutDocumentation)
{
    const std::string name = program_path("earmatrix");
    // Compared in full, spelling and spacing included, so an edit to the program's usage text has
    // to be repeated here.
    const std::string expected =
        "Version 2011.03.20.01\n"
        "Syntax: " + name + " [options] <in-L wave> <in-R wave> <out WAVE>\n"
        "    This program generates filter wave file for virtual surround effect taking spectrum wave files for L and R ears.\n"
        "    This peogram expects spectrum data as follows:\n"
        "      <in-L Wave>\n"
        "          L-chan:  cross-path    spectrum for L-ear (the path from L-speaker to L-ear)\n"
        "          R-chan:  straight-path spectrum for L-ear (the path from R-speaker to L-ear)\n"
        "      <in-R Wave>\n"
        "          L-chan:  straight-path spectrum for R-ear (the path from L-speaker to R-ear)\n"
        "          R-chan:  cross-path    spectrum for R-ear (the path from R-speaker to R-ear)\n"
        "    Note that the straight and cross spectrum components swap since the spectra for virtual surround need to be measured placing speakers behind a listener.\n"
        "    This program simply copies spectrum data and the resulting spectrum data are as follows:\n"
        "      <out Wave>\n"
        "          1st-chan:  straight-path spectrum for L-ear (the path from R-speaker to L-ear)\n"
        "          2nd-chan:  cross-path    spectrum for L-ear (the path from L-speaker to L-ear)\n"
        "          3rd-chan:  cross-path    spectrum for R-ear (the path from R-speaker to R-ear)\n"
        "          4th-chan:  straight-path spectrum for R-ear (the path from L-speaker to R-ear)\n"
        "    Also note that you should remove speaker specific spectra, measured placing speakers in front, from the L-ear and R-ear characteristic spectra, <in-L wave> and <in-R wave>, making deconvolution.\n"
        "Options:\n"
        "    --m        : display progresing message\n"
        "Commandline parameters:\n"
        "    <in-L WAVE> : wave file for L-ear characteristic spectra\n"
        "    <in-R WAVE> : wave file for R-ear characteristic spectra\n"
        "    <out WAVE>  : the output WAVE file\n"
        "\n";
    // The question mark alone is enough: no files are given, the text goes to standard error and
    // the status is 0.
    const auto r = earmatrix({"--?"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.out, "");
}

}  // namespace
