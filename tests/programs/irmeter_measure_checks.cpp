// SPDX-License-Identifier: GPL-3.0-or-later
#include "irmeter_measure_checks.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>

#include "audio/sound.h"

namespace irmeter_measure {

// The samples are copied into vectors before sound_delete, so the returned Wave no longer depends
// on s.
Wave load(const std::string& path)
{
    SOUND* s = wave_read(path.c_str());
    Wave w{s->nchannel, s->nsample, s->samplerate, {}};
    for (int c = 0; c < s->nchannel; ++c)
        w.channels.emplace_back(s->buffs[c], s->buffs[c] + s->nsample);
    sound_delete(s);
    return w;
}

// The smallest power of two not below length: 5 gives 8, 8 stays 8, and 0 or 1 gives 1.
int fft_size(std::size_t length)
{
    int n = 1;
    while (static_cast<std::size_t>(n) < length)
        n *= 2;
    return n;
}

std::vector<std::complex<double>> spectrum(const Channel& x, int n)
{
    Channel in(static_cast<std::size_t>(n), 0.0);
    // A shorter x is padded with zeros up to n; a longer one is cut off there.
    std::copy_n(x.begin(), std::min<std::size_t>(x.size(), in.size()), in.begin());
    std::vector<std::complex<double>> out(static_cast<std::size_t>(n / 2 + 1));
    fftw_plan plan = fftw_plan_dft_r2c_1d(n, in.data(), reinterpret_cast<fftw_complex*>(out.data()), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    return out;
}

int lag_of(const Channel& measured, const Channel& truth)
{
    // Room for both lengths keeps the circular correlation from folding: negative lags land at the
    // end of xc, beyond the lags searched below.
    const int n = fft_size(measured.size() + truth.size());
    auto a = spectrum(measured, n);
    const auto b = spectrum(truth, n);
    for (std::size_t k = 0; k < a.size(); ++k)
        a[k] *= std::conj(b[k]);
    Channel xc(static_cast<std::size_t>(n));
    // FFTW leaves this inverse scaled by n, which does not move the peak.
    fftw_plan plan = fftw_plan_dft_c2r_1d(n, reinterpret_cast<fftw_complex*>(a.data()), xc.data(), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    int best = 0;
    // The magnitude is compared so that an inverted signal is found too; on a tie the earliest lag
    // stays.
    for (int t = 0; t < static_cast<int>(measured.size()); ++t)
        if (std::fabs(xc[static_cast<std::size_t>(t)]) > std::fabs(xc[static_cast<std::size_t>(best)]))
            best = t;
    return best;
}

// The second modulo is for negative indices: -1 with period 100 gives -1, then 99. The period must
// be positive.
int wrap(long index, int period) { return static_cast<int>(((index % period) + period) % period); }

// The caller must keep lag + span within measured, and truth must not be silent over the span, as
// its energy is a divisor. Past its end truth counts as zero.
Match compare(const Channel& measured, int lag, const Channel& truth, int span)
{
    double mt = 0, mm = 0, tt = 0, peak = 0;
    for (int i = 0; i < span; ++i) {
        const double m = measured[static_cast<std::size_t>(lag + i)];
        const double t = i < static_cast<int>(truth.size()) ? truth[static_cast<std::size_t>(i)] : 0.0;
        mt += m * t;
        mm += m * m;
        tt += t * t;
        peak = std::max(peak, std::fabs(m));
    }
    // The least-squares gain, so a mere difference in level does not count as error.
    const double gain = mt / tt;
    double err = 0;
    for (int i = 0; i < span; ++i) {
        const double t = i < static_cast<int>(truth.size()) ? truth[static_cast<std::size_t>(i)] : 0.0;
        const double e = measured[static_cast<std::size_t>(lag + i)] - gain * t;
        err += e * e;
    }
    return {mt / std::sqrt(mm * tt), 20 * std::log10(std::sqrt(err / span) / peak)};
}

// The result points into line's own text and is valid only as long as line is.
const char* after_name(const std::string& line, const std::string& program)
{
    return line.rfind(program + ": ", 0) == 0 ? line.c_str() + program.size() + 2 : nullptr;
}

std::vector<ReportLine> report_lines(const std::string& err, const std::string& program)
{
    constexpr const char* kFormat =
        "channel %d: delay %d samples (%.2f ms), input peak %.1f dBFS, impulse-to-noise ratio %.1f dB";
    std::vector<ReportLine> lines;
    for (const std::string& text : split_lines(err)) {
        const char* rest = after_name(text, program);
        ReportLine l;
        // sscanf is lenient about spacing, decimals and the trailing unit, so the values are
        // printed again and must reproduce the text exactly. A ratio given as "> 150.0" does not
        // parse and its line is left out.
        if (rest != nullptr &&
            std::sscanf(rest, "channel %d: delay %d samples (%lf ms), input peak %lf dBFS, impulse-to-noise ratio %lf dB",
                        &l.channel, &l.delay, &l.delay_ms, &l.input_peak_db, &l.impulse_to_noise_db) == 5 &&
            format(kFormat, l.channel, l.delay, l.delay_ms, l.input_peak_db, l.impulse_to_noise_db) == rest)
            lines.push_back(l);
    }
    return lines;
}

double peak_of(const Channel& x)
{
    double peak = 0;
    for (double v : x)
        peak = std::max(peak, std::fabs(v));
    return peak;
}

}  // namespace irmeter_measure
