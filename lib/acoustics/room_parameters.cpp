#include "acoustics/room_parameters.h"

#include "base/channel_threads.h"
#include "base/fail.h"
#include "audio/sound.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include <sys/mman.h>

namespace {

constexpr double kShortest_s = 0.050;
constexpr int kBlock = 1024;  // samples filtered per call of the bank

namespace msg {
constexpr const char* kBadRate = "ROOM PARAMETERS: the sampling rate must be a positive number of Hz ... %d\n";
constexpr const char* kTooShort = "ROOM PARAMETERS: a response of %d samples is shorter than 50 ms\n";
constexpr const char* kTooLong = "ROOM PARAMETERS: a response of %d samples is longer than the work space\n";
constexpr const char* kNoMemory = "ROOM PARAMETERS: Could not allocate the work space for %d samples\n";
}  // namespace msg

constexpr int kFailStatus = 1;

[[noreturn]] void fail(const char* format, int value) { fail_exit(kFailStatus, format, value); }

// count doubles, in huge pages where the system gives them: a minute of
// response needs hundreds of megabytes, and first touching them page by page
// costs more than the analysis. Null when there is no memory.
double* large_block(std::size_t count)
{
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    const std::size_t bytes = (count * sizeof(double) + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, bytes);
#ifdef MADV_HUGEPAGE
    if (p != nullptr)
        madvise(p, bytes, MADV_HUGEPAGE);  // a hint: without it the pages are ordinary
#endif
    return static_cast<double*>(p);
}

}  // namespace

struct room_analysis {
    int capacity = 0;
    int rate = 0;
    int rows = 0;  // rows whose tails hold the last response analysed; 0 when it was silent
    octave_bank bank{};
    // Backward energy sums: one per band, then the unfiltered response, in
    // one block (left uninitialised: every channel writes them whole before
    // reading them).
    std::unique_ptr<double, decltype(&std::free)> block{nullptr, &std::free};
    std::vector<double*> tail;
    std::vector<double> reversed = std::vector<double>(kBlock);
    std::vector<double> filtered = std::vector<double>(static_cast<std::size_t>(kBlock) * OCTAVE_BANDS);
    decay_work work;
};

int room_parameters_shortest(int rate) { return static_cast<int>(std::ceil(kShortest_s * rate)); }

room_analysis* room_analysis_create(int nsample, int rate)
{
    if (rate <= 0)
        fail(msg::kBadRate, rate);
    if (nsample < room_parameters_shortest(rate))
        fail(msg::kTooShort, nsample);
    try {
        auto* a = new room_analysis;
        a->capacity = nsample;
        a->rate = rate;
        octave_bank_init(&a->bank, rate);
        const std::size_t stride = static_cast<std::size_t>(nsample) + 1;
        const std::size_t rows = static_cast<std::size_t>(a->bank.nband) + 1;
        a->block.reset(large_block(rows * stride));
        if (!a->block)
            fail(msg::kNoMemory, nsample);
        for (std::size_t b = 0; b < rows; ++b)
            a->tail.push_back(a->block.get() + b * stride);
        decay_work_reserve(&a->work, nsample, rate);
        return a;
    } catch (const std::bad_alloc&) {
        fail(msg::kNoMemory, nsample);
    }
}

void room_analysis_delete(room_analysis* analysis) { delete analysis; }

