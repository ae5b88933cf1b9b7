// firrun: convolves every channel of a WAVE file with a kernel taken from the
// first channel of another WAVE file, scales the result to a peak of 1.0 and
// writes it as 32-bit float WAVE, convolution tail included.
//
// The input may be of any length: it is fed to the FFT filter in blocks no
// longer than the filter's capacity, then the tail is flushed with a block of
// zeros as long as the kernel. Channels are filtered on threads of their own.
#include <algorithm>
#include <array>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "cmdline.h"
#include "finite_samples.h"
#include "fir_FFT.h"
#include "peak_normalise.h"
#include "sound.h"

char* Procname = nullptr;
int Fmessage = 0;
char* Fkersound = nullptr;
char* Finsound = nullptr;
char* Foutsound = nullptr;

namespace {

constexpr std::array<std::string_view, 11> kUsage = {
    "Version 2011.01.10.01\n",
    "Syntax: %s [options] <kernel> <in WAVE> <out WAVE>\n",
    "    This program performs convolution.\n",
    "    The number of taps for <out WAVE> will be the sum of the number of taps for the <kernel> and <in WAVE>.\n",
    "Options:\n",
    "    --m        : display progresing message\n",
    "Commandline parameters:\n",
    "    <kernel>   : a convolution kernel\n",
    "    <in  WAVE> : the file name of the input  WAVE data\n",
    "    <out WAVE> : the file name of the output WAVE data\n",
    "\n",
};
const std::array<cmdline_option, 1> kOptions = {{{'m', &Fmessage}}};
constexpr std::array<int, 1> kCounts = {3};
const cmdline_program kProgram = {kUsage, kOptions, kCounts};

namespace msg {
constexpr const char* kTooLong = "%s: the result would be longer than a record can hold\n";
constexpr const char* kNotFinite = "%s: %s holds samples that are not finite numbers\n";
}  // namespace msg

// A sample that is infinite or not a number would spread over a whole
// transform block and leave nothing to normalise.
void require_finite(const SOUND* s, const char* filename, int nchannel)
{
    if (!samples_finite(s, nchannel)) {
        std::fprintf(stderr, msg::kNotFinite, Procname, filename);
        std::exit(EXIT_PROGRAM_ERROR);
    }
}

// Records live to the end of the run.

struct Channel {
    _fir* filter;
    const double* input;
    double* output;
    double peak;  // largest magnitude of this channel's output
};

// Filters one channel over its whole length, then its tail, and finds its
// peak while the samples are still in cache.
void run_channel(Channel* ch, int n, const double* zeros, int m)
{
    const int block = fir_capacity(m);
    for (int done = 0; done < n;) {
        const int count = std::min(block, n - done);
        fir_process(ch->filter, count, ch->input + done, ch->output + done);
        done += count;
    }
    fir_process(ch->filter, m, zeros, ch->output + n);
    double peak = 0.0;
    for (int i = 0; i < n + m; ++i)
        peak = std::max(peak, std::fabs(ch->output[i]));
    ch->peak = peak;
}

// Runs job(c) for every channel, each on a thread of its own where one can
// be started, and waits for all.
template <class Job>
void for_each_channel(int nchannel, Job job)
{
    std::vector<std::thread> threads;
    std::vector<int> inline_channels;
    for (int c = 0; c < nchannel; ++c) {
        try {
            threads.emplace_back(job, c);
        } catch (const std::system_error&) {
            inline_channels.push_back(c);
        }
    }
    for (int c : inline_channels)
        job(c);
    for (auto& t : threads)
        t.join();
}

}  // namespace

int main(int argc, char** argv)
{
    Procname = argv[0];
    const std::vector<char*> names = cmdline_parse(argc, argv, kProgram);
    Fkersound = names[0];
    Finsound = names[1];
    Foutsound = names[2];

    const sound_ptr kernel(wave_read(Fkersound));
    require_finite(kernel.get(), Fkersound, 1);
    const int m = kernel->nsample;

    // The first filter plans its transforms, which takes a while at large
    // sizes; that happens on a thread of its own while the input is read.
    // The other channels copy it, which plans nothing new.
    _fir* first = nullptr;
    auto make_first = [&] {
        first = fir_create(m, m);
        fir_set_kernel(first, kernel->buffs[0], m);
    };
    std::thread maker;
    try {
        maker = std::thread(make_first);
    } catch (const std::system_error&) {
        make_first();
    }
    const sound_ptr input(wave_read(Finsound));
    const int n = input->nsample;
    const bool fits = static_cast<long long>(n) + m <= INT_MAX;
    const sound_ptr output(fits ? sound_create(input->nchannel, n + m, input->samplerate) : nullptr);
    const sound_ptr zeros(sound_create(1, m, kernel->samplerate));
    if (maker.joinable())
        maker.join();
    require_finite(input.get(), Finsound, input->nchannel);
    if (!fits) {
        fir_delete(first);
        std::fprintf(stderr, msg::kTooLong, Procname);
        return EXIT_PROGRAM_ERROR;
    }

    std::vector<Channel> channels;
    for (int c = 0; c < input->nchannel; ++c)
        channels.push_back({c == 0 ? first : fir_copy(first), input->buffs[c], output->buffs[c], 0.0});
    for_each_channel(input->nchannel, [&](int c) { run_channel(&channels[c], n, zeros->buffs[0], m); });

    double peak = 0.0;
    for (const Channel& ch : channels) {
        peak = std::max(peak, ch.peak);
        fir_delete(ch.filter);
    }
    if (!peak_is_silent(peak, Procname))
        for_each_channel(output->nchannel, [&](int c) { peak_scale_samples(output->buffs[c], output->nsample, peak); });

    wave_write(output.get(), Foutsound, 3);
    return 0;
}
