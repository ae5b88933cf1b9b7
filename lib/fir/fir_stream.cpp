// SPDX-License-Identifier: GPL-3.0-or-later
#include "fir/fir_stream.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "base/channel_threads.h"
#include "base/fail.h"
#include "fir/fir_FFT.h"
#include "fir/fir_common.h"

namespace {

constexpr int kLeastBlock = 1 << 16;

// Lets unique_ptr release a filter through fir_delete, which also destroys its transform plans.
struct FilterDeleter {
    void operator()(_fir* f) const { fir_delete(f); }
};

// Everything one channel needs, allocated before the first block.
struct Channel {
    // With a shared kernel, channels above 0 hold null here until set_kernels copies channel 0's
    // filter.
    std::unique_ptr<_fir, FilterDeleter> filter;
    std::vector<double> input;   // one block
    std::vector<double> output;  // one block
    double peak = 0.0;           // largest magnitude of this channel's output so far
    long long clipped = 0;       // samples clipped to full scale
    bool finite_input = true;    // no NaN or infinity met in this channel's input
    bool float_input = true;     // no magnitude beyond FLT_MAX met in it
    bool finite_output = true;   // no NaN or infinity came out of the filter
};

// Whether count samples are finite, and within what a float holds.
void check_input(Channel& ch, const double* x, int count)
{
    // The flags only ever fall: once false, they stay so through later blocks.
    bool finite = ch.finite_input;
    bool in_range = ch.float_input;
    for (int i = 0; i < count; ++i) {
        const double a = std::fabs(x[i]);
        finite = finite && std::isfinite(a);
        // NaN fails this comparison and leaves in_range alone, while infinity clears both flags;
        // 1e39 clears in_range only.
        in_range = in_range && !(a > FLT_MAX);
    }
    ch.finite_input = finite;
    ch.float_input = in_range;
}

}  // namespace

struct _fir_stream {
    // Borrowed, not copied: every run reads it again, so it must outlive the last run.
    const SOUND* kernel;
    bool per_channel;
    fir_stream_level level;
    int nchannel;
    int block;
    // The most samples one fir_process call takes.
    int capacity;
    double gain;
    std::vector<double> zeros;   // kernel length: the convolution tail's input
    std::vector<double> scaled;  // kernel length: the kernel times the gain
    std::array<Channel, SOUND_MAX_CHANNELS> channels;

    // Reading and writing go in at least two parts, even for one channel.
    int nparts() const { return std::max(2, nchannel); }

    // Frames [first, first + count) of a block of frames, part p.
    std::pair<int, int> part_of(int frames, int p) const
    {
        // The product is formed in long long because frames * p can exceed an int. Each part ends
        // where the next begins: 1000 frames in 3 parts give 333, 333 and 334. Zero frames give
        // empty parts.
        const int first = static_cast<int>(static_cast<long long>(frames) * p / nparts());
        const int end = static_cast<int>(static_cast<long long>(frames) * (p + 1) / nparts());
        return {first, end - first};
    }

    void set_kernels()
    {
        const int m = kernel->nsample;
        for (int c = 0; c < nchannel; ++c) {
            Channel& ch = channels[c];
            ch.peak = 0.0;
            ch.clipped = 0;
            // Channel 0 comes first in the loop, so its history is already cleared and its kernel
            // loaded when the others copy it.
            if (c > 0 && !per_channel) {
                // The other channels copy the first filter, which plans nothing new.
                ch.filter.reset(fir_copy(channels[0].filter.get()));
                continue;
            }
            // Without this, the history left by an earlier run would sound at the start of the
            // next.
            fir_clear_data(ch.filter.get());
            const double* h = kernel->buffs[per_channel ? c : 0];
            for (int i = 0; i < m; ++i)
                scaled[i] = h[i] * gain;
            fir_set_kernel(ch.filter.get(), scaled.data(), m);
        }
    }

