// SPDX-License-Identifier: GPL-3.0-or-later
#include "spectral/fft_frame.h"

#include <cmath>

// Works in 64 bits so that doubling cannot overflow before the limit test; 100 samples need 200,
// so 128 doubles to 256. Also weighs samples for the window.
int fft_frame_size(int nsample)
{
    long long n = 128;
    while (n < 2LL * nsample)
        n *= 2;
    return n > kFftFrameLimit ? 0 : static_cast<int>(n);
}

int fft_frame_size_or(int nsample, void (*too_large)())
{
    const int n = fft_frame_size(nsample);
    if (n == 0)
        too_large();
    return n;
}

double fft_frame_hamming(int j, int length)
{
    if (length < 2)
        return 1.0;
    return 0.54 - 0.46 * std::cos(kFftTwoPi * j / (length - 1));
}
