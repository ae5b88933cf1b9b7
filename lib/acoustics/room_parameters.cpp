// SPDX-License-Identifier: GPL-3.0-or-later
#include "acoustics/room_parameters.h"

#include "base/aligned_memory.h"
#include "base/channel_threads.h"
#include "base/fail.h"
#include "audio/sound.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <memory>
#include <new>
#include <numbers>
#include <vector>

namespace {

constexpr double kShortest_s = 0.050;
// A room's direct sound may come before a louder arrival, never by this much.
constexpr double kDirectSoundLead_s = 0.100;
// 25 dB: what a band holds this far under its neighbour may be that
// neighbour's sound leaking through the band's filter.
constexpr double kLeakage = 0.003;
constexpr double kFilterRinging_s = 0.5;  // longer than any band filter's response to 20 dB below its peak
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
    if (p != nullptr)
        aligned_ask_huge_pages(p, bytes);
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
    std::unique_ptr<double, free_deleter> block;
    std::vector<double*> tail;
    std::vector<double> reversed = std::vector<double>(kBlock);
    std::vector<double> filtered = std::vector<double>(static_cast<std::size_t>(kBlock) * OCTAVE_BANDS);
    // Per band: how long the filter's response to a single sound stays
    // within 20 dB of its peak, in samples: the time within which a decay
    // cannot be told from the filter's own.
    std::array<int, OCTAVE_BANDS> ringing{};
    // Per band: how far ahead of a single sound the backward filter puts the
    // band's onset (decay_onset_after_noise on the reversed response to a
    // click), in samples.
    std::array<int, OCTAVE_BANDS> lead{};
    // Per band: the filter's group delay at its mid-band frequency, in
    // samples. Filtered backwards, a sound's energy lies that far ahead of
    // it.
    std::array<int, OCTAVE_BANDS> delay{};
    int lead_out = 0;  // the longest lead: how far the filters answer ahead of a sound
    decay_work work;
};

