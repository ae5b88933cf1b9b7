// SPDX-License-Identifier: GPL-3.0-or-later
// earmatrix: packs the ear responses measured with the loudspeakers behind the
// listener into one filter file for a virtual-surround effect. The L-ear
// file's channels come first, then the R-ear file's; within each file the
// channels are rotated by one place, because placing the speakers behind the
// listener swaps the straight and the cross paths.
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/cmdline.h"
#include "base/fail.h"
#include "audio/finite_samples.h"
#include "audio/peak_normalise.h"
#include "audio/sound.h"

char* Procname = nullptr;
int Fmessage = 0;
char* FinLsound = nullptr;
char* FinRsound = nullptr;
char* Foutsound = nullptr;

namespace {

// The usage text documents the channel layout; lines 14 to 17 are the four
// output channels in order.
constexpr std::array<std::string_view, 25> kUsage = {
    "Version 2011.03.20.01\n",
    "Syntax: %s [options] <in-L wave> <in-R wave> <out WAVE>\n",
    "    This program generates filter wave file for virtual surround effect taking spectrum wave files for L and R ears.\n",
    "    This peogram expects spectrum data as follows:\n",
    "      <in-L Wave>\n",
    "          L-chan:  cross-path    spectrum for L-ear (the path from L-speaker to L-ear)\n",
    "          R-chan:  straight-path spectrum for L-ear (the path from R-speaker to L-ear)\n",
    "      <in-R Wave>\n",
    "          L-chan:  straight-path spectrum for R-ear (the path from L-speaker to R-ear)\n",
    "          R-chan:  cross-path    spectrum for R-ear (the path from R-speaker to R-ear)\n",
    "    Note that the straight and cross spectrum components swap since the spectra for virtual surround need to be measured placing speakers behind a listener.\n",
    "    This program simply copies spectrum data and the resulting spectrum data are as follows:\n",
    "      <out Wave>\n",
    "          1st-chan:  straight-path spectrum for L-ear (the path from R-speaker to L-ear)\n",
    "          2nd-chan:  cross-path    spectrum for L-ear (the path from L-speaker to L-ear)\n",
    "          3rd-chan:  cross-path    spectrum for R-ear (the path from R-speaker to R-ear)\n",
    "          4th-chan:  straight-path spectrum for R-ear (the path from L-speaker to R-ear)\n",
    "    Also note that you should remove speaker specific spectra, measured placing speakers in front, from the L-ear and R-ear characteristic spectra, <in-L wave> and <in-R wave>, making deconvolution.\n",
    "Options:\n",
    "    --m        : display progresing message\n",
    "Commandline parameters:\n",
    "    <in-L WAVE> : wave file for L-ear characteristic spectra\n",
    "    <in-R WAVE> : wave file for R-ear characteristic spectra\n",
    "    <out WAVE>  : the output WAVE file\n",
    "\n",
};
const std::array<cmdline_option, 1> kOptions = {{{'m', &Fmessage}}};
constexpr std::array<int, 1> kCounts = {3};
const cmdline_program kProgram = {kUsage, kOptions, kCounts};

// Every text this program prints on standard error.
namespace msg {
constexpr const char* kMismatch = "%s: The input files need to have same sample rate and the number of samples\n";
constexpr const char* kTooManyChannels = "%s: the two files have more than 8 channels together.\n";
constexpr const char* kNotFinite = "%s: the input files hold samples that are not finite numbers.\n";
}  // namespace msg


void check_inputs(const SOUND* left, const SOUND* right)
{
    if (left->nsample != right->nsample || left->samplerate != right->samplerate)
        fail_refuse(msg::kMismatch, Procname);
    if (left->nchannel + right->nchannel > SOUND_MAX_CHANNELS)
        fail_refuse(msg::kTooManyChannels, Procname);
    if (!samples_finite(left) || !samples_finite(right))
        fail_refuse(msg::kNotFinite, Procname);
}

// Output channel `first + i` takes input channel (i + 1) mod n.
void copy_rotated(const SOUND* in, SOUND* out, int first)
{
    const int n = in->nchannel;
    for (int i = 0; i < n; ++i) {
        const double* from = in->buffs[(i + 1) % n];
        double* to = out->buffs[first + i];
        for (int k = 0; k < in->nsample; ++k)
            to[k] = from[k];
    }
}

// The running maximum is kept in single precision, as the filter files have
// always been scaled. Samples beyond the float range fall back to the double
// maximum so that nothing overflows.
double float_precision_peak(const SOUND* s)
{
    float peak = 0.0f;
    double widest = 0.0;
    for (int c = 0; c < s->nchannel; ++c)
        for (int i = 0; i < s->nsample; ++i) {
            const double a = std::fabs(s->buffs[c][i]);
            widest = std::fmax(widest, a);
            if (a > peak && a <= FLT_MAX)
                peak = static_cast<float>(a);
        }
    return widest > FLT_MAX ? widest : static_cast<double>(peak);
}

}  // namespace

int main(int argc, char** argv)
{
    Procname = argv[0];
    const auto p = cmdline_parse(argc, argv, kProgram);
    FinLsound = p[0];
    FinRsound = p[1];
    Foutsound = p[2];

    const sound_ptr left(wave_read(FinLsound));
    const sound_ptr right(wave_read(FinRsound));
    check_inputs(left.get(), right.get());

    const sound_ptr out(sound_create(right->nchannel + left->nchannel, left->nsample, left->samplerate));
    copy_rotated(left.get(), out.get(), 0);
    copy_rotated(right.get(), out.get(), left->nchannel);
    peak_scale(out.get(), float_precision_peak(out.get()), Procname);
    wave_write(out.get(), Foutsound, 3);
    return 0;
}
