// SPDX-License-Identifier: GPL-3.0-or-later
#include "live/partitioned.h"

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <sched.h>
#include <system_error>
#include <thread>

#include "base/fftw_planning.h"
#include "live/internal/partition_mac.h"
#include "live/internal/partitioned_internals.h"
#include "live/wake_counter.h"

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

// An array of the convolver's, carved from its arena.
struct floats {
    float* at = nullptr;
    float* get() const { return at; }
};

// Every array of a convolver in one mapping of zeroed memory, asked to be
// backed by transparent huge pages: the filter's spectra and the delay lines
// of a long filter fill megabytes, and touching them the first time 4 KiB
// page by page costs more CPU than several seconds of filtering. Where the
// kernel offers no huge pages it is an ordinary mapping.
class arena {
public:
    arena() = default;
    arena(const arena&) = delete;
    arena& operator=(const arena&) = delete;
    ~arena()
    {
        if (base_ != nullptr)
            munmap(base_, mapped_);
    }

    // Room for `n` floats, 64-byte aligned; call before map().
    void reserve(std::size_t n) { size_ += padded(n); }

    bool map()
    {
        constexpr std::size_t kHugePage = std::size_t{2} << 20;
        const std::size_t whole = (size_ + kHugePage - 1) & ~(kHugePage - 1);
        mapped_ = whole + kHugePage;
        void* raw = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED)
            return false;
        base_ = raw;
        const auto start = (reinterpret_cast<std::uintptr_t>(raw) + kHugePage - 1) & ~(kHugePage - 1);
        next_ = reinterpret_cast<float*>(start);
        end_ = next_ + size_ / sizeof(float);
        madvise(next_, whole, MADV_HUGEPAGE);
        return true;
    }

    // The next `n` floats, zero; as many as were reserved in all.
    floats carve(std::size_t n)
    {
        floats f{next_};
        next_ += padded(n) / sizeof(float);
        return next_ <= end_ ? f : floats{};
    }

private:
    static std::size_t padded(std::size_t n) { return (n * sizeof(float) + 63) / 64 * 64; }
    void* base_ = nullptr;
    std::size_t mapped_ = 0;
    std::size_t size_ = 0;
    float* next_ = nullptr;
    float* end_ = nullptr;
};

// A spectrum of an FFT of n real points (n a multiple of 16) in groups of 8
// bins (live/internal/partition_mac.h): n / 2 bins, the last bin's real part
// in the first bin's imaginary part.
int spectrum_groups(int fft_length) { return fft_length / 16; }
// Floats of FFTW's own spectrum: n / 2 + 1 bins, in whole groups.
int plain_floats(int fft_length) { return (fft_length + 2 + kGroupFloats - 1) / kGroupFloats * kGroupFloats; }

// FFTW's spectrum at `plain` (of a real signal: its first and last bins are
// real) becomes spectrum `slot` of an array of `count` spectra in groups.
void store_grouped(float* plain, int groups, float* spectra, int count, int slot)
{
    plain[1] = plain[groups * kGroupFloats];
    for (int g = 0; g < groups; ++g)
        std::memcpy(spectra + (static_cast<long long>(g) * count + slot) * kGroupFloats, plain + g * kGroupFloats,
                    kGroupFloats * sizeof(float));
}

// A spectrum summed in groups, at `plain`, back in FFTW's layout.
void unpack_last_bin(float* plain, int groups)
{
    plain[groups * kGroupFloats] = plain[1];
    plain[groups * kGroupFloats + 1] = 0.0f;
    plain[1] = 0.0f;
}

}  // namespace

// ------------------------------------------------------------------ state

namespace {

// One level: its filter spectra, and for each stream channel its frequency
// delay line and work areas. A level on a worker gets its blocks handed
// over: `requested` counts the blocks handed over, `finished` those done;
// `block_end` (the stream position after the last frame of the block handed
// over) and `sound_end` (after the last input sample until then that was
// not zero) are written before `requested` moves. Everything else of the
// level belongs to the worker between a hand-over and its completion.
struct level_state {
    partition_level shape;
    int shift = 0;                       // log2 of shape.size
    int groups = 0;                      // groups of 8 bins in one spectrum
    // Both in groups (partition_mac.h), count spectra of groups x 16 floats.
    std::vector<floats> spectra;         // per filter: partition p is spectrum p
    std::vector<floats> delay_line;      // per channel: the input spectra of the last count blocks
    std::vector<floats> scratch;         // one array of 2 size, for transforming the filter
    std::vector<floats> sum;             // per channel: a spectrum in FFTW's layout (plain_floats):
                                         // the newest input spectrum, then the product summed
    std::vector<floats> result;          // first level, per channel: 2 size, the FFT output
    std::vector<floats> slots;           // later levels, per channel: 2 x 2 size, the FFT
                                         // outputs of alternate blocks
    int newest = 0;                      // delay-line slot of the newest spectrum; the one
                                         // before is in the next slot, and so on round
    bool on_worker = false;              // computed on a worker thread of its own
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;

