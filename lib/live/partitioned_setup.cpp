// SPDX-License-Identifier: GPL-3.0-or-later
// The set-up: the plan's levels laid out in one arena, their FFTs planned,
// the filter transformed, the workers started.
#include <fftw3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "base/fftw_planning.h"
#include "live/partitioned_state.h"

using namespace partitioned_detail;

namespace {

namespace msg {
constexpr const char* kPartition = "the partition must be a power of two from 16 to 8192 frames";
constexpr const char* kChannels = "a stream must have 1 to 8 channels";
constexpr const char* kFilters = "the filter must have one channel or as many as the stream";
constexpr const char* kTaps = "the filter has no taps";
constexpr const char* kGain = "the gain must be a finite number";
constexpr const char* kMemory = "not enough memory for the filter";
constexpr const char* kPlan = "FFTW could not plan a transform";
constexpr const char* kThread = "a worker thread could not be started";
}  // namespace msg

constexpr int kMinPartition = 16;
constexpr int kMaxPartition = 8192;
constexpr int kMaxChannels = 8;
// Plans are made while a stream is set up, so they must cost little time:
// measuring would take longer than it saves on a few minutes of audio.
constexpr unsigned kPlanner = FFTW_ESTIMATE;

// Memory from fftwf_alloc_real must go back through fftwf_free, not delete[].
struct fftw_floats_free {
    void operator()(float* p) const { fftwf_free(p); }
};
using fftw_floats = std::unique_ptr<float[], fftw_floats_free>;

fftw_floats zeroed_floats(std::size_t n)
{
    fftw_floats p(fftwf_alloc_real(n));
    if (p)
        std::memset(p.get(), 0, n * sizeof(float));
    return p;
}

// A power of two has a single bit set, so n & (n - 1) clears it: 16 & 15 is 0, while 24 & 23
// leaves 16. Zero and negative values are refused first.
bool is_power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

const char* setup_fault(const partitioned_setup& setup)
{
    if (!is_power_of_two(setup.partition) || setup.partition < kMinPartition || setup.partition > kMaxPartition)
        return msg::kPartition;
    if (setup.nchannel < 1 || setup.nchannel > kMaxChannels)
        return msg::kChannels;
    if (setup.filter == nullptr || (setup.nfilter != 1 && setup.nfilter != setup.nchannel))
        return msg::kFilters;
    if (setup.ntap < 1)
        return msg::kTaps;
    if (!std::isfinite(setup.gain))
        return msg::kGain;
    return nullptr;
}

// Both plans are made on temporary arrays that are freed on return. Later execute calls pass their
// own arrays, which FFTW allows if they are aligned like these and input and output stay separate.
bool plan_level(level_state& level)
{
    const int n = 2 * level.shape.size;
    fftw_floats time = zeroed_floats(n);
    fftw_floats spectrum = zeroed_floats(static_cast<std::size_t>(plain_floats(n)));
    if (!time || !spectrum)
        return false;
    auto* bins = reinterpret_cast<fftwf_complex*>(spectrum.get());
    // FFTW's planner is not thread-safe, unlike its execute functions; the lock is held until the
    // function returns.
    const auto planning = fftw_planning_lock();
    // The forward transform reads the input ring in place and must leave it.
    level.forward = fftwf_plan_dft_r2c_1d(n, time.get(), bins, kPlanner | FFTW_PRESERVE_INPUT);
    // A c2r transform may overwrite its input. That does no harm in compute(), which fills sum
    // anew for each block.
    level.inverse = fftwf_plan_dft_c2r_1d(n, bins, time.get(), kPlanner);
    return level.forward != nullptr && level.inverse != nullptr;
}

// The level's partitions of every filter, transformed; the 1 / (2 size) that
// FFTW's unscaled inverse leaves is folded in here, with the gain.
void transform_filter(level_state& level, const partitioned_setup& setup, float* time, float* spectrum)
{
    const int size = level.shape.size;
    const double scale = setup.gain / (2.0 * size);
    for (int f = 0; f < setup.nfilter; ++f) {
        const double* h = setup.filter[f];
        for (int p = 0; p < level.shape.count; ++p) {
            // The second half stays zero, so that the circular convolution over 2 * size points
            // yields size valid outputs, in the second half of the result. Clearing for each
            // partition also removes the taps of the one before.
            std::fill(time, time + 2 * size, 0.0f);
            // With size 1024 and offset 768, partition 2 starts at tap 768 + 2048 = 2816. If ntap
            // is 3000, the loop below copies 184 taps and leaves the rest zero.
            const long long first = level.shape.offset + static_cast<long long>(p) * size;
            for (int i = 0; i < size && first + i < setup.ntap; ++i)
                time[i] = static_cast<float>(h[first + i] * scale);
            fftwf_execute_dft_r2c(level.forward, time, reinterpret_cast<fftwf_complex*>(spectrum));
            store_grouped(spectrum, level.groups, level.spectra[f].get(), level.shape.count, p);
        }
    }
}

}  // namespace