namespace {

// The band filters' own responses to a unit impulse.
void measure_ringing(room_analysis* a)
{
    octave_bank_clear(&a->bank);
    const int length = static_cast<int>(std::ceil(kFilterRinging_s * a->rate));
    std::array<double, OCTAVE_BANDS> peak{};
    std::vector<std::array<double, OCTAVE_BANDS>> energy(static_cast<std::size_t>(length));
    std::vector<std::array<double, OCTAVE_BANDS>> response(static_cast<std::size_t>(length));
    for (int done = 0; done < length; done += kBlock) {
        const int count = std::min(kBlock, length - done);
        std::fill(a->reversed.begin(), a->reversed.end(), 0.0);
        if (done == 0)
            a->reversed[0] = 1.0;
        octave_bank_run(&a->bank, a->reversed.data(), count, a->filtered.data());
        for (int k = 0; k < count; ++k)
            for (int b = 0; b < OCTAVE_BANDS; ++b) {
                const double y = a->filtered[static_cast<std::size_t>(k) * OCTAVE_BANDS + b];
                response[static_cast<std::size_t>(done + k)][b] = y;
                energy[static_cast<std::size_t>(done + k)][b] = y * y;
                peak[b] = std::max(peak[b], y * y);
            }
    }
    // Filtered backwards, a click at sample length - 1 answers with the
    // filter's response reversed in time.
    std::vector<double> reversed_tail(static_cast<std::size_t>(length) + 1);
    for (int b = 0; b < a->bank.nband; ++b) {
        int last = length - 1;
        while (last > 0 && energy[static_cast<std::size_t>(last)][b] < peak[b] / 100.0)
            --last;
        a->ringing[b] = last;
        reversed_tail[static_cast<std::size_t>(length)] = 0.0;
        for (int j = length - 1; j >= 0; --j)
            reversed_tail[static_cast<std::size_t>(j)] =
                reversed_tail[static_cast<std::size_t>(j) + 1] + energy[static_cast<std::size_t>(length - 1 - j)][b];
        const decay_start s = decay_onset_after_noise(reversed_tail.data(), length, 0, peak[b], 0.0);
        a->lead[b] = s.onset >= 0 ? length - 1 - s.onset : 0;
        // tau = Re(sum k h[k] z^-k / sum h[k] z^-k) at z = e^(j omega).
        const double omega = 2.0 * std::numbers::pi * octave_band_table()[static_cast<std::size_t>(b)].centre_hz / a->rate;
        std::complex<double> sum, moment;
        for (int k = 0; k < length; ++k) {
            const std::complex<double> v = response[static_cast<std::size_t>(k)][b] * std::polar(1.0, -omega * k);
            sum += v;
            moment += static_cast<double>(k) * v;
        }
        const double tau = std::abs(sum) > 0.0 ? (moment / sum).real() : 0.0;
        a->delay[b] = std::isfinite(tau) ? std::clamp(static_cast<int>(std::lround(tau)), 0, a->lead[b]) : 0;
        a->lead_out = std::max(a->lead_out, a->lead[b]);
    }
    octave_bank_clear(&a->bank);
}

// The mean energy per sample of the response's last tenth, where its noise
// lies (as Lundeby's method takes it first).
double noise_floor(const double* tail, int n)
{
    const int tenth = std::max(1, n / 10);
    return (tail[n - tenth] - tail[n]) / tenth;
}

// The onset of a band, by the rule of decay_onset_after_noise, searched
// from kDirectSoundLead_s (plus the filter's ringing) ahead of the channel's
// onset on: an overdriven sweep's distortion products can lie far ahead of
// the direct sound, a real direct sound never lies that far ahead. In
// between, a sound of the band's own (a direct sound quiet broadband but not
// in the band) starts the band.
//
// The backward filter answers a sound up to its lead ahead of time. The
// energy ahead is the sound's and counts from the onset on, but the sound
// arrived a lead after the onset, and the clarity windows count from there;
// where that lies beyond the channel's onset, the band answered the
// channel's first sound, which arrived with the channel's onset.
decay_start band_onset(const double* tail, int n, double peak_energy, int channel_onset, int ringing, int lead,
                       int delay, int direct_lead)
{
    const int from = channel_onset >= 0 ? std::max(0, channel_onset - direct_lead - ringing) : 0;
    double peak = peak_energy;
    if (from > 0) {
        // The band's loudest sample may lie ahead of the search (a distortion
        // product); the band's own sound is then the loudest after it.
        peak = 0.0;
        for (int i = from; i < n; ++i)
            peak = std::max(peak, tail[i] - tail[i + 1]);
        if (peak >= peak_energy * (1.0 - 1e-6))
            peak = peak_energy;
    }
    decay_start start = decay_onset_after_noise(tail, n, from, peak, noise_floor(tail, n));
    if (start.onset >= 0 && channel_onset >= 0) {
        start.arrival = std::min(start.onset + lead, channel_onset);
        start.clarity_start = std::max(0, start.arrival - delay);
    }
    return start;
}

}  // namespace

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
        measure_ringing(a);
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

    // A response may begin right at its direct sound (a file cut short in
    // front): what the backward filters still answer beyond its first sample
    // is the bands' energy of the sounds near the start, ahead of them. A
    // band whose onset lies within its lead of the first sample counts it
    // at its onset.
    double ahead[OCTAVE_BANDS] = {};
    for (int b = 0; b < nband; ++b)
        ahead[b] = -running[b];
    std::fill(a->reversed.begin(), a->reversed.end(), 0.0);
    for (int done = 0; done < a->lead_out; done += kBlock) {
        const int count = std::min(kBlock, a->lead_out - done);
        octave_bank_run(&a->bank, a->reversed.data(), count, a->filtered.data());
        for (int k = 0; k < count; ++k)
            for (int b = 0; b < nband; ++b) {
                const double y = a->filtered[static_cast<std::size_t>(k) * OCTAVE_BANDS + b];
                running[b] += y * y;
            }
    }
    for (int b = 0; b < nband; ++b)
        ahead[b] += running[b];

    a->rows = nband + 1;

    // Every row takes its onset from its own signal (decay_onset_after_noise),
    // the bands as band_onset says.
    const decay_start channel = decay_onset_after_noise(all, n, 0, peak_energy[nband], noise_floor(all, n));
    rows[nband].values = decay_analyse(all, n, a->rate, channel, &a->work);
    const int direct_lead = static_cast<int>(std::lround(kDirectSoundLead_s * a->rate));
    // Each band's energy once its filter's response to its first sound has
    // passed.
    double after_onset[OCTAVE_BANDS] = {};
    for (int b = 0; b < nband; ++b) {
        double* tail = a->tail[static_cast<std::size_t>(b)];
        const int ringing = a->ringing[static_cast<std::size_t>(b)];
        const decay_start start = band_onset(tail, n, peak_energy[b], channel.onset, ringing,
                                             a->lead[static_cast<std::size_t>(b)],
                                             a->delay[static_cast<std::size_t>(b)], direct_lead);
        if (start.onset >= 0 && start.onset < a->lead[static_cast<std::size_t>(b)])
            for (int i = 0; i <= start.onset; ++i)
                tail[i] += ahead[b];
        rows[b].values = decay_analyse(tail, n, a->rate, start, ringing, &a->work);
        if (start.onset >= 0)
            after_onset[b] = tail[std::min(n, std::max(start.onset, start.clarity_start) + ringing)];
    }
    // A band whose decay lies far under a neighbour's holds nothing of its
    // own but that neighbour's leakage through the filters: no decay.
    for (int b = 0; b < nband; ++b) {
        const double neighbour = std::max(b > 0 ? after_onset[b - 1] : 0.0, b + 1 < nband ? after_onset[b + 1] : 0.0);
        if (after_onset[b] < kLeakage * neighbour)
            rows[b].values = {};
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