    wake_counter requested;
    wake_counter finished;
    // The gate of the tests (partitioned_internals.h): with `hold` on, the
    // worker starts a block only once `waits` has moved past the value it had
    // when the block was handed over (`waits_at_request`).
    wake_counter waits;
    std::uint32_t waits_at_request = 0;
    std::atomic<bool> stop{false};
    std::uint32_t epoch = 0;             // requests before the current stream
    long long block_end = 0;
    long long sound_end = 0;
    long long silent_blocks = 0;         // blocks not computed, the input being silent
    std::thread worker;
};

}  // namespace

struct partitioned_convolver::state {
    arena memory;                        // every array below; outlives them
    int partition = 0;
    int nchannel = 0;
    int ring_size = 0;                   // frames of input kept, a power of two
    int mirror = 0;                      // frames 0 .. mirror-1 of the ring repeated after it
    std::vector<partition_level> plan;
    std::vector<level_state> levels;     // levels[0] runs on the caller's thread
    std::vector<int> filter_of;          // filter index of each stream channel
    std::vector<floats> ring;            // per channel: the latest ring_size input frames, + mirror
    long long position = 0;              // frames consumed since the stream began
    long long sound_end = 0;             // position after the last input sample that was not zero
    const spectrum_path* path = nullptr;
    long long late = 0;                  // results the caller had to wait for
    int priority_failures = 0;           // workers the system refused a priority
    bool caller_known = false;           // process() has run; caller is its thread
    pthread_t caller{};
    bool workers_raised = false;         // the workers run at real-time priority
    bool hold = false;                   // the tests' gate

    // The output block now due, one channel: the second half of the first
    // level's FFT output, to which the other levels add their shares.
    float* ready(int c) { return levels[0].result[c].get() + partition; }

    ~state();
    void compute(level_state& level, long long block_end, long long sound_until);
    void await(level_state& level, long long block);
    void hand_over(level_state& level, long long block_end);
    void block_complete();
    void quiesce();
    void follow_caller();
};

namespace {

void worker_loop(partitioned_convolver::state* s, level_state* level)
{
    std::uint32_t seen = 0;
    for (;;) {
        seen = wait_for_change(level->requested, seen);
        if (level->stop.load(std::memory_order_acquire))
            return;
        if (s->hold) {
            std::uint32_t waits = level->waits.value.load(std::memory_order_acquire);
            while (waits == level->waits_at_request)
                waits = wait_for_change(level->waits, waits);
        }
        s->compute(*level, level->block_end, level->sound_end);
        publish(level->finished, seen);
    }
}

}  // namespace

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

// Waits until the level's block number `block` of this stream is done.
void partitioned_convolver::state::await(level_state& level, long long block)
{
    if (!level.on_worker)
        return;
    const std::uint32_t wanted = level.epoch + static_cast<std::uint32_t>(block) + 1;
    std::uint32_t done = level.finished.value.load(std::memory_order_acquire);
    if (static_cast<std::int32_t>(done - wanted) >= 0)
        return;
    ++late;
    if (hold)
        publish(level.waits, level.waits.value.load(std::memory_order_relaxed) + 1);
    while (static_cast<std::int32_t>(done - wanted) < 0)
        done = wait_for_change(level.finished, done);
}