std::unique_ptr<partitioned_convolver> partitioned_convolver::create(const partitioned_setup& setup, std::string& why)
{
    if (const char* fault = setup_fault(setup)) {
        why = fault;
        return nullptr;
    }
    // The tables of the set-up grow with the plan; running out of memory for
    // them is a refusal like any other.
    try {
        return make(setup, why);
    } catch (const std::bad_alloc&) {
        why = msg::kMemory;
        return nullptr;
    }
}

// Workers start last, once the arrays, FFT plans and filter spectra they use are complete. Each
// failure on the way sets why and returns null.
std::unique_ptr<partitioned_convolver> partitioned_convolver::make(const partitioned_setup& setup, std::string& why)
{
    auto s = std::make_unique<state>();
    s->partition = setup.partition;
    s->nchannel = setup.nchannel;
    s->path = &spectrum_path_best();
    // The serial twin keeps the plan of the threaded convolver, whose longer
    // levels run on workers.
    s->plan = partition_plan(setup.partition, setup.ntap, setup.inline_limit);
    for (int c = 0; c < setup.nchannel; ++c)
        s->filter_of.push_back(setup.nfilter == 1 ? 0 : c);
    int largest = 0;
    for (const partition_level& shape : s->plan)
        largest = std::max(largest, shape.size);
    // A power of two, so positions wrap with a mask. The largest level's window spans two blocks,
    // which leaves two more for new input while a worker still reads that window. The mirror
    // repeats the ring's start: with largest 1024, a window from 3072 ends at 5120, past the
    // ring's 4096 but within 4096 + 2048.
    s->ring_size = 4 * largest;
    s->mirror = 2 * largest;

    // The arrays are laid out twice: once to measure the arena, once to
    // carve it.
    bool complete = true;
    bool carving = false;
    // carving is captured by reference: the same call only adds up lengths in the first pass and
    // hands out arrays in the second. Both passes must make the same requests, or the arena would
    // not fit.
    auto take = [&](std::vector<floats>& into, int n, std::size_t length) {
        for (int i = 0; i < n; ++i) {
            if (!carving) {
                s->memory.reserve(length);
                continue;
            }
            into.push_back(s->memory.carve(length));
            complete = complete && into.back().get() != nullptr;
        }
    };
    // Sized once and not grown afterwards, because each worker keeps a pointer to its level.
    s->levels = std::vector<level_state>(s->plan.size());
    auto lay_out = [&] {
        take(s->ring, s->nchannel, static_cast<std::size_t>(s->ring_size) + s->mirror);
        for (std::size_t k = 0; k < s->plan.size(); ++k) {
            level_state& level = s->levels[k];
            level.shape = s->plan[k];
            level.groups = spectrum_groups(2 * level.shape.size);
            // For size 1024 the shift is 10, so compute() finds block (3072 >> 10) - 1 = 2 for
            // input ending at 3072.
            level.shift = std::countr_zero(static_cast<unsigned>(level.shape.size));
            const std::size_t spectrum = static_cast<std::size_t>(level.groups) * kGroupFloats;
            const auto plain = static_cast<std::size_t>(plain_floats(2 * level.shape.size));
            const std::size_t line = spectrum * level.shape.count;
            take(level.spectra, setup.nfilter, line);
            take(level.delay_line, s->nchannel, line);
            take(level.scratch, 1, 2ULL * level.shape.size);
            take(level.sum, s->nchannel, plain);
            // Level 0's result is used at once, so one array is enough. Later levels get two slots
            // of 2 * size floats, chosen by the block number's lowest bit: the caller reads one
            // block while the next is written to the other.
            if (k == 0)
                take(level.result, s->nchannel, 2ULL * level.shape.size);
            else
                take(level.slots, s->nchannel, 4ULL * level.shape.size);
        }
    };
    lay_out();
    if (!s->memory.map()) {
        why = msg::kMemory;
        return nullptr;
    }
    carving = true;
    lay_out();
    for (std::size_t k = 0; k < s->plan.size() && complete; ++k) {
        level_state& level = s->levels[k];
        if (!plan_level(level)) {
            why = msg::kPlan;
            return nullptr;
        }
        // The level's scratch and first sum serve as work space here; no worker runs yet.
        transform_filter(level, setup, level.scratch[0].get(), level.sum[0].get());
    }
    if (!complete) {
        why = msg::kMemory;
        return nullptr;
    }
    // Level 0 stays on the caller's thread. With threads off the body never runs, and
    // block_complete() computes the unmarked levels itself.
    for (std::size_t k = 1; k < s->levels.size() && setup.threads; ++k) {
        level_state& level = s->levels[k];
        if (level.shape.size <= setup.inline_limit)
            continue;
        try {
            // The state keeps its address when s is moved into the convolver below, so both
            // pointers stay valid.
            level.worker = std::thread(worker_loop, s.get(), &level);
        } catch (const std::system_error&) {
            why = msg::kThread;
            return nullptr;
        }
        level.on_worker = true;
    }
    std::unique_ptr<partitioned_convolver> made(new (std::nothrow) partitioned_convolver(std::move(s)));
    if (!made)
        why = msg::kMemory;
    return made;
}
