// SPDX-License-Identifier: GPL-3.0-or-later
#include "curve_thinning.h"

#include <algorithm>
#include <cmath>

namespace {

// Bucket b holds samples [first(b), first(b + 1)).
int bucket_first(int b, int n, int buckets)
{
    // The product is formed in 64 bits because b * n can pass the range of int. With n = 10 and 4
    // buckets the bounds are 0, 2, 5, 7 and 10, so sizes differ by at most one sample.
    return static_cast<int>(static_cast<long long>(b) * n / buckets);
}

template <bool kBothExtremes>
thinned_curve thin(const double* y, int n, double x0, double dx, int buckets)
{
    thinned_curve out;
    if (n <= 0)
        return out;
    // With no more buckets than samples no bucket is empty, which put(first) and end - 1 below
    // rely on.
    buckets = std::clamp(buckets, 1, n);
    out.x.reserve(static_cast<std::size_t>(buckets) * 2);
    out.y.reserve(static_cast<std::size_t>(buckets) * 2);
    auto put = [&](int i) {
        out.x.push_back(x0 + dx * i);
        out.y.push_back(y[i]);
    };
    for (int b = 0; b < buckets; ++b) {
        const int first = bucket_first(b, n, buckets);
        const int end = bucket_first(b + 1, n, buckets);
        int low = -1, high = -1;
        bool broken = false;
        for (int i = first; i < end; ++i) {
            if (std::isnan(y[i])) {
                broken = true;
                continue;
            }
            if (low < 0 || y[i] < y[low])
                low = i;
            if (high < 0 || y[i] > y[high])
                high = i;
        }
        if (high < 0) {
            put(first);  // all NaN: the break itself
            continue;
        }
        // The two extremes go out in index order so that x never runs backwards.
        if (kBothExtremes && low != high) {
            put(std::min(low, high));
            put(std::max(low, high));
        } else {
            put(high);
        }
        // The NaN is put at the bucket's last position, after its extremes and wherever it stood
        // inside, so the line breaks before the next bucket.
        if (broken) {
            out.x.push_back(x0 + dx * (end - 1));
            out.y.push_back(NAN);
        }
    }
    return out;
}

}  // namespace

thinned_curve thin_extremes(const double* y, int n, double x0, double dx, int buckets)
{
    return thin<true>(y, n, x0, dx, buckets);
}

thinned_curve thin_envelope(const double* y, int n, double x0, double dx, int buckets)
{
    return thin<false>(y, n, x0, dx, buckets);
}