// Gives a worker's level its next block.
void partitioned_convolver::state::hand_over(level_state& level, long long block_end)
{
    level.block_end = block_end;
    level.sound_end = sound_end;
    level.waits_at_request = level.waits.value.load(std::memory_order_relaxed);
    publish(level.requested, level.requested.value.load(std::memory_order_relaxed) + 1);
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

// The workers' scheduling follows the calling thread's: under a real-time
// caller, its policy at one priority below it for the first worker, two below
// for the next, and so on down to the policy's lowest; otherwise normal.
void partitioned_convolver::state::follow_caller()
{
    caller = pthread_self();
    caller_known = true;
    int policy = SCHED_OTHER;
    sched_param own{};
    if (pthread_getschedparam(caller, &policy, &own) != 0)
        return;
    const bool real_time = policy == SCHED_FIFO || policy == SCHED_RR;
    if (!real_time && !workers_raised)
        return;
    const int lowest = real_time ? sched_get_priority_min(policy) : 0;
    int below = 0;
    bool raised = false;
    for (level_state& level : levels) {
        if (!level.on_worker)
            continue;
        ++below;
        sched_param param{};
        param.sched_priority = real_time ? std::max(own.sched_priority - below, lowest) : 0;
        if (pthread_setschedparam(level.worker.native_handle(), real_time ? policy : SCHED_OTHER, &param) != 0)
            ++priority_failures;
        else
            raised = raised || real_time;
    }
    workers_raised = raised;
}

// Lets every worker finish what it was handed.
void partitioned_convolver::state::quiesce()
{
    for (level_state& level : levels) {
        if (!level.on_worker)
            continue;
        const std::uint32_t wanted = level.requested.value.load(std::memory_order_relaxed);
        std::uint32_t done = level.finished.value.load(std::memory_order_acquire);
        if (done != wanted && hold)
            publish(level.waits, level.waits.value.load(std::memory_order_relaxed) + 1);
        while (done != wanted)
            done = wait_for_change(level.finished, done);
    }
}

partitioned_convolver::state::~state()
{
    quiesce();
    for (level_state& level : levels) {
        if (level.worker.joinable()) {
            level.stop.store(true, std::memory_order_release);
            publish(level.requested, level.requested.value.load(std::memory_order_relaxed) + 1);
            level.worker.join();
        }
    }
    const auto planning = fftw_planning_lock();
    for (level_state& level : levels) {
        if (level.forward)
            fftwf_destroy_plan(level.forward);
        if (level.inverse)
            fftwf_destroy_plan(level.inverse);
    }
}

// ------------------------------------------------------------------ interface

namespace {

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

bool plan_level(level_state& level)
{
    const int n = 2 * level.shape.size;
    fftw_floats time = zeroed_floats(n);
    fftw_floats spectrum = zeroed_floats(static_cast<std::size_t>(plain_floats(n)));
    if (!time || !spectrum)
        return false;
    auto* bins = reinterpret_cast<fftwf_complex*>(spectrum.get());
    const auto planning = fftw_planning_lock();
    // The forward transform reads the input ring in place and must leave it.
    level.forward = fftwf_plan_dft_r2c_1d(n, time.get(), bins, kPlanner | FFTW_PRESERVE_INPUT);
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
            std::fill(time, time + 2 * size, 0.0f);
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
    s->ring_size = 4 * largest;
    s->mirror = 2 * largest;

    // The arrays are laid out twice: once to measure the arena, once to
    // carve it.
    bool complete = true;
    bool carving = false;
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
    s->levels = std::vector<level_state>(s->plan.size());
    auto lay_out = [&] {
        take(s->ring, s->nchannel, static_cast<std::size_t>(s->ring_size) + s->mirror);
        for (std::size_t k = 0; k < s->plan.size(); ++k) {
            level_state& level = s->levels[k];
            level.shape = s->plan[k];
            level.groups = spectrum_groups(2 * level.shape.size);
            level.shift = std::countr_zero(static_cast<unsigned>(level.shape.size));
            const std::size_t spectrum = static_cast<std::size_t>(level.groups) * kGroupFloats;
            const auto plain = static_cast<std::size_t>(plain_floats(2 * level.shape.size));
            const std::size_t line = spectrum * level.shape.count;
            take(level.spectra, setup.nfilter, line);
            take(level.delay_line, s->nchannel, line);
            take(level.scratch, 1, 2ULL * level.shape.size);
            take(level.sum, s->nchannel, plain);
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
        transform_filter(level, setup, level.scratch[0].get(), level.sum[0].get());
    }
    if (!complete) {
        why = msg::kMemory;
        return nullptr;
    }
    for (std::size_t k = 1; k < s->levels.size() && setup.threads; ++k) {
        level_state& level = s->levels[k];
        if (level.shape.size <= setup.inline_limit)
            continue;
        try {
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

// ------------------------------------------------------------------ tests' view

std::vector<worker_scheduling> partitioned_internals::worker_schedules(const partitioned_convolver& conv)
{
    std::vector<worker_scheduling> found;
    for (level_state& level : conv.s_->levels) {
        if (!level.on_worker)
            continue;
        worker_scheduling w;
        sched_param param{};
        pthread_getschedparam(level.worker.native_handle(), &w.policy, &param);
        w.priority = param.sched_priority;
        found.push_back(w);
    }
    return found;
}

long long partitioned_internals::silent_blocks(const partitioned_convolver& conv)
{
    long long n = 0;
    for (const level_state& level : conv.s_->levels)
        n += level.silent_blocks;
    return n;
}

void partitioned_internals::hold_workers_until_awaited(partitioned_convolver& conv, bool hold)
{
    conv.s_->hold = hold;
}
