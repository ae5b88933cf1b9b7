// SPDX-License-Identifier: GPL-3.0-or-later
#include "fir/fir_vect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fir_engine_cases.h"
#include "fir_test_signals.h"
#include "fir/internal/fir_vect_paths.h"

namespace {

// The filter's definition written out directly: for every output, an even
// and an odd partial sum in increasing k from 0.0, then added. An odd kernel
// length gets one more coefficient of 0, read like the others.
Signal reference_filter(const Signal& h, const Signal& s)
{
    Signal padded = h;
    if (padded.size() % 2 != 0)
        padded.push_back(0.0);
    Signal out(s.size());
    for (std::size_t t = 0; t < s.size(); ++t) {
        double even = 0.0;
        double odd = 0.0;
        for (std::size_t k = 0; k < padded.size(); ++k) {
            const double x = k <= t ? s[t - k] : 0.0;
            if (k % 2 == 0)
                even += padded[k] * x;
            else
                odd += padded[k] * x;
        }
        out[t] = even + odd;
    }
    return out;
}

bool same_bits(const Signal& a, const Signal& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

std::vector<std::string> runnable_paths()
{
    std::vector<std::string> names;
    for (const auto& p : fir_dot_paths())
        if (p.supported)
            names.emplace_back(p.name);
    return names;
}

bool select_path(const std::string& name) { return fir_vect_use_path(name.c_str()); }

// Restores the path the library picked by itself when a test ends.
class FirVect : public ::testing::Test {
protected:
    void TearDown() override { ASSERT_TRUE(fir_vect_use_path(default_path_.c_str())); }
    std::string default_path_ = fir_vect_path();
};

TEST_F(FirVect, DefaultPathIsTheWidestTheCpuRuns)
{
    EXPECT_EQ(default_path_, runnable_paths().back());
    EXPECT_FALSE(fir_vect_use_path("no such path"));
}

// Each instruction set against the scalar path on the raw inner product,
// for every output count up to a few vector runs and for odd offsets.
TEST_F(FirVect, EveryPathGivesTheScalarBits)
{
    const auto paths = fir_dot_paths();
    const Signal h = random_signal(530, 1);
    const Signal x = random_signal(1700, 2);
    for (const auto& path : paths) {
        if (!path.supported)
            continue;
        for (int ntap : {0, 2, 16, 130, 258, 530}) {
            for (int count = 0; count <= 1100; count += count < 150 ? 1 : 71) {
                const double* at = x.data() + 540 + count % 3;
                Signal expected(static_cast<std::size_t>(count));
                Signal got(static_cast<std::size_t>(count));
                std::vector<double> work(fir_dot_work_size(ntap, count) + 8);
                double* aligned = reinterpret_cast<double*>((reinterpret_cast<std::uintptr_t>(work.data()) + 63) & ~std::uintptr_t{63});
                fir_dot_scalar(h.data(), ntap, at, count, expected.data(), nullptr);
                path.dot(h.data(), ntap, at, count, got.data(), aligned);
                ASSERT_TRUE(same_bits(expected, got)) << path.name << " ntap " << ntap << " count " << count;
            }
        }
    }
}

TEST_F(FirVect, KernelRules)
{
    const Signal s = random_signal(200, 9);
    // A shorter kernel overwrites only its own coefficients.
    const double longer[] = {0.1, 0.2, 0.3, 0.4};
    const double shorter[] = {0.9};
    _fir* fir = fir_create(4, 0);
    fir_set_kernel(fir, longer, 4);
    fir_set_kernel(fir, shorter, 1);
    EXPECT_TRUE(same_bits(filter_in_blocks(fir, s, {200}), reference_filter({0.9, 0.2, 0.3, 0.4}, s)));
    fir_delete(fir);

    // Three coefficients are all used, and act as the same kernel with a 0.
    const double three[] = {0.5, -0.25, 0.125};
    _fir* odd = fir_create(3, 0);
    fir_set_kernel(odd, three, 3);
    _fir* even = fir_create(4, 0);
    fir_set_kernel(even, three, 3);
    const Signal from_odd = filter_in_blocks(odd, s, {200});
    EXPECT_TRUE(same_bits(from_odd, filter_in_blocks(even, s, {200})));
    EXPECT_EQ(from_odd[2], 0.5 * s[2] + 0.125 * s[0] + -0.25 * s[1]);
    fir_delete(odd);
    fir_delete(even);

    // More values than taps: the surplus is ignored.
    const double five[] = {1.0, 2.0, 3.0, 4.0, 5.0};
    _fir* two = fir_create(2, 0);
    fir_set_kernel(two, five, 5);
    EXPECT_TRUE(same_bits(filter_in_blocks(two, s, {200}), reference_filter({1.0, 2.0}, s)));
    fir_delete(two);
}

}  // namespace

// The direct form takes any block, is held to its definition bit for bit on
// every instruction-set path, and leaves the filter on the widest path.
const FirEngine kDirectForm = {
    "fir_vect",
    [] {
        std::vector<std::string> paths = runnable_paths();
        // The widest first: the cases leave the library on the path it picks.
        std::reverse(paths.begin(), paths.end());
        return paths;
    },
    select_path,
    [](int ntap, int) { return ntap; },
    [](int) { return std::numeric_limits<int>::max(); },
    reference_filter,
    true,
    0.0,
};

INSTANTIATE_TEST_SUITE_P(Fir, FirEngineCase, ::testing::Values(&kDirectForm), fir_engine_name);
