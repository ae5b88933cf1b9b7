// firrun: convolves every channel of a WAVE file with a kernel taken from the
// first channel of another WAVE file (with --c, channel i with the kernel's
// channel i), scales the result to a peak of 1.0 and writes it as 32-bit
// float WAVE, convolution tail included.
//
// The input is streamed: it is read, filtered and written a block at a time
// (whole filter blocks, at least 64k frames), so memory does not grow with
// its length. The peak is known only at the end; the samples are therefore
// written unscaled first and rescaled in place in the output file, which
// appears under its name only once it is complete.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel_threads.h"
#include "base/cmdline.h"
#include "base/fail.h"
#include "audio/finite_samples.h"
#include "fir/fir_FFT.h"
#include "audio/peak_normalise.h"
#include "audio/sound.h"

char* Procname = nullptr;
int Fmessage = 0;
int Fchannels = 0;
char* Fkersound = nullptr;
char* Finsound = nullptr;
char* Foutsound = nullptr;

namespace {

constexpr std::array<std::string_view, 12> kUsage = {
    "Version 2011.01.10.01\n",
    "Syntax: %s [options] <kernel> <in WAVE> <out WAVE>\n",
    "    This program performs convolution.\n",
    "    The number of taps for <out WAVE> will be the sum of the number of taps for the <kernel> and <in WAVE>.\n",
    "Options:\n",
    "    --m        : display progresing message\n",
    "    --c        : filter each channel with the kernel's channel of the same number\n",
    "Commandline parameters:\n",
    "    <kernel>   : a convolution kernel\n",
    "    <in  WAVE> : the file name of the input  WAVE data\n",
    "    <out WAVE> : the file name of the output WAVE data\n",
    "\n",
};
const std::array<cmdline_option, 2> kOptions = {{{'m', &Fmessage}, {'c', &Fchannels}}};
constexpr std::array<int, 1> kCounts = {3};
const cmdline_program kProgram = {kUsage, kOptions, kCounts};

namespace msg {
constexpr const char* kTooLarge = "%s: the result would be too large for a WAVE file\n";
constexpr const char* kNotFinite = "%s: %s holds samples that are not finite numbers\n";
constexpr const char* kChannelCount = "%s: --c needs a kernel with as many channels as the input (kernel %d, input %d)\n";
constexpr const char* kRateMismatch = "%s: warning: the kernel's rate (%d Hz) differs from the input's (%d Hz)\n";
}  // namespace msg

[[noreturn]] void refuse_not_finite(const char* filename) { fail_refuse(msg::kNotFinite, Procname, filename); }


struct FilterDeleter {
    void operator()(_fir* f) const { fir_delete(f); }
};

// Everything one channel needs, allocated before the first block.
struct Channel {
    std::unique_ptr<_fir, FilterDeleter> filter;
    std::vector<double> input;   // one block
    std::vector<double> output;  // one block
    double peak = 0.0;           // largest magnitude of this channel's output so far
    bool finite = true;          // no NaN or infinity met in this channel's input
};

// The samples are stored unscaled as floats until the peak is known. The
// kernel is divided beforehand by the largest sum of its magnitudes, which
// keeps every stored sample within the input's own range, and so within
// what a float holds for any input but a double one. Where the stored peak
// falls outside this range after all, the float's precision would show in
// the result, and the run filters once more, scaled by the peak now known.
constexpr double kStoredLargest = 1e30;
constexpr double kStoredSmallest = 1e-30;

class Convolution {
public:
    Convolution(const SOUND* kernel, int nchannel, int block)
        : kernel_(kernel), nchannel_(nchannel), block_(block), zeros_(static_cast<std::size_t>(kernel->nsample), 0.0),
          capacity_(fir_capacity(kernel->nsample))
    {
        const int m = kernel->nsample;
        for (int c = 0; c < nchannel; ++c) {
            Channel& ch = channels_[c];
            if (c == 0 || Fchannels != 0)
                ch.filter.reset(fir_create(m, block));
            ch.input.assign(static_cast<std::size_t>(block), 0.0);
            ch.output.assign(static_cast<std::size_t>(block), 0.0);
        }
        double largest_sum = 0.0;
        for (int k = 0; k < (Fchannels != 0 ? kernel->nchannel : 1); ++k) {
            double sum = 0.0;
            for (int i = 0; i < m; ++i)
                sum += std::fabs(kernel->buffs[k][i]);
            largest_sum = std::max(largest_sum, sum);
        }
        gain_ = largest_sum > 0.0 ? 1.0 / largest_sum : 1.0;
    }

    // Filters the whole input, opened and not yet read, into out, scaled by
    // the current gain; closes the input and returns the largest magnitude
    // written. Reading and writing are cut into parts by frames, each on a
    // thread, and the writing of one block goes with the reading of the
    // next; filtering goes by channels.
    double run(WAVE_IN* in, const char* filename, WAVE_OUT* out)
    {
        set_kernels();
        std::array<double*, SOUND_MAX_CHANNELS> inputs{};
        std::array<const double*, SOUND_MAX_CHANNELS> outputs{};
        for (int c = 0; c < nchannel_; ++c) {
            inputs[c] = channels_[c].input.data();
            outputs[c] = channels_[c].output.data();
        }
        int reading = wave_in_next(in);
        int writing = 0;
        auto move = [&](int p) {
            const auto [first, count] = part_of(writing, p);
            wave_out_frames(out, outputs.data(), first, count);
            const auto [from, length] = part_of(reading, p);
            wave_in_frames(in, inputs.data(), from, length);
        };
        channel_threads_run(nparts(), move);
        while (reading > 0) {
            const int count = reading;
            auto job = [&](int c) {
                Channel& ch = channels_[c];
                ch.finite = ch.finite && samples_finite(ch.input.data(), count);
                filter(ch, ch.input.data(), count);
            };
            channel_threads_run(nchannel_, job);
            for (int c = 0; c < nchannel_; ++c)
                if (!channels_[c].finite)
                    refuse_not_finite(filename);
            writing = count;
            reading = wave_in_next(in);
            channel_threads_run(nparts(), move);
            wave_out_next(out, writing);
        }
        wave_in_close(in);
        // The convolution tail: as many zeros as the kernel is long.
        const int m = kernel_->nsample;
        if (m > 0) {
            auto tail = [&](int c) { filter(channels_[c], zeros_.data(), m); };
            channel_threads_run(nchannel_, tail);
            writing = m;
            auto write = [&](int p) {
                const auto [first, count] = part_of(writing, p);
                wave_out_frames(out, outputs.data(), first, count);
            };
            channel_threads_run(nparts(), write);
            wave_out_next(out, m);
        }
        double peak = 0.0;
        for (int c = 0; c < nchannel_; ++c)
            peak = std::max(peak, channels_[c].peak);
        return peak;
    }

