/*
 * Doubles from 128 until twice nsample fits: 100 samples give 256.
 */
#include "fft_frame.h"

int fft_frame_size(int nsample)
{
    long long n = 128;
    while (n < 2LL * nsample)
        n *= 2;
    return n > kFftFrameLimit ? 0 : static_cast<int>(n);
}
