// SPDX-License-Identifier: GPL-3.0-or-later
// magphase: a signal with the phase of one WAVE file and the magnitude
// spectrum of another, scaled to a peak of 1.0 and written as 32-bit float
// WAVE.
#include <gsl/gsl_fft_complex.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "base/cmdline.h"
#include "base/fail.h"
#include "spectral/fft_frame.h"
#include "audio/finite_samples.h"
#include "audio/peak_normalise.h"
#include "equalise/removespike.h"
#include "audio/sound.h"

char* Procname = nullptr;
int Fmessage = 0;
char* Fsignal = nullptr;
char* Fpower = nullptr;
char* Foutput = nullptr;

namespace {

namespace msg {
constexpr const char* kLengths = "%s: the number of sample have to be same.\n";
constexpr const char* kChannels = "%s: the power file has fewer channels than the signal file.\n";
constexpr const char* kTooShort = "%s: the signal is too short.\n";
constexpr const char* kWorkAlloc = "%s: can not allocate work buffers for FFT.\n";
constexpr const char* kSignalNotFinite = "%s: the signal holds samples that are not finite numbers.\n";
constexpr const char* kPowerNotFinite = "%s: the power file holds samples that are not finite numbers.\n";
constexpr const char* kOverflow = "%s: the result is out of the range of numbers; nothing was written.\n";
}  // namespace msg

constexpr std::array<std::string_view, 10> kUsage = {
    "Version 2011.02.07.01\n",
    "Syntax: %s [options] <Signal> <Power> <Output>\n",
    "    This program mixes two signals taking the phase information from one and the power information from "
    "another.\n",
    "Options:\n",
    "    --m      : display progresing message\n",
    "Commandline parameters:\n",
    "    <Signal> : the file name of the wave file to take phase information\n",
    "    <Power>  : the file name of the wave file to take power information\n",
    "    <Output> : the file name to save the mixed signal\n",
    "\n",
};
const std::array<cmdline_option, 1> kOptions = {{{'m', &Fmessage}}};
constexpr std::array<int, 1> kCounts = {3};
const cmdline_program kProgram = {kUsage, kOptions, kCounts};

// Added to the signal's squared magnitude: bounds the gain where the signal
// has no energy.
constexpr double kMagnitudeFloor = 1e-16;


[[noreturn]] void out_of_memory() { fail_refuse(msg::kWorkAlloc, Procname); }

double magnitude(const double* z, int k) { return std::sqrt(z[2 * k] * z[2 * k] + z[2 * k + 1] * z[2 * k + 1]); }

// Work arrays for one channel at a time; allocated once.
struct Mixer {
    int frame = 0;
    int offset = 0;
    std::vector<double> signal;  // frame complex points, interleaved
    std::vector<double> power;   // frame complex points, interleaved
    std::vector<double> ratio;   // frame values
};

// Channel c of the output: the signal's windowed spectrum with its
// magnitude replaced by the power file's, through a spike-cleaned ratio.
void mix_channel(Mixer& m, const double* signal, const double* power, int n, double* out)
{
    std::fill(m.signal.begin(), m.signal.end(), 0.0);
    std::fill(m.power.begin(), m.power.end(), 0.0);
    double* s = m.signal.data();
    double* p = m.power.data();
    for (int j = 0; j < n; ++j) {
        const double w = fft_frame_hamming(j, n);
        s[2 * (m.offset + j)] = w * signal[j];
        p[2 * (m.offset + j)] = power[j];
    }
    gsl_fft_complex_radix2_forward(s, 1, static_cast<std::size_t>(m.frame));
    gsl_fft_complex_radix2_forward(p, 1, static_cast<std::size_t>(m.frame));
    for (int k = 0; k < m.frame; ++k)
        m.ratio[k] = magnitude(p, k) / std::sqrt(s[2 * k] * s[2 * k] + s[2 * k + 1] * s[2 * k + 1] + kMagnitudeFloor);
    remove_spikes(m.ratio.data(), m.frame);
    for (int k = 0; k < m.frame; ++k) {
        s[2 * k] *= m.ratio[k];
        s[2 * k + 1] *= m.ratio[k];
    }
    gsl_fft_complex_radix2_inverse(s, 1, static_cast<std::size_t>(m.frame));
    for (int l = 0; l < n; ++l)
        out[l] = s[2 * (m.offset + l)];
}

}  // namespace

int main(int argc, char** argv)
{
    Procname = argv[0];
    const std::vector<char*> parameters = cmdline_parse(argc, argv, kProgram);
    Fsignal = parameters[0];
    Fpower = parameters[1];
    Foutput = parameters[2];

    const sound_ptr signal(wave_read(Fsignal));
    const sound_ptr power(wave_read(Fpower));
    const int n = signal->nsample;
    if (power->nsample != n)
        fail_refuse(msg::kLengths, Procname);
    if (power->nchannel < signal->nchannel)
        fail_refuse(msg::kChannels, Procname);
    // The window over the signal needs two samples to span.
    if (n < 2)
        fail_refuse(msg::kTooShort, Procname);
    if (!samples_finite(signal.get()))
        fail_refuse(msg::kSignalNotFinite, Procname);
    if (!samples_finite(power.get()))
        fail_refuse(msg::kPowerNotFinite, Procname);

    Mixer m;
    m.frame = fft_frame_size_or(n, out_of_memory);
    m.offset = (m.frame - n) / 2;
    try {
        m.signal.resize(2 * static_cast<std::size_t>(m.frame));
        m.power.resize(2 * static_cast<std::size_t>(m.frame));
        m.ratio.resize(static_cast<std::size_t>(m.frame));
    } catch (const std::bad_alloc&) {
        fail_refuse(msg::kWorkAlloc, Procname);
    }

    const sound_ptr output(sound_create(signal->nchannel, n, signal->samplerate));
    for (int c = 0; c < signal->nchannel; ++c)
        mix_channel(m, signal->buffs[c], power->buffs[c], n, output->buffs[c]);
    m = Mixer{};  // the work arrays go before the output is written

    if (!samples_finite(output.get()))
        fail_refuse(msg::kOverflow, Procname);
    peak_normalise(output.get(), Procname);
    wave_write(output.get(), Foutput, 3);
    return 0;
}