    // Divides what was written by peak, in parts on threads of their own.
    void scale(WAVE_OUT* out, double factor) const
    {
        auto part = [&](int p) { wave_out_scale(out, factor, p, nparts()); };
        channel_threads_run(nparts(), part);
    }

    double gain() const { return gain_; }

    // For a second run: filters at the new gain from a clean history.
    void restart(double gain)
    {
        gain_ = gain;
        for (int c = 0; c < nchannel_; ++c) {
            fir_clear_data(channels_[c].filter.get());
            channels_[c].peak = 0.0;
        }
    }

private:
    void set_kernels()
    {
        const int m = kernel_->nsample;
        std::vector<double> scaled(static_cast<std::size_t>(m));
        for (int c = 0; c < nchannel_; ++c) {
            if (c > 0 && Fchannels == 0) {
                // The other channels copy the first filter, which plans nothing new.
                channels_[c].filter.reset(fir_copy(channels_[0].filter.get()));
                continue;
            }
            const double* h = kernel_->buffs[Fchannels != 0 ? c : 0];
            for (int i = 0; i < m; ++i)
                scaled[i] = h[i] * gain_;
            fir_set_kernel(channels_[c].filter.get(), scaled.data(), m);
        }
    }

    // Reading and writing go in at least two parts, even for one channel.
    int nparts() const { return std::max(2, nchannel_); }

    // Frames [first, first + count) of a block of frames, part p.
    std::pair<int, int> part_of(int frames, int p) const
    {
        const int first = static_cast<int>(static_cast<long long>(frames) * p / nparts());
        const int end = static_cast<int>(static_cast<long long>(frames) * (p + 1) / nparts());
        return {first, end - first};
    }

    // A block may hold several of the filter's.
    void filter(Channel& ch, const double* in, int count) const
    {
        double* y = ch.output.data();
        for (int done = 0; done < count;) {
            const int step = std::min(capacity_, count - done);
            fir_process(ch.filter.get(), step, in + done, y + done);
            done += step;
        }
        double peak = ch.peak;
        for (int i = 0; i < count; ++i)
            peak = std::max(peak, std::fabs(y[i]));
        ch.peak = peak;
    }

    const SOUND* kernel_;
    int nchannel_;
    int block_;
    std::vector<double> zeros_;
    int capacity_;
    std::array<Channel, SOUND_MAX_CHANNELS> channels_;
    double gain_ = 1.0;
};

}  // namespace

int main(int argc, char** argv)
{
    Procname = argv[0];
    const std::vector<char*> names = cmdline_parse(argc, argv, kProgram);
    Fkersound = names[0];
    Finsound = names[1];
    Foutsound = names[2];

    // Everything is checked before any sample is filtered. Blocks are whole
    // filter blocks, at least 64k frames: a short kernel must not cost a
    // thread start and a system call every 256 frames.
    const sound_ptr kernel(wave_read(Fkersound));
    const int m = kernel->nsample;
    WAVE_IN* input = nullptr;
    {
        // Opened once, since it may be a pipe.
        constexpr int kLeastBlock = 1 << 16;
        const int capacity = fir_capacity(m);
        input = wave_in_open(Finsound, capacity * std::max(1, kLeastBlock / capacity));
    }
    const int nchannel = wave_in_nchannel(input);
    const long long n = wave_in_nsample(input);
    const int rate = wave_in_samplerate(input);
    if (Fchannels != 0 && kernel->nchannel != nchannel)
        fail_refuse(msg::kChannelCount, Procname, kernel->nchannel, nchannel);
    if (!samples_finite(kernel.get(), Fchannels != 0 ? kernel->nchannel : 1))
        refuse_not_finite(Fkersound);
    if (!wave_fits(nchannel, n + m, 3))
        fail_refuse(msg::kTooLarge, Procname);
    if (kernel->samplerate != rate)
        std::fprintf(stderr, msg::kRateMismatch, Procname, kernel->samplerate, rate);

    const int block = wave_in_block(input);
    Convolution convolution(kernel.get(), nchannel, block);
    WAVE_OUT* out = wave_out_open(Foutsound, nchannel, static_cast<int>(n + m), rate, block);
    double peak = convolution.run(input, Finsound, out);
    if (peak > kStoredLargest || (peak > 0.0 && peak < kStoredSmallest)) {
        convolution.restart(convolution.gain() / peak);
        wave_out_rewind(out);
        peak = convolution.run(wave_in_open(Finsound, block), Finsound, out);
    }
    // Divided by the peak as stored, the loudest sample becomes exactly 1.
    if (!peak_is_silent(peak, Procname))
        convolution.scale(out, 1.0 / static_cast<float>(peak));
    wave_out_close(out);
    return 0;
}
