// SPDX-License-Identifier: GPL-3.0-or-later
// The partitioned convolver's own state, shared by its three sources and
// nothing else: the set-up (partitioned_setup.cpp) lays it out and fills
// it, the per-block path (partitioned.cpp) runs on the caller's thread, and
// the hand-over (partitioned_workers.cpp) moves blocks to the workers.
#ifndef ROOMTOOLS_LIVE_PARTITIONED_STATE_H
#define ROOMTOOLS_LIVE_PARTITIONED_STATE_H

#include <fftw3.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include "live/internal/partition_mac.h"
#include "live/partitioned.h"
#include "live/wake_counter.h"

namespace partitioned_detail {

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
inline int spectrum_groups(int fft_length) { return fft_length / 16; }
// Floats of FFTW's own spectrum: n / 2 + 1 bins, in whole groups.
inline int plain_floats(int fft_length) { return (fft_length + 2 + kGroupFloats - 1) / kGroupFloats * kGroupFloats; }

// FFTW's spectrum at `plain` (of a real signal: its first and last bins are
// real) becomes spectrum `slot` of an array of `count` spectra in groups.
inline void store_grouped(float* plain, int groups, float* spectra, int count, int slot)
{
    plain[1] = plain[groups * kGroupFloats];
    for (int g = 0; g < groups; ++g)
        std::memcpy(spectra + (static_cast<long long>(g) * count + slot) * kGroupFloats, plain + g * kGroupFloats,
                    kGroupFloats * sizeof(float));
}

// A spectrum summed in groups, at `plain`, back in FFTW's layout.
inline void unpack_last_bin(float* plain, int groups)
{
    plain[groups * kGroupFloats] = plain[1];
    plain[groups * kGroupFloats + 1] = 0.0f;
    plain[1] = 0.0f;
}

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

}  // namespace partitioned_detail

using partitioned_detail::arena;
using partitioned_detail::floats;
using partitioned_detail::level_state;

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

void worker_loop(partitioned_convolver::state* s, level_state* level);

#endif
