// Test signals that are the same for the same seed, and a convolution
// written out by its definition: an oracle that shares no arithmetic with
// the FIR engines or the programs under test.
#ifndef ROOMTOOLS_TESTSUPPORT_REFERENCE_SIGNALS_H
#define ROOMTOOLS_TESTSUPPORT_REFERENCE_SIGNALS_H

#include <cstddef>
#include <vector>

using Signal = std::vector<double>;

// n samples of uniform noise in [-level, level), from std::mt19937 seeded
// with seed.
Signal random_signal(std::size_t n, unsigned seed, double level = 1.0);

// The first `length` samples of the linear convolution of s with h (the full
// convolution has h.size() + s.size() - 1; further ones are 0), each summed
// in long double in increasing kernel index.
Signal plain_convolution(const Signal& h, const Signal& s, std::size_t length);

#endif
