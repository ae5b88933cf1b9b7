// SPDX-License-Identifier: GPL-3.0-or-later
// The acoustic path of the simulated sound card: what its microphones hear.
//
// For every block of playback frames, capture channel i receives
//
//     y_i[k] = sum over c of (u_c * h[c->i])[k - latency] + noise_i[k] + external_i[k]
//     u_c[k] = x_c[k] + a2 x_c[k]^2 + a3 x_c[k]^3
//
// with x_c the playback channels, u_c what the loudspeaker makes of them (a
// memoryless nonlinearity, the identity when a2 = a3 = 0), h[c->i] the room response from loudspeaker
// c to microphone i, white Gaussian noise of a given RMS and an optional
// external source. Everything is in full-scale units (+-1.0); the result is
// rounded to the nearest 16-bit step (x 32768) and clipped to -32768..32767,
// as a converter does. A 16-bit playback sample s enters as s / 32768, so an
// identity room with no noise returns every sample exactly.
//
// Room responses are convolved by uniformly partitioned overlap-save FFT
// convolution (partitions of one block), so the cost per block grows with
// the number of partitions, not with the response length squared. Without
// a room (identity) capture channel i hears playback channel i alone, and
// nothing is transformed.
//
// All memory is taken by configure(); process() allocates nothing.
// Not thread-safe: the owner serialises the calls.
#ifndef ROOMTOOLS_SIMCARD_ACOUSTIC_PATH_H
#define ROOMTOOLS_SIMCARD_ACOUSTIC_PATH_H

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

struct AcousticSettings {
    int nplay = 0;        // playback channels (0: nothing plays)
    int ncap = 0;         // capture channels (0: nothing is captured, process() writes nothing)
    int block = 256;      // frames per process() call
    long latency = 0;     // frames between a played frame and its arrival at the microphone
    double noise_rms = 0; // RMS of the white noise added to every capture channel, full scale 1.0
    std::uint64_t noise_seed = 1;
    // Room responses, one per (playback c, capture i) pair at index c * ncap + i.
    // Empty: identity (capture i hears playback i, with nothing else).
    std::vector<std::vector<double>> room;
    // External source, one entry per capture channel (empty: none). It is
    // independent of playback; its frame 0 sounds at the frame process() is
    // told (external_frame).
    std::vector<std::vector<double>> external;
    bool external_loop = false; // repeat the source for ever instead of once
    // The loudspeakers' nonlinearity, applied to every playback channel
    // before the room. For a sine of amplitude A it adds a 2nd harmonic of
    // a2 A^2 / 2 and a 3rd of |a3| A^3 / 4 and makes the fundamental
    // A + 3 a3 A^3 / 4. Because it acts on the samples, harmonics above half
    // the rate fold back, as they would in a digital loop.
    double distortion_a2 = 0.0;
    double distortion_a3 = 0.0;
};

// The 16-bit step nearest to a full-scale value, clipped to -32768..32767
// as a converter clips; NaN, which no program may receive, becomes 0.
std::int16_t converter_sample(double value);

class AcousticPath {
public:
    AcousticPath();
    ~AcousticPath();
    AcousticPath(const AcousticPath&) = delete;
    AcousticPath& operator=(const AcousticPath&) = delete;

    // Takes the settings and allocates every buffer; the path starts silent.
    // Returns an empty string, or why the settings cannot be used (a room
    // with the wrong number of responses, a non-finite sample, no memory).
    std::string configure(const AcousticSettings& settings);

    // Forgets everything heard so far (delay lines and room tails become silence).
    void reset();

    // One block: in holds nplay * block doubles, channel after channel;
    // out receives block * ncap interleaved 16-bit samples. external_frame is
    // the position in the external source of this block's first frame
    // (negative: the source has not started yet).
    void process(const double* in, std::int16_t* out, std::int64_t external_frame);
    // The same block before the converter: out receives block * ncap
    // interleaved full-scale values, which converter_sample() turns into
    // exactly the 16-bit samples of the call above.
    void process(const double* in, double* out, std::int64_t external_frame);

    // Blocks of silent input after which every delay line and room tail holds silence.
    std::int64_t tail_blocks() const;

    int block() const { return settings_.block; }

private:
    struct Fft;
    void convolve_block(const double* in);
    AcousticSettings settings_;
    bool identity_ = true;
    int partitions_ = 0;
    std::unique_ptr<Fft> fft_;
    std::vector<double> shaped_;      // nplay * block: the playback block through the nonlinearity
    std::vector<double> history_;     // per playback channel: previous block then current block (2 * block)
    std::vector<double> spectra_;     // per playback channel: partitions_ input spectra, (block + 1) complex each
    std::vector<double> responses_;   // per pair: partitions_ response spectra, scaled by 1 / (2 * block)
    std::vector<double> accumulator_; // (block + 1) complex
    std::vector<double> room_out_;    // ncap * block: the room's output for this block
    std::vector<double> microphone_;  // block * ncap interleaved: what the microphones hear, before the converter
    std::vector<double> delay_;       // ncap * delay_length_: latency line, sample after sample
    long delay_length_ = 0;
    long delay_pos_ = 0;
    int newest_ = 0;                  // slot of the newest spectrum in every channel's ring
    std::mt19937_64 noise_source_;
    std::normal_distribution<double> gauss_;
};

#endif