    // A block may hold several of the filter's. Runs on a worker thread.
    void filter(Channel& ch, const double* in, int count) const
    {
        double* y = ch.output.data();
        for (int done = 0; done < count;) {
            // fir_process ends the process on a block beyond its capacity, so longer ones are cut:
            // 2500 samples at capacity 1024 go as 1024, 1024 and 452. The overlap kept in the
            // filter joins the pieces.
            const int step = std::min(capacity, count - done);
            fir_process(ch.filter.get(), step, in + done, y + done);
            done += step;
        }
        // The peak is taken before clipping, so it can exceed 1 although the samples passed on do
        // not. A NaN never replaces the peak; only the finite flag records it.
        double peak = ch.peak;
        bool finite = ch.finite_output;
        for (int i = 0; i < count; ++i) {
            const double a = std::fabs(y[i]);
            finite = finite && std::isfinite(a);
            peak = std::max(peak, a);
        }
        if (level == FIR_STREAM_KEEP_LEVEL) {
            long long clipped = 0;
            for (int i = 0; i < count; ++i) {
                // Exactly 1.0 or -1.0 is full scale and does not count as clipped.
                if (y[i] > 1.0 || y[i] < -1.0) {
                    y[i] = y[i] > 1.0 ? 1.0 : -1.0;
                    ++clipped;
                }
            }
            ch.clipped += clipped;
        }
        ch.peak = peak;
        ch.finite_output = finite;
    }

    fir_stream_outcome outcome() const
    {
        // Input faults are reported before output faults, because a NaN in the input also spoils
        // the output. This test precedes the float one since infinity fails both.
        for (int c = 0; c < nchannel; ++c)
            if (!channels[c].finite_input)
                return FIR_STREAM_NOT_FINITE;
        for (int c = 0; c < nchannel; ++c)
            if (!channels[c].float_input)
                return FIR_STREAM_BEYOND_FLOAT;
        for (int c = 0; c < nchannel; ++c)
            if (!channels[c].finite_output)
                return FIR_STREAM_OUT_OF_RANGE;
        return FIR_STREAM_DONE;
    }
};

int fir_stream_block(int kernel_length)
{
    // The result is a whole multiple of the capacity. 1000 taps: capacity 1024, times 64, gives
    // 65536. 100000 taps: capacity 131072, where the quotient is 0 and max makes it 1.
    const int capacity = fir_capacity(kernel_length);
    return capacity * std::max(1, kLeastBlock / capacity);
}

// block must be at least the kernel length, since the tail is filtered into one output buffer in a
// single pass; fir_stream_block gives such a length. The caller owns the result until
// fir_stream_delete.
FIR_STREAM* fir_stream_create(const SOUND* kernel, int per_channel, int nchannel, int block, fir_stream_level level)
{
    std::unique_ptr<FIR_STREAM> s(new (std::nothrow) FIR_STREAM{});
    if (!s)
        fail_exit(FAIL_STATUS_SOUND, "%s", fir_msg::kBufferAlloc);
    const int m = kernel->nsample;
    s->kernel = kernel;
    s->per_channel = per_channel != 0;
    s->level = level;
    s->nchannel = nchannel;
    s->block = block;
    s->capacity = fir_capacity(m);
    s->zeros.assign(static_cast<std::size_t>(m), 0.0);
    s->scaled.assign(static_cast<std::size_t>(m), 0.0);
    for (int c = 0; c < nchannel; ++c) {
        Channel& ch = s->channels[c];
        if (c == 0 || s->per_channel)
            ch.filter.reset(fir_create(m, block));
        ch.input.assign(static_cast<std::size_t>(block), 0.0);
        ch.output.assign(static_cast<std::size_t>(block), 0.0);
    }
    s->gain = 1.0;
    // For input within +-1 the output cannot exceed the sum of the coefficients' magnitudes: taps
    // 0.5, -1, 0.5 sum to 2, so the gain is 0.5. The largest sum serves all channels, which keeps
    // their balance. An all-zero kernel keeps gain 1 rather than dividing by zero.
    if (level == FIR_STREAM_NORMALISE) {
        double largest_sum = 0.0;
        for (int k = 0; k < (s->per_channel ? kernel->nchannel : 1); ++k) {
            double sum = 0.0;
            for (int i = 0; i < m; ++i)
                sum += std::fabs(kernel->buffs[k][i]);
            largest_sum = std::max(largest_sum, sum);
        }
        s->gain = largest_sum > 0.0 ? 1.0 / largest_sum : 1.0;
    }
    return s.release();
}

