// SPDX-License-Identifier: GPL-3.0-or-later
#include "acoustics/harmonic_distortion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <new>
#include <numbers>

#include "acoustics/direct_sound.h"
#include "base/fail.h"
#include "spectral/real_fft.h"

namespace {

namespace msg {
constexpr const char* kNoMemory = "%s: not enough memory for the harmonic distortion analysis.\n";
constexpr const char* kBadShape = "%s: the harmonics of this sweep do not fit a period of %d samples.\n";
}  // namespace msg

// Nominal third-octave centres from 20 Hz (n = -17) up; the highest band
// below half of 192 kHz is 80 kHz.
constexpr int kFirstBand = -17;
constexpr std::array<const char*, 37> kBandNames = {
    "20",   "25",   "31.5", "40",   "50",    "63",    "80",    "100",   "125",   "160",   "200",   "250",   "315",
    "400",  "500",  "630",  "800",  "1000",  "1250",  "1600",  "2000",  "2500",  "3150",  "4000",  "5000",  "6300",
    "8000", "10000", "12500", "16000", "20000", "25000", "31500", "40000", "50000", "63000", "80000"};

// A harmonic is read when the spread that the noise gives its power, over
// the band's independent values, is at most this share of it (half a dB;
// within 1 dB but for one time in twenty): read against noise of power n
// over c values, a harmonic of power s varies by
// sqrt(2 s / n + 1) / (s / n) / sqrt(c). A wide band at a high frequency
// holds many values and is read a few dB above the noise; a narrow one at a
// low frequency, in a short window, holds few and needs 20 dB or more. Noise
// alone passes this only with a chance far below one in a million.
constexpr double kSpread = 0.12;
// The noise's level is read over a quarter of the period and over the band
// widened by a third of an octave each side: a steady estimate, where a
// window of the band's own size would often read the noise low.
constexpr double kNoiseWidening = 1.2589254117941673;
// Harmonic k + 1's response holds only output frequencies from (k + 1) times
// the sweep's start to its end: the sweep begins and ends abruptly. The edges
// ring, and the ringing reaches the windows around; bands are read only
// where their excitation lies an octave above the start and their harmonic
// a quarter below the end.
constexpr double kAboveStart = 2.0;
constexpr double kBelowEnd = 0.75;
// The reverberation carried over from the harmonic before (k + 1, earlier in
// time) swamps harmonic k when it comes to this share of harmonic k's power.
constexpr double kSwamped = 0.1;

// Windows read the response; the highest harmonic whose window is placed is
// the one above the reported ones, as the source of the carry-over into the
// highest reported one.
constexpr int kWindows = kHighestHarmonic + 1;

struct Window {
    double lag;   // the response's onset within the window
    double pre;   // samples read before it
    double post;  // samples read after it
};

// Power spectrum of a windowed stretch and the window's energy.
struct WindowedPower {
    std::vector<double> power;
    double energy = 0;
};

class Analysis {
public:
    Analysis(const exponential_sweep& sweep, const double* inverse, const double* response)
        : sweep_(sweep), n_(sweep.period), fft_(sweep.period), response_(static_cast<std::size_t>(sweep.period))
    {
        deconvolve(inverse, response);
        find_onset();
    }

    double lead(int k) const { return exponential_sweep_lead(sweep_, k); }

    // The linear response's direct sound: the lag of the loop's delay.
    int onset() const { return onset_; }

    // Harmonic k's window (k >= 2); with at_onset, the same shape around
    // the linear response.
    Window window(int k, bool at_onset = false) const
    {
        return {onset_ - (at_onset ? 0.0 : lead(k)), 0.5 * (lead(k + 1) - lead(k)), 0.5 * (lead(k) - lead(k - 1))};
    }

    int index(long lag) const { return static_cast<int>(((lag % n_) + n_) % n_); }

    WindowedPower spectrum(const Window& w)
    {
        const long first = static_cast<long>(std::floor(w.lag - w.pre));
        const long end = static_cast<long>(std::ceil(w.lag + w.post));
        const long length = end - first;
        const long flank = std::max(1L, length / 8);
        WindowedPower out;
        std::fill_n(fft_.time(), n_, 0.0);
        for (long j = 0; j < length; ++j) {
            double g = 1.0;
            const long from_edge = std::min(j, length - 1 - j);
            if (from_edge < flank)
                g = 0.5 - 0.5 * std::cos(std::numbers::pi * (static_cast<double>(from_edge) + 0.5) / static_cast<double>(flank));
            const int i = index(first + j);
            fft_.time()[i] = g * response_[static_cast<std::size_t>(i)];
            out.energy += g * g;
        }
        out.power = transform();
        return out;
    }

