// SPDX-License-Identifier: GPL-3.0-or-later
#include "irmeter_card_checks.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "audio/sound.h"

namespace irmeter_card {

// Copies each channel out of the SOUND, which holds one buffer of nsample values per channel,
// before the SOUND is deleted.
std::vector<Channel> load(const std::string& path)
{
    SOUND* s = wave_read(path.c_str());
    std::vector<Channel> channels;
    for (int c = 0; c < s->nchannel; ++c)
        channels.emplace_back(s->buffs[c], s->buffs[c] + s->nsample);
    sound_delete(s);
    return channels;
}

// The first channel sets the length of the file, so there must be at least one channel and none
// may be longer than the first.
void save(const std::vector<Channel>& channels, const std::string& path)
{
    SOUND* s = sound_create(static_cast<int>(channels.size()), static_cast<int>(channels[0].size()), kRate);
    for (std::size_t c = 0; c < channels.size(); ++c)
        std::copy(channels[c].begin(), channels[c].end(), s->buffs[c]);
    wave_write(s, path.c_str(), 3);
    sound_delete(s);
}

// The spectrum of x, cut or zero-padded to n samples.
Spectrum spectrum(const Channel& x, int n)
{
    Channel in(static_cast<std::size_t>(n), 0.0);
    std::copy_n(x.begin(), std::min(x.size(), in.size()), in.begin());
    Spectrum out(static_cast<std::size_t>(n / 2 + 1));
    // FFTW_ESTIMATE plans without touching the arrays, so in can be filled before the plan is
    // made.
    fftw_plan plan = fftw_plan_dft_r2c_1d(n, in.data(), reinterpret_cast<fftw_complex*>(out.data()), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    return out;
}

// x is taken by value because FFTW's complex-to-real transform overwrites its input; it must hold
// n/2 + 1 bins.
Channel signal_of(Spectrum x, int n)
{
    Channel out(static_cast<std::size_t>(n));
    fftw_plan plan = fftw_plan_dft_c2r_1d(n, reinterpret_cast<fftw_complex*>(x.data()), out.data(), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    // FFTW's inverse is unscaled: there and back multiplies by n.
    for (double& v : out)
        v /= n;
    return out;
}

namespace {

// 1/3-octave band levels (dB) from 31.5 Hz to 16 kHz of x over n samples.
std::vector<double> third_octaves(const Channel& x, int n)
{
    const Spectrum s = spectrum(x, n);
    std::vector<double> levels;
    for (int band = -15; band <= 12; ++band) {  // 31.5 Hz .. 16 kHz around 1 kHz
        const double centre = 1000.0 * std::pow(2.0, band / 3.0);
        double sum = 0.0;
        // Starts at bin 1 to leave out DC. The lowest band, 27.8 to 35.1 Hz, is the narrowest: n
        // must be long enough for a bin to fall in it (1 Hz apart at n = 48000), or its level is
        // the logarithm of 0.
        for (std::size_t k = 1; k < s.size(); ++k) {
            const double f = static_cast<double>(k) * kRate / n;
            if (f >= centre * std::pow(2.0, -1.0 / 6) && f < centre * std::pow(2.0, 1.0 / 6))
                sum += std::norm(s[k]);
        }
        levels.push_back(10 * std::log10(sum));
    }
    return levels;
}

}  // namespace

double worst_band_error_db(const Channel& measured, const Channel& room)
{
    const int n = static_cast<int>(measured.size());
    const std::vector<double> a = third_octaves(measured, n), b = third_octaves(room, n);
    std::vector<double> difference(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        difference[i] = a[i] - b[i];
    std::vector<double> sorted = difference;
    // The median, not the mean, stands for the overall level, so a few bad bands cannot shift it
    // and hide their own error: differences of 6, 6 and 9 dB give level 6 and worst 3.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double level = sorted[sorted.size() / 2];
    double worst = 0.0;
    for (double d : difference)
        worst = std::max(worst, std::fabs(d - level));
    return worst;
}

// The drift irmeter reported, and whether it did.
bool reported_drift(const std::string& err, const std::string& program, double& ppm)
{
    for (const std::string& line : split_lines(err)) {
        char sign = 0;
        double value = 0.0;
        char rest[64] = {};
        // The offset stops at the line's end for lines shorter than the program's name; whether
        // the line starts with that name is checked afterwards.
        if (std::sscanf(line.c_str() + std::min(line.size(), program.size()), ": capture clock %c%lf ppm against %63s",
                        &sign, &value, rest) == 3 &&
            line.rfind(program, 0) == 0 && (sign == '+' || sign == '-') && std::string(rest) == "playback") {
            // Writing the line anew and comparing it whole enforces what sscanf lets pass: exactly
            // two decimals and nothing after "playback". "+20.0 ppm" would come back as "+20.00
            // ppm" and not match. ppm is set only on a match.
            char text[128];
            std::snprintf(text, sizeof text, ": capture clock %c%.2f ppm against playback", sign, value);
            if (line == program + text) {
                ppm = sign == '-' ? -value : value;
                return true;
            }
        }
    }
    return false;
}

std::vector<std::string> names_in(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no specified order; sorting lets callers compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace irmeter_card
