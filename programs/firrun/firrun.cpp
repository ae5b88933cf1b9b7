// SPDX-License-Identifier: GPL-3.0-or-later
// firrun: convolves every channel of a WAVE file with a kernel taken from the
// first channel of another WAVE file (with --c, channel i with the kernel's
// channel i), scales the result to a peak of 1.0 (with --k keeps the
// filter's level, clipping at full scale) and writes it as 32-bit float
// WAVE, convolution tail included.
//
// The convolution streams block by block (fir/fir_stream.h). The peak is
// known only at the end; the samples are therefore written unscaled first
// and rescaled in place in the output file, which appears under its name
// only once it is complete.
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

#include "audio/finite_samples.h"
#include "audio/peak_normalise.h"
#include "audio/sound.h"
#include "base/cmdline.h"
#include "base/fail.h"
#include "fir/fir_stream.h"

char* Procname = nullptr;
int Fmessage = 0;
int Fchannels = 0;
int Fkeep = 0;
char* Fkersound = nullptr;
char* Finsound = nullptr;
char* Foutsound = nullptr;

namespace {

constexpr std::array<std::string_view, 13> kUsage = {
    "Version 2011.01.10.01\n",
    "Syntax: %s [options] <kernel> <in WAVE> <out WAVE>\n",
    "    This program performs convolution.\n",
    "    The number of taps for <out WAVE> will be the sum of the number of taps for the <kernel> and <in WAVE>.\n",
    "Options:\n",
    "    --m        : display progresing message\n",
    "    --c        : filter each channel with the kernel's channel of the same number\n",
    "    --k        : keep the filter's level (no scaling to a peak of 1; clips at full scale)\n",
    "Commandline parameters:\n",
    "    <kernel>   : a convolution kernel\n",
    "    <in  WAVE> : the file name of the input  WAVE data\n",
    "    <out WAVE> : the file name of the output WAVE data\n",
    "\n",
};
const std::array<cmdline_option, 3> kOptions = {{{'m', &Fmessage}, {'c', &Fchannels}, {'k', &Fkeep}}};
constexpr std::array<int, 1> kCounts = {3};
const cmdline_program kProgram = {kUsage, kOptions, kCounts};

namespace msg {
constexpr const char* kTooLarge = "%s: the result would be too large for a WAVE file\n";
constexpr const char* kNotFinite = "%s: %s holds samples that are not finite numbers\n";
constexpr const char* kOutOfRange = "%s: %s holds samples beyond the range of a float WAVE file\n";
constexpr const char* kResultOutOfRange = "%s: the result is out of the range of numbers; nothing was written\n";
constexpr const char* kEmpty = "%s: %s holds no samples\n";
constexpr const char* kChannelCount = "%s: --c needs a kernel with as many channels as the input (kernel %d, input %d)\n";
constexpr const char* kRateMismatch = "%s: warning: the kernel's rate (%d Hz) differs from the input's (%d Hz)\n";
constexpr const char* kTooQuietForPipe =
    "%s: the result is too quiet (peak %g) to be scaled in one pass; give the input as a file, not a pipe\n";
constexpr const char* kClipped = "%s: warning: %lld samples beyond full scale were clipped\n";
}  // namespace msg

// The samples are stored as floats until the peak is known. Far below full
// scale a float's precision would show in the scaled result; the run then
// filters once more, scaled by the peak now known.
constexpr double kStoredSmallest = 1e-30;

// Finite, and within what the float output can hold.
bool within_float_range(const double* x, int count)
{
    for (int i = 0; i < count; ++i)
        if (!(std::fabs(x[i]) <= FLT_MAX))
            return false;
    return true;
}

void refuse_samples(fir_stream_outcome outcome, const char* filename)
{
    if (outcome == FIR_STREAM_NOT_FINITE)
        fail_refuse(msg::kNotFinite, Procname, filename);
    if (outcome == FIR_STREAM_BEYOND_FLOAT)
        fail_refuse(msg::kOutOfRange, Procname, filename);
    if (outcome == FIR_STREAM_OUT_OF_RANGE)
        fail_refuse(msg::kResultOutOfRange, Procname);
}

}  // namespace

int main(int argc, char** argv)
{
    Procname = argv[0];
    const std::vector<char*> names = cmdline_parse(argc, argv, kProgram);
    Fkersound = names[0];
    Finsound = names[1];
    Foutsound = names[2];

    // Everything is checked before any sample is filtered.
    const sound_ptr kernel(wave_read(Fkersound));
    const int m = kernel->nsample;
    const int kernel_channels = Fchannels != 0 ? kernel->nchannel : 1;
    if (m == 0)
        fail_refuse(msg::kEmpty, Procname, Fkersound);
    if (!samples_finite(kernel.get(), kernel_channels))
        fail_refuse(msg::kNotFinite, Procname, Fkersound);
    for (int c = 0; c < kernel_channels; ++c)
        if (!within_float_range(kernel->buffs[c], m))
            fail_refuse(msg::kOutOfRange, Procname, Fkersound);
    // Opened once, since it may be a pipe.
    WAVE_IN* input = wave_in_open(Finsound, fir_stream_block(m));
    const int nchannel = wave_in_nchannel(input);
    const long long n = wave_in_nsample(input);
    const int rate = wave_in_samplerate(input);
    if (n == 0)
        fail_refuse(msg::kEmpty, Procname, Finsound);
    if (Fchannels != 0 && kernel->nchannel != nchannel)
        fail_refuse(msg::kChannelCount, Procname, kernel->nchannel, nchannel);
    if (!wave_fits(nchannel, n + m, 3))
        fail_refuse(msg::kTooLarge, Procname);
    if (kernel->samplerate != rate)
        std::fprintf(stderr, msg::kRateMismatch, Procname, kernel->samplerate, rate);

    const int block = wave_in_block(input);
    const fir_stream_level level = Fkeep != 0 ? FIR_STREAM_KEEP_LEVEL : FIR_STREAM_NORMALISE;
    FIR_STREAM* stream = fir_stream_create(kernel.get(), Fchannels, nchannel, block, level);
    WAVE_OUT* out = wave_out_open(Foutsound, nchannel, static_cast<int>(n + m), rate, block);
    const bool rereadable = wave_in_seekable(input);
    fir_stream_result result = fir_stream_run(stream, input, out);
    refuse_samples(result.outcome, Finsound);
    if (level == FIR_STREAM_KEEP_LEVEL) {
        if (result.clipped > 0)
            std::fprintf(stderr, msg::kClipped, Procname, result.clipped);
        wave_out_close(out);
        fir_stream_delete(stream);
        return 0;
    }
    if (result.peak > 0.0 && result.peak < kStoredSmallest) {
        if (!rereadable)
            fail_refuse(msg::kTooQuietForPipe, Procname, result.peak);
        fir_stream_set_gain(stream, fir_stream_gain(stream) / result.peak);
        wave_out_rewind(out);
        result = fir_stream_run(stream, wave_in_open(Finsound, block), out);
        refuse_samples(result.outcome, Finsound);
    }
    // Divided by the peak as stored, the loudest sample becomes exactly 1.
    if (!peak_is_silent(result.peak, Procname))
        fir_stream_scale(stream, out, 1.0 / static_cast<float>(result.peak));
    wave_out_close(out);
    fir_stream_delete(stream);
    return 0;
}
