// SPDX-License-Identifier: GPL-3.0-or-later
#include "live/partitioned.h"
// The per-block path on the caller's thread: a level's block computed,
// the levels' shares summed into the output, and the stream's frames in and
// out.
#include <fftw3.h>

#include <algorithm>
#include <cstring>
#include <pthread.h>

#include "live/partitioned_state.h"

using namespace partitioned_detail;

// One block of a level for every channel: the input frames that end at
// block_end, transformed, pushed into the delay line, multiplied with the
// filter's partitions and transformed back. The level's newest output block
// lands in the second half of `result`, and for the levels after the first in
// the slot of this block as well, where the caller's thread reads it.
//
// Silence costs next to nothing: the spectrum of a window of zeros is zero,
// and so is the output of a level whose whole delay line holds such spectra
// (the filter is finite). Players send silence between songs, after the end
// of a stream while the filter's tail plays out, and sound servers whenever
// nothing plays; the output is the same as if it were computed.
void partitioned_convolver::state::compute(level_state& level, long long block_end, long long sound_until)
{
    const int size = level.shape.size;
    const int count = level.shape.count;
    const int groups = level.groups;
    const long long block = (block_end >> level.shift) - 1;
    level.newest = level.newest == 0 ? count - 1 : level.newest - 1;
    const long long window = block_end - 2LL * size;
    const bool window_silent = sound_until <= window;
    const bool level_silent = sound_until <= window - static_cast<long long>(count - 1) * size;
    if (level_silent)
        ++level.silent_blocks;
    const long long mask = ring_size - 1;
    for (int c = 0; c < nchannel; ++c) {
        float* sum = level.sum[c].get();
        float* line = level.delay_line[c].get();
        if (window_silent) {
            std::fill(sum, sum + groups * kGroupFloats + 2, 0.0f);
        } else {
            // Positions before the stream began read zeros not yet
            // overwritten; a window that runs past the end of the ring goes
            // on in its mirror.
            float* time = ring[c].get() + (window & mask);
            fftwf_execute_dft_r2c(level.forward, time, reinterpret_cast<fftwf_complex*>(sum));
        }
        store_grouped(sum, groups, line, count, level.newest);
        // The first level's output is the block now due; a later level's
        // goes to the slot of its block, alternately.
        float* result = level.slots.empty() ? level.result[c].get() : level.slots[c].get() + (block & 1) * 2 * size;
        if (level_silent) {
            std::fill(result, result + 2 * size, 0.0f);
            continue;
        }
        // Partition p meets the spectrum of p blocks ago.
        path->accumulate(sum, line, level.spectra[filter_of[c]].get(), count, level.newest, groups);
        unpack_last_bin(sum, groups);
        fftwf_execute_dft_c2r(level.inverse, reinterpret_cast<fftwf_complex*>(sum), result);
    }
}

// The input block ending at `position` is complete: the first level gives the
// output block position - partition .. position - 1 of the convolution, the
// levels computed here compute the blocks that completed for them, every
// level adds its share of the output block, and then blocks that completed
// for the levels on workers go to them.
void partitioned_convolver::state::block_complete()
{
    compute(levels[0], position, sound_end);
    // A level computed here is due from the moment its block completes.
    for (std::size_t k = 1; k < levels.size(); ++k)
        if (!levels[k].on_worker && (position & (levels[k].shape.size - 1)) == 0)
            compute(levels[k], position, sound_end);

    const long long start = position - partition;
    for (std::size_t k = 1; k < levels.size(); ++k) {
        level_state& level = levels[k];
        const int size = level.shape.size;
        if (start < level.shape.offset)
            continue;
        // Sizes are powers of two: shifts and masks, not divisions, on the
        // path every block takes.
        const long long block = (start - level.shape.offset) >> level.shift;
        const int within = static_cast<int>((start - level.shape.offset) & (size - 1));
        if (within == 0)
            await(level, block);
        for (int c = 0; c < nchannel; ++c) {
            float* out = ready(c);
            const float* share = level.slots[c].get() + (block & 1) * 2 * size + size + within;
            for (int i = 0; i < partition; ++i)
                out[i] += share[i];
        }
    }
    // A worker's level is due one block later: the block it still computes
    // is waited for above, before the next is handed over.
    for (std::size_t k = 1; k < levels.size(); ++k)
        if (levels[k].on_worker && (position & (levels[k].shape.size - 1)) == 0)
            hand_over(levels[k], position);
}

partitioned_convolver::partitioned_convolver(std::unique_ptr<state> s) : s_(std::move(s)) {}
partitioned_convolver::~partitioned_convolver() = default;

int partitioned_convolver::latency() const { return s_->partition; }
int partitioned_convolver::nchannel() const { return s_->nchannel; }
const std::vector<partition_level>& partitioned_convolver::levels() const { return s_->plan; }

void partitioned_convolver::process(const float* const* in, float* const* out, int frames)
{
    state& s = *s_;
    if (!s.caller_known || !pthread_equal(s.caller, pthread_self()))
        s.follow_caller();
    const int partition = s.partition;
    int done = 0;
    while (done < frames) {
        const int fill = static_cast<int>(s.position & (partition - 1));
        const int n = std::min(frames - done, partition - fill);
        const int at = static_cast<int>(s.position & (s.ring_size - 1));
        for (int c = 0; c < s.nchannel; ++c) {
            // Sound usually ends at the last sample: the search back stops
            // at once, except in silence.
            const float* x = in[c] + done;
            for (int i = n - 1; i >= 0; --i) {
                if (x[i] != 0.0f) {
                    s.sound_end = std::max(s.sound_end, s.position + i + 1);
                    break;
                }
            }
            // Input first: out[c] may be in[c].
            std::memcpy(s.ring[c].get() + at, in[c] + done, n * sizeof(float));
            if (at < s.mirror)
                std::memcpy(s.ring[c].get() + s.ring_size + at, in[c] + done, n * sizeof(float));
            std::memcpy(out[c] + done, s.ready(c) + fill, n * sizeof(float));
        }
        done += n;
        s.position += n;
        if (fill + n == partition)
            s.block_complete();
    }
}

void partitioned_convolver::reset()
{
    state& s = *s_;
    s.quiesce();
    auto clear = [](std::vector<floats>& arrays, std::size_t length) {
        for (floats& a : arrays)
            std::memset(a.get(), 0, length * sizeof(float));
    };
    clear(s.ring, static_cast<std::size_t>(s.ring_size) + s.mirror);
    for (level_state& level : s.levels) {
        const std::size_t size = level.shape.size;
        clear(level.delay_line, static_cast<std::size_t>(level.groups) * kGroupFloats * level.shape.count);
        clear(level.result, 2 * size);
        clear(level.slots, 4 * size);
        level.newest = 0;
        level.epoch = level.requested.value.load(std::memory_order_relaxed);
    }
    s.position = 0;
    s.sound_end = 0;
    // A new stream may be moved by another thread at another priority.
    s.caller_known = false;
}

long long partitioned_convolver::late_results() const { return s_->late; }
int partitioned_convolver::priority_failures() const { return s_->priority_failures; }
