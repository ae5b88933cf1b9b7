/*
 * Turns an impulse response into one row of decay values per octave band, plus a last row for the
 * unfiltered signal. Creation checks the rate and length and sizes the work space; each channel
 * call then scales the samples, sums their energy from the end backwards and passes every sum to
 * the decay analysis. The calls reuse the object's filter state and buffers, so calls on one
 * object must not overlap. Bad input prints a message and ends the process.
 */
#include "room_parameters.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

constexpr double kShortest_s = 0.050;
constexpr int kBlock = 1024;  // samples filtered per call of the bank

namespace msg {
constexpr const char* kBadRate = "ROOM PARAMETERS: the sampling rate must be a positive number of Hz ... %d\n";
constexpr const char* kTooShort = "ROOM PARAMETERS: a response of %d samples is shorter than 50 ms\n";
constexpr const char* kTooLong = "ROOM PARAMETERS: a response of %d samples is longer than the work space\n";
constexpr const char* kNoMemory = "ROOM PARAMETERS: Could not allocate the work space for %d samples\n";
}  // namespace msg

[[noreturn]] void fail(const char* format, int value)
{
    std::fprintf(stderr, format, value);
    std::exit(1);
}

}  // namespace

struct room_analysis {
    int capacity = 0;
    int rate = 0;
    octave_bank bank{};
    // Backward energy sums: one per band, then the unfiltered response.
    std::vector<std::vector<double>> tail;
    std::vector<double> reversed = std::vector<double>(kBlock);
    std::vector<double> filtered = std::vector<double>(static_cast<std::size_t>(kBlock) * OCTAVE_BANDS);
    decay_work work;
};

// Rounded up, so a partial sample counts as a whole one: 11025 Hz gives 551.25, hence 552.
int room_parameters_shortest(int rate) { return static_cast<int>(std::ceil(kShortest_s * rate)); }

room_analysis* room_analysis_create(int nsample, int rate)
{
    // Checked first: a rate of zero or less would make the shortest length zero or negative.
    if (rate <= 0)
        fail(msg::kBadRate, rate);
    if (nsample < room_parameters_shortest(rate))
        fail(msg::kTooShort, nsample);
    try {
        auto* a = new room_analysis;
        a->capacity = nsample;
        a->rate = rate;
        octave_bank_init(&a->bank, rate);
        // The extra element per sum holds the zero at index n, where the backward sums start.
        a->tail.assign(static_cast<std::size_t>(a->bank.nband) + 1,
                       std::vector<double>(static_cast<std::size_t>(nsample) + 1));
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
    // The caller provides nband + 1 rows. They are named before the silence check, so a silent
    // response still returns labelled rows.
    for (int b = 0; b < nband; ++b)
        rows[b] = {bands[static_cast<std::size_t>(b)].name, {}};
    rows[nband] = {"all", {}};

    double peak = 0.0;
    for (int i = 0; i < n; ++i)
        peak = std::max(peak, std::fabs(x[i]));
    if (peak == 0.0)
        return nband + 1;
    // A power of two keeps every square in range without changing a ratio.
    const double scale = std::ldexp(1.0, -std::ilogb(peak));

    double* all = a->tail[static_cast<std::size_t>(nband)].data();
    all[n] = 0.0;
    for (int i = n - 1; i >= 0; --i) {
        // The scaled peak lies in [1, 2): a peak of 0.3 has exponent -2, so scale is 4 and it
        // becomes 1.2.
        const double v = scale * x[i];
        all[i] = all[i + 1] + v * v;
    }

    // Time-reversed filtering: the bank takes the samples from the last one
    // backwards, and each band's backward energy sum grows as it goes.
    double* tails[OCTAVE_BANDS] = {};
    double running[OCTAVE_BANDS] = {};
    for (int b = 0; b < nband; ++b) {
        tails[b] = a->tail[static_cast<std::size_t>(b)].data();
        tails[b][n] = 0.0;
    }
    // Without this the previous channel's filter state would ring into this one.
    octave_bank_clear(&a->bank);
    // With n = 2500 the blocks hold 1024, 1024 and 452 samples; the first runs from sample 2499
    // down to 1476.
    for (int end = n; end > 0; end -= kBlock) {
        const int count = std::min(kBlock, end);
        for (int k = 0; k < count; ++k)
            a->reversed[static_cast<std::size_t>(k)] = scale * x[end - 1 - k];
        octave_bank_run(&a->bank, a->reversed.data(), count, a->filtered.data());
        for (int k = 0; k < count; ++k) {
            // The stride is OCTAVE_BANDS even when fewer bands are in use.
            const double* y = a->filtered.data() + static_cast<std::size_t>(k) * OCTAVE_BANDS;
            const int i = end - 1 - k;
            for (int b = 0; b < nband; ++b) {
                running[b] += y[b] * y[b];
                tails[b][i] = running[b];
            }
        }
    }

    for (int b = 0; b <= nband; ++b)
        rows[b].values = decay_analyse(a->tail[static_cast<std::size_t>(b)].data(), n, a->rate, &a->work);
    return nband + 1;
}
