// SPDX-License-Identifier: GPL-3.0-or-later
#include "acoustics/octave_bands.h"

#include <cmath>
#include <complex>
#include <numbers>

namespace {

constexpr double kUsableShare = 0.45;  // of the sampling rate, for a band's upper edge
constexpr double kDenormalGuard = 1e-20;

std::array<octave_band, OCTAVE_BANDS> make_table()
{
    constexpr std::array<const char*, OCTAVE_BANDS> names = {"63", "125", "250", "500", "1000", "2000", "4000", "8000"};
    std::array<octave_band, OCTAVE_BANDS> t{};
    for (int b = 0; b < OCTAVE_BANDS; ++b) {
        const double centre = 1000.0 * std::exp2(b - 4);
        t[b] = {names[b], centre, centre / std::numbers::sqrt2, centre * std::numbers::sqrt2};
    }
    return t;
}

const std::array<octave_band, OCTAVE_BANDS> kBands = make_table();

// The analogue section g s / (s^2 + c1 s + c0) through the bilinear
// transform s = K (1 - z^-1) / (1 + z^-1).
biquad bilinear(double g, double c1, double c0, double k)
{
    const double d0 = k * k + c1 * k + c0;
    return {g * k / d0, 0.0, -g * k / d0, (2.0 * c0 - 2.0 * k * k) / d0, (k * k - c1 * k + c0) / d0};
}

}  // namespace

const std::array<octave_band, OCTAVE_BANDS>& octave_band_table() { return kBands; }

int octave_bands_usable(int rate)
{
    int n = 0;
    while (n < OCTAVE_BANDS && rate > 0 && kBands[n].upper_hz <= kUsableShare * rate)
        ++n;
    return n;
}

std::array<biquad, OCTAVE_SECTIONS> octave_band_sections(int band, int rate)
{
    const double k2 = 2.0 * rate;  // the bilinear transform's constant
    const double pi = std::numbers::pi;
    const double w1 = k2 * std::tan(pi * kBands[band].lower_hz / rate);
    const double w2 = k2 * std::tan(pi * kBands[band].upper_hz / rate);
    const double w0sq = w1 * w2;
    const double bw = w2 - w1;

    // Each pole p of the Butterworth low-pass of order OCTAVE_SECTIONS
    // becomes the two roots of s^2 - p bw s + w0^2 under s -> (s^2 + w0^2) /
    // (bw s). A real pole gives one real section; each complex pair gives two
    // roots and their conjugates, one conjugate pair per section.
    std::array<biquad, OCTAVE_SECTIONS> s{};
    int next = 0;
    for (int k = 0; k < OCTAVE_SECTIONS; ++k) {
        const std::complex<double> p = std::polar(1.0, pi * (2 * k + OCTAVE_SECTIONS + 1) / (2.0 * OCTAVE_SECTIONS));
        if (p.imag() < -1e-12)
            continue;  // the conjugate of a pole already taken
        if (std::fabs(p.imag()) <= 1e-12) {
            s[static_cast<std::size_t>(next++)] = bilinear(bw, bw, w0sq, k2);
            continue;
        }
        const std::complex<double> pb = p * bw;
        const std::complex<double> root = std::sqrt(pb * pb - 4.0 * w0sq);
        const std::complex<double> r1 = (pb + root) / 2.0;
        const std::complex<double> r2 = (pb - root) / 2.0;
        s[static_cast<std::size_t>(next++)] = bilinear(bw, -2.0 * r1.real(), std::norm(r1), k2);
        s[static_cast<std::size_t>(next++)] = bilinear(bw, -2.0 * r2.real(), std::norm(r2), k2);
    }
    return s;
}

void octave_bank_clear(octave_bank* bank)
{
    for (int s = 0; s < OCTAVE_SECTIONS; ++s)
        for (int b = 0; b < OCTAVE_BANDS; ++b)
            bank->z1[s][b] = bank->z2[s][b] = 0.0;
}

void octave_bank_init(octave_bank* bank, int rate)
{
    bank->nband = octave_bands_usable(rate);
    for (int b = 0; b < OCTAVE_BANDS; ++b) {
        const std::array<biquad, OCTAVE_SECTIONS> sec = b < bank->nband ? octave_band_sections(b, rate) : std::array<biquad, OCTAVE_SECTIONS>{};
        for (int s = 0; s < OCTAVE_SECTIONS; ++s) {
            bank->b0[s][b] = sec[s].b0;
            bank->b2[s][b] = sec[s].b2;
            bank->a1[s][b] = sec[s].a1;
            bank->a2[s][b] = sec[s].a2;
        }
    }
    octave_bank_clear(bank);
}

// The lanes are independent and identical in form, so the compiler runs the
// bands side by side in vector registers; every section has b1 = 0. It is
// built for AVX2 too, chosen at the first call where the machine has it;
// without contraction into fused multiply-adds (ISO C++ mode) both builds
// give the same numbers. The choice is an ordinary call rather than an
// ifunc, whose resolver would run before a sanitizer's runtime is ready.
namespace {

inline __attribute__((always_inline)) void run_bank(octave_bank* bank, const double* in, int count, double* out)
{
    double z1[OCTAVE_SECTIONS][OCTAVE_BANDS], z2[OCTAVE_SECTIONS][OCTAVE_BANDS];
    for (int s = 0; s < OCTAVE_SECTIONS; ++s)
        for (int b = 0; b < OCTAVE_BANDS; ++b) {
            z1[s][b] = bank->z1[s][b];
            z2[s][b] = bank->z2[s][b];
        }
    for (int i = 0; i < count; ++i) {
        double v[OCTAVE_BANDS];
        for (int b = 0; b < OCTAVE_BANDS; ++b)
            v[b] = in[i];
        for (int s = 0; s < OCTAVE_SECTIONS; ++s)
            for (int b = 0; b < OCTAVE_BANDS; ++b) {
                const double x = v[b] + kDenormalGuard;
                const double y = bank->b0[s][b] * x + z1[s][b];
                z1[s][b] = z2[s][b] - bank->a1[s][b] * y;
                z2[s][b] = bank->b2[s][b] * x - bank->a2[s][b] * y;
                v[b] = y;
            }
        for (int b = 0; b < OCTAVE_BANDS; ++b)
            out[static_cast<long>(i) * OCTAVE_BANDS + b] = v[b];
    }
    for (int s = 0; s < OCTAVE_SECTIONS; ++s)
        for (int b = 0; b < OCTAVE_BANDS; ++b) {
            bank->z1[s][b] = z1[s][b];
            bank->z2[s][b] = z2[s][b];
        }
}

void run_bank_default(octave_bank* bank, const double* in, int count, double* out) { run_bank(bank, in, count, out); }

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void run_bank_avx2(octave_bank* bank, const double* in, int count, double* out)
{
    run_bank(bank, in, count, out);
}
#endif

using bank_runner = void (*)(octave_bank*, const double*, int, double*);

bank_runner choose_runner()
{
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return run_bank_avx2;
#endif
    return run_bank_default;
}

}  // namespace

void octave_bank_run(octave_bank* bank, const double* in, int count, double* out)
{
    static const bank_runner runner = choose_runner();
    runner(bank, in, count, out);
}