fir_stream_result fir_stream_run(FIR_STREAM* s, WAVE_IN* in, WAVE_OUT* out)
{
    // Gain changes take effect here, when the kernels are scaled and loaded anew.
    s->set_kernels();
    std::array<double*, SOUND_MAX_CHANNELS> inputs{};
    std::array<const double*, SOUND_MAX_CHANNELS> outputs{};
    for (int c = 0; c < s->nchannel; ++c) {
        inputs[c] = s->channels[c].input.data();
        outputs[c] = s->channels[c].output.data();
    }
    int reading = wave_in_next(in);
    int writing = 0;
    // Each part writes its share of the finished output, then reads its share of the next input.
    // The two use separate buffers, so parts need no order among themselves. reading and writing
    // are captured by reference and must be set before the threads start.
    auto move = [&](int p) {
        const auto [first, count] = s->part_of(writing, p);
        wave_out_frames(out, outputs.data(), first, count);
        const auto [from, length] = s->part_of(reading, p);
        wave_in_frames(in, inputs.data(), from, length);
    };
    // Nothing is filtered yet: writing is 0, so this pass only fills the inputs.
    channel_threads_run(s->nparts(), move);
    while (reading > 0) {
        const int count = reading;
        auto job = [&](int c) {
            Channel& ch = s->channels[c];
            check_input(ch, ch.input.data(), count);
            s->filter(ch, ch.input.data(), count);
        };
        channel_threads_run(s->nchannel, job);
        // Tested before the block is written, so a faulty block never reaches out, though earlier
        // blocks already have.
        if (const fir_stream_outcome o = s->outcome(); o != FIR_STREAM_DONE) {
            wave_in_close(in);
            return {o, 0.0, 0};
        }
        // Saved before reading is overwritten; on the last pass reading is 0 and the parts only
        // write.
        writing = count;
        reading = wave_in_next(in);
        channel_threads_run(s->nparts(), move);
        wave_out_next(out, writing);
    }
    wave_in_close(in);
    // The convolution tail: as many zeros as the kernel is long.
    const int m = s->kernel->nsample;
    // The output is therefore m frames longer than the input: 48000 frames through 1000 taps give
    // 49000.
    if (m > 0) {
        auto tail = [&](int c) { s->filter(s->channels[c], s->zeros.data(), m); };
        channel_threads_run(s->nchannel, tail);
        if (const fir_stream_outcome o = s->outcome(); o != FIR_STREAM_DONE)
            return {o, 0.0, 0};
        writing = m;
        auto write = [&](int p) {
            const auto [first, count] = s->part_of(writing, p);
            wave_out_frames(out, outputs.data(), first, count);
        };
        channel_threads_run(s->nparts(), write);
        wave_out_next(out, m);
    }
    fir_stream_result result{FIR_STREAM_DONE, 0.0, 0};
    for (int c = 0; c < s->nchannel; ++c) {
        // The peak is the largest over the channels, the clipped count their sum.
        result.peak = std::max(result.peak, s->channels[c].peak);
        result.clipped += s->channels[c].clipped;
    }
    return result;
}

double fir_stream_gain(const FIR_STREAM* s) { return s->gain; }

// Replaces the gain chosen at creation; kernels already loaded keep the old one until the next
// run.
void fir_stream_set_gain(FIR_STREAM* s, double gain) { s->gain = gain; }

void fir_stream_scale(const FIR_STREAM* s, WAVE_OUT* out, double factor)
{
    auto part = [&](int p) { wave_out_scale(out, factor, p, s->nparts()); };
    channel_threads_run(s->nparts(), part);
}

void fir_stream_delete(FIR_STREAM* s) { delete s; }
