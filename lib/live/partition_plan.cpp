// SPDX-License-Identifier: GPL-3.0-or-later
// How a filter is cut into levels of partitions: the plan with the least
// work per frame, by a cost model of FFTs and spectrum multiply-adds.
#include <algorithm>
#include <cmath>
#include <vector>

#include "live/partitioned.h"

namespace {

// Partitions longer than this gain little (an FFT's cost per frame grows with
// its logarithm) and would make each worker block long.
constexpr int kMaxLevelSize = 32768;

// Nanoseconds of CPU, per stream channel, for one FFT point times log2 of
// the length, for one complex multiply-add of a spectrum bin, and for a
// level's copying and hand-over per frame: FFTW (planned with FFTW_ESTIMATE)
// and the AVX2 loops on x86-64, in whole runs through the plugin, where
// spectra that outgrow the caches make multiply-adds dearer than alone. Only
// their ratios matter.
constexpr double kFftCost = 0.09;
constexpr double kMacCost = 0.25;
constexpr double kLevelCost = 0.5;

double level_cost(int size, int count)
{
    const double n = 2.0 * size;
    return 2.0 * kFftCost * n * std::log2(n) / size + kMacCost * count * (size + 1.0) / size + kLevelCost;
}

// Where a level of `size` frames starts: at once when computed as its block
// completes, one block of its own later when computed by a worker.
long long level_offset(int partition, long long size, int inline_limit)
{
    return (size <= inline_limit ? size : 2 * size) - partition;
}

double best_levels(int partition, int ntap, int inline_limit, int size, int offset,
                   std::vector<partition_level>& levels)
{
    const int rest = ntap - offset;
    std::vector<partition_level> best{{size, offset, (rest + size - 1) / size}};
    double best_cost = level_cost(size, best[0].count);
    for (long long next = 2LL * size; next <= kMaxLevelSize; next *= 2) {
        const long long next_offset = level_offset(partition, next, inline_limit);
        if (next_offset >= ntap)
            break;
        const int count = static_cast<int>((next_offset - offset) / size);
        std::vector<partition_level> tail;
        const double cost = level_cost(size, count) + best_levels(partition, ntap, inline_limit, static_cast<int>(next),
                                                                  static_cast<int>(next_offset), tail);
        if (cost < best_cost) {
            best_cost = cost;
            best.assign(1, {size, offset, count});
            best.insert(best.end(), tail.begin(), tail.end());
        }
    }
    levels = std::move(best);
    return best_cost;
}

}  // namespace

std::vector<partition_level> partition_plan(int partition, int ntap, int inline_limit)
{
    std::vector<partition_level> levels;
    best_levels(partition, std::max(ntap, 1), inline_limit, partition, 0, levels);
    return levels;
}