int room_analysis_channel(room_analysis* a, const double* x, int n, room_parameters_row* rows)
{
    if (n < room_parameters_shortest(a->rate))
        fail(msg::kTooShort, n);
    if (n > a->capacity)
        fail(msg::kTooLong, n);
    const int nband = a->bank.nband;
    const auto& bands = octave_band_table();
    for (int b = 0; b < nband; ++b)
        rows[b] = {bands[static_cast<std::size_t>(b)].name, {}};
    rows[nband] = {"all", {}};
    a->rows = 0;

    double peak = 0.0;
    for (int i = 0; i < n; ++i)
        peak = std::max(peak, std::fabs(x[i]));
    if (peak == 0.0)
        return nband + 1;
    // A power of two keeps every square in range without changing a ratio.
    const double scale = std::ldexp(1.0, -std::ilogb(peak));

    // The loudest sample of each row is found on the way.
    double peak_energy[ROOM_PARAMETERS_ROWS] = {};
    double* all = a->tail[static_cast<std::size_t>(nband)];
    all[n] = 0.0;
    for (int i = n - 1; i >= 0; --i) {
        const double v = scale * x[i];
        all[i] = all[i + 1] + v * v;
        peak_energy[nband] = std::max(peak_energy[nband], v * v);
    }

    // Time-reversed filtering: the bank takes the samples from the last one
    // backwards, and each band's backward energy sum grows as it goes.
    double* tails[OCTAVE_BANDS] = {};
    double running[OCTAVE_BANDS] = {};
    for (int b = 0; b < nband; ++b) {
        tails[b] = a->tail[static_cast<std::size_t>(b)];
        tails[b][n] = 0.0;
    }
    octave_bank_clear(&a->bank);
    for (int end = n; end > 0; end -= kBlock) {
        const int count = std::min(kBlock, end);
        for (int k = 0; k < count; ++k)
            a->reversed[static_cast<std::size_t>(k)] = scale * x[end - 1 - k];
        octave_bank_run(&a->bank, a->reversed.data(), count, a->filtered.data());
        for (int k = 0; k < count; ++k) {
            const double* y = a->filtered.data() + static_cast<std::size_t>(k) * OCTAVE_BANDS;
            const int i = end - 1 - k;
            for (int b = 0; b < nband; ++b) {
                const double e = y[b] * y[b];
                running[b] += e;
                tails[b][i] = running[b];
                peak_energy[b] = std::max(peak_energy[b], e);
            }
        }
    }

    a->rows = nband + 1;

    // Clarity counts from the channel's onset, in every band. A band's own
    // first sample within 20 dB of its peak may be a distortion product of an
    // overdriven sweep measurement, which lies ahead of the direct sound, or
    // the backward filter's ringing; neither is sound of the room. A band
    // whose loudest sample comes before the channel's onset counts from there.
    const decay_start channel = decay_onset_of_peak(all, n, peak_energy[nband]);
    for (int b = 0; b <= nband; ++b) {
        const double* tail = a->tail[static_cast<std::size_t>(b)];
        decay_start start = decay_onset_of_peak(tail, n, peak_energy[b]);
        if (start.onset >= 0 && channel.onset >= 0)
            start.onset = std::min(std::max(start.onset, channel.onset), start.peak);
        rows[b].values = decay_analyse(tail, n, a->rate, start, &a->work);
    }
    return nband + 1;
}

const double* room_analysis_tail(const room_analysis* analysis, int row)
{
    if (row < 0 || row >= analysis->rows)
        return nullptr;
    return analysis->tail[static_cast<std::size_t>(row)];
}

int room_parameters_channels(const double* const* x, int nchannel, int n, int rate, int workers,
                             room_parameters_row* rows)
{
    workers = std::clamp(workers, 1, std::clamp(nchannel, 1, static_cast<int>(SOUND_MAX_CHANNELS)));
    struct Deleter {
        void operator()(room_analysis* a) const { room_analysis_delete(a); }
    };
    std::vector<std::unique_ptr<room_analysis, Deleter>> spaces;
    for (int w = 0; w < workers; ++w)
        spaces.emplace_back(room_analysis_create(n, rate));
    const int per_channel = octave_bands_usable(rate) + 1;
    // Worker w takes channels w, w + workers, ...; one work space each.
    auto work = [&](int w) {
        for (int c = w; c < nchannel; c += workers)
            room_analysis_channel(spaces[static_cast<std::size_t>(w)].get(), x[c], n,
                                  rows + static_cast<std::size_t>(c) * ROOM_PARAMETERS_ROWS);
    };
    if (workers == 1)
        channel_serial_run(1, work);
    else
        channel_threads_run(workers, work);
    return per_channel;
}
