// SPDX-License-Identifier: GPL-3.0-or-later
// A capture converter on its own clock: it samples the microphone signal,
// which the room produces on the playback clock, at a rate that differs from
// the playback rate by a given offset in parts per million.
//
// The microphone signal enters block by block as the room produces it
// (interleaved frames of full-scale doubles). It is resampled band-limited at
// the ratio r = 1 + ppm / 1e6 (capture frames per playback frame): a
// positive offset makes a converter that takes more frames per second than
// the playback side plays. The capture side draws whole blocks of 16-bit
// frames on its own clock, rounded and clipped as the room's converter does
// (converter_sample, acoustic_path.h).
//
// Timing. Capture frame m (counted from configure()) holds the microphone
// signal at playback frame (m - delay()) / r, counted from the first frame
// taken: the converter holds delay() frames, not necessarily a whole number,
// before the signal comes through, as a real converter's filters do. The
// delay covers the resampler's own lag and the blocks by which the two
// clocks may lead one another, so that a capture block is always there when
// the capture clock asks for it. At 0 ppm nothing is resampled and the
// frames pass through exactly, delay() (whole) frames later. After reset()
// the delay holds again, to within a frame, from the next frame taken.
//
// Accuracy. libsoxr at its highest precision, linear phase, flat (no
// roll-off) to 97 % of the Nyquist frequency: a tone below that comes out
// of the resampler within about -190 dB of the ideal band-limited
// resampling, before the 16-bit rounding.
//
// All memory is taken by configure(); take() and give() allocate nothing.
// Not thread-safe: the owner serialises the calls.
#ifndef ROOMTOOLS_SIMCARD_CAPTURE_CONVERTER_H
#define ROOMTOOLS_SIMCARD_CAPTURE_CONVERTER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The largest clock offset a converter takes, in ppm either way: far beyond
// any real converter, which stays within a few hundred.
inline constexpr double kLargestClockOffsetPpm = 10000.0;

class CaptureConverter {
public:
    CaptureConverter();
    ~CaptureConverter();
    CaptureConverter(const CaptureConverter&) = delete;
    CaptureConverter& operator=(const CaptureConverter&) = delete;

    // Sets the converter up for `channels` channels, blocks of `block`
    // frames on both sides and the clock offset `ppm`; it starts silent.
    // Returns an empty string, or why it cannot (an offset beyond
    // kLargestClockOffsetPpm or not finite, no channels, no memory, the
    // resampler refused).
    std::string configure(int channels, int block, double ppm);

    // Forgets what it holds: silence comes out for delay() frames, then
    // what is taken from now on.
    void reset();

    // One block of the microphone signal on the playback clock: `block`
    // interleaved frames.
    void take(const double* microphone);

    // One block of capture frames on the capture clock: `block` interleaved
    // 16-bit frames. Should the capture clock ever run ahead of what the
    // room has produced, silence fills the gap.
    void give(std::int16_t* out);
    // The same block before the converter's rounding, full scale.
    void give(double* out);

    // Capture frames per playback frame.
    double ratio() const { return ratio_; }
    // Frames held before the signal comes through (see Timing).
    double delay() const { return delay_; }

private:
    struct Resampler;
    void push(const double* frames, std::size_t count);
    const double* next_frame();
    int channels_ = 0;
    int block_ = 0;
    double ratio_ = 1.0;
    double delay_ = 0.0;
    std::size_t prime_ = 0;                // silent frames that lead after a reset
    std::unique_ptr<Resampler> resampler_; // null at 0 ppm
    std::vector<double> resampled_;        // one take()'s output, interleaved
    std::vector<double> fifo_;             // ring of interleaved frames, resampled and not yet given
    std::size_t fifo_frames_ = 0;          // capacity in frames
    std::size_t head_ = 0;                 // frame given next
    std::size_t count_ = 0;                // frames held
};

#endif
