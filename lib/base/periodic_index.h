// SPDX-License-Identifier: GPL-3.0-or-later
// An index into a periodic signal: index taken modulo period, and never
// negative, also for negative indices (C++'s % keeps the sign of the
// dividend). period must be positive.
#ifndef ROOMTOOLS_PERIODIC_INDEX_H
#define ROOMTOOLS_PERIODIC_INDEX_H

constexpr int periodic_index(long long index, int period)
{
    return static_cast<int>((index % period + period) % period);
}

#endif