    // Power spectrum of the response over lags first .. end - 1, unweighted.
    std::vector<double> stretch(long first, long end)
    {
        std::fill_n(fft_.time(), n_, 0.0);
        for (long lag = first; lag < end; ++lag)
            fft_.time()[index(lag)] = response_[static_cast<std::size_t>(index(lag))];
        return transform();
    }

    // Mean power over the bins whose frequency lies in [lo, hi); -1 without bins.
    double band(const std::vector<double>& power, double lo, double hi) const
    {
        const double bin_hz = static_cast<double>(sweep_.samplerate) / n_;
        const int first = static_cast<int>(std::ceil(lo / bin_hz));
        double sum = 0;
        int count = 0;
        for (int k = std::max(first, 0); k < static_cast<int>(power.size()) && k * bin_hz < hi; ++k) {
            sum += power[static_cast<std::size_t>(k)];
            ++count;
        }
        return count > 0 ? sum / count : -1.0;
    }

    std::vector<double>& response() { return response_; }

private:
    void deconvolve(const double* inverse, const double* response)
    {
        std::vector<std::complex<double>> kernel(static_cast<std::size_t>(fft_.bins()));
        std::copy_n(inverse, n_, fft_.time());
        fft_.forward();
        std::copy_n(fft_.freq(), fft_.bins(), kernel.begin());
        std::copy_n(response, n_, fft_.time());
        fft_.forward();
        const double scale = 1.0 / n_;
        for (int k = 0; k < fft_.bins(); ++k)
            fft_.freq()[k] *= kernel[static_cast<std::size_t>(k)] * scale;
        fft_.backward();
        std::copy_n(fft_.time(), n_, response_.begin());
    }

    // The direct sound within the 10 ms that end at the peak, read around
    // the period: the harmonics lie further back. The peak is the linear
    // response's: harmonics are weaker.
    void find_onset()
    {
        const int window = std::max(1, std::min(sweep_.samplerate / 100, n_));
        const direct_sound found = direct_sound_of(response_.data(), n_, window, true);
        if (found.onset < 0) {
            onset_ = 0;
            return;
        }
        // As a lag at or before the peak: negative where it lies at the
        // period's end.
        onset_ = found.onset <= found.peak ? found.onset : found.onset - n_;
    }

    std::vector<double> transform()
    {
        fft_.forward();
        std::vector<double> power(static_cast<std::size_t>(fft_.bins()));
        for (int k = 0; k < fft_.bins(); ++k)
            power[static_cast<std::size_t>(k)] = std::norm(fft_.freq()[k]);
        return power;
    }

