// The transform size shared by the frequency-domain modules: the smallest
// power of two that is at least twice the signal length, and never below
// 128, so that a signal centred in the zero-filled frame does not wrap.
#ifndef ROOMTOOLS_FFT_FRAME_H
#define ROOMTOOLS_FFT_FRAME_H

// Largest frame whose interleaved complex buffer (2 * frame doubles) still
// has an int-sized index.
constexpr long long kFftFrameLimit = 1LL << 29;

// The frame for nsample samples, or 0 when it would exceed kFftFrameLimit;
// callers refuse that case with their own message.
int fft_frame_size(int nsample);

#endif