    const exponential_sweep& sweep_;
    int n_;
    real_fft fft_;
    std::vector<double> response_;  // the deconvolved period, lag 0 at index 0
    int onset_ = 0;                 // may be negative: a lag before the peak, read periodically
};

harmonic_analysis analyse(const exponential_sweep& sweep, const double* inverse, const double* response)
{
    Analysis a(sweep, inverse, response);
    harmonic_analysis out;

    // Everything from the highest window's start to half-way between the
    // second harmonic and the linear response belongs to the harmonics.
    const Window highest = a.window(kWindows);
    const Window second = a.window(2);
    out.gate_begin = static_cast<int>(std::floor(highest.lag - highest.pre));
    out.gate_end = static_cast<int>(std::ceil(a.onset() - second.post));
    out.onset = a.index(a.onset());

    // Spectra: each harmonic's window, the fundamental in the same shape,
    // the noise over a quarter of the period ending where the highest window
    // starts, and the linear response with its late parts.
    std::vector<WindowedPower> harmonic(kWindows + 1), fundamental(kWindows + 1);
    for (int k = 2; k <= kWindows; ++k) {
        harmonic[static_cast<std::size_t>(k)] = a.spectrum(a.window(k));
        fundamental[static_cast<std::size_t>(k)] = a.spectrum(a.window(k, true));
    }
    const double noise_length = std::max(second.pre + second.post, sweep.period / 4.0);
    const WindowedPower noise = a.spectrum({static_cast<double>(out.gate_begin), noise_length, 0.0});
    const long linear_end = static_cast<long>(out.gate_begin) + sweep.period;
    const std::vector<double> linear = a.stretch(out.gate_end, linear_end);
    std::vector<std::vector<double>> late(kWindows);
    for (int k = 2; k <= kHighestHarmonic; ++k)
        late[static_cast<std::size_t>(k)] =
            a.stretch(a.onset() + static_cast<long>(std::ceil(a.window(k).pre)), linear_end);

    for (int n = kFirstBand; n < kFirstBand + static_cast<int>(kBandNames.size()); ++n) {
        distortion_row row;
        row.name = kBandNames[static_cast<std::size_t>(n - kFirstBand)];
        row.centre_hz = 1000.0 * std::pow(10.0, n / 10.0);
        const double lo = row.centre_hz * std::pow(10.0, -0.05);
        const double hi = row.centre_hz * std::pow(10.0, 0.05);
        if (hi > sweep.end_hz)
            break;
        double ratio_sum = 0;
        for (int k = 2; k <= kHighestHarmonic; ++k) {
            harmonic_level& level = row.harmonic[k - 2];
            const auto K = static_cast<std::size_t>(k);
            const double klo = k * lo, khi = k * hi;
            const double own = a.band(harmonic[K].power, klo, khi);
            const double base = a.band(fundamental[K].power, lo, hi);
            if (khi > kBelowEnd * sweep.end_hz || lo < kAboveStart * sweep.start_hz || own < 0 || base < 0) {
                level.status = harmonic_status::out_of_range;
                continue;
            }
            const double floor =
                a.band(noise.power, klo / kNoiseWidening, khi * kNoiseWidening) * harmonic[K].energy / noise.energy;
            // The harmonic's own power: what the window holds less the noise.
            const double power = own - floor;
            const double cells = std::max(1.0, (khi - klo) * harmonic[K].energy / sweep.samplerate);
            const double snr = floor > 0 ? power / floor : 0.0;
            const bool clear = floor > 0 ? snr > 0 && std::sqrt(2 * snr + 1) / (snr * std::sqrt(cells)) <= kSpread
                                         : power > 0;
            if (!clear || !(base > 0)) {
                level.status = harmonic_status::below_noise;
                continue;
            }
            const double all = a.band(linear, klo, khi);
            const double decay = all > 0 ? a.band(late[K], klo, khi) / all : 1.0;
            const double carried = a.band(harmonic[K + 1].power, klo, khi) * decay;
            if (carried > kSwamped * power) {
                level.status = harmonic_status::swamped;
                continue;
            }
            level.status = harmonic_status::measured;
            level.db = 10.0 * std::log10(power / base);
            ratio_sum += power / base;
            row.thd_measured = true;
        }
        row.thd_pct = 100.0 * std::sqrt(ratio_sum);
        out.rows.push_back(row);
    }

    out.linear = std::move(a.response());
    for (int lag = out.gate_begin; lag < out.gate_end; ++lag)
        out.linear[static_cast<std::size_t>(a.index(lag))] = 0.0;
    return out;
}

}  // namespace

harmonic_analysis harmonic_analyse(const exponential_sweep& sweep, const double* inverse, const double* response)
{
    // The harmonics' stretch, up to the window above the highest reported
    // harmonic, must leave most of the period to the linear response.
    if (sweep.period < 2 || sweep.samplerate <= 0 || !(sweep.rate_s > 0) || inverse == nullptr || response == nullptr ||
        !(exponential_sweep_lead(sweep, kWindows + 1) < sweep.period / 2.0))
        fail_exit(1, msg::kBadShape, fail_program(), sweep.period);
    try {
        return analyse(sweep, inverse, response);
    } catch (const std::bad_alloc&) {
        fail_exit(1, msg::kNoMemory, fail_program());
    }
}

std::string harmonic_table(int channel, const std::vector<distortion_row>& rows)
{
    std::string text = "# channel " + std::to_string(channel) + "\n# freq_Hz H2_dB H3_dB H4_dB H5_dB THD_pct\n";
    char value[64];
    for (const distortion_row& row : rows) {
        text += row.name;
        for (const harmonic_level& level : row.harmonic) {
            if (level.status == harmonic_status::measured) {
                std::snprintf(value, sizeof value, " %.1f", level.db);
                text += value;
            } else {
                text += " -";
            }
        }
        if (row.thd_measured) {
            std::snprintf(value, sizeof value, " %.2f\n", row.thd_pct);
            text += value;
        } else {
            text += " -\n";
        }
    }
    return text;
}

int harmonic_largest_thd(const std::vector<distortion_row>& rows)
{
    int best = -1;
    for (int i = 0; i < static_cast<int>(rows.size()); ++i)
        if (rows[static_cast<std::size_t>(i)].thd_measured &&
            (best < 0 || rows[static_cast<std::size_t>(i)].thd_pct > rows[static_cast<std::size_t>(best)].thd_pct))
            best = i;
    return best;
}
