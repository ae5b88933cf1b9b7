// SPDX-License-Identifier: GPL-3.0-or-later
#include "acoustic_path.h"

#include <gsl/gsl_fft_halfcomplex.h>
#include <gsl/gsl_fft_real.h>

#include <algorithm>
#include <cmath>
#include <new>

namespace {

// Turns one block of playback at a time into what each microphone picks up, in four stages:
// loudspeaker curve, room, latency line, then noise and external source. The configure() call must
// come first, since it sizes every buffer and transforms the room responses that process() later
// multiplies with the playback spectra. Playback history, input spectra and the latency line carry
// over between blocks, so blocks must arrive in playing order until reset() silences them. The
// 16-bit process() is a thin layer over the double one.
const char* const msg_room_count = "the room file must hold one response per playback channel or per pair";
const char* const msg_not_finite = "a room response or the external source holds a sample that is not finite";
const char* const msg_bad_block = "the block must be a power of two of at least 2 frames";
const char* const msg_no_memory = "not enough memory for the acoustic path";
const char* const msg_bad_distortion = "the distortion coefficients must be finite numbers";

} // namespace

// Rounding comes before the range checks, so a value that rounds up to 32768 is still caught by
// the upper limit. In the default rounding mode ties go to the even step: 0.5 / 32768 gives 0 and
// 1.5 / 32768 gives 2.
std::int16_t converter_sample(double value)
{
    const double scaled = std::nearbyint(value * 32768.0);
    // Full scale 1.0 scales to 32768, which 16 bits cannot hold, and becomes 32767. The negated
    // comparison is true for NaN as well, and the self-comparison below then separates NaN from a
    // large value.
    if (!(scaled < 32767.0)) // also catches NaN, which must never reach a program
        return scaled == scaled ? 32767 : 0;
    if (scaled < -32768.0)
        return -32768;
    return static_cast<std::int16_t>(scaled);
}

// Real transforms of length 2 * block. Spectra are kept split: block + 1
// real parts, then block + 1 imaginary parts. GSL's radix-2 transforms keep
// no state between calls, so any number of cards and the host program may
// use them side by side.
struct AcousticPath::Fft {
    std::size_t size = 0;
    std::vector<double> work;

    explicit Fft(std::size_t n) : size(n), work(n) {}

    // time (size samples) -> spectrum (2 * (size / 2 + 1) values)
    void forward(const double* time, double* spectrum)
    {
        // The GSL transform works in place, so the copy leaves the caller's samples intact;
        // convolve_block() needs its history again for the next block.
        std::copy(time, time + size, work.begin());
        gsl_fft_real_radix2_transform(work.data(), 1, size);
        const std::size_t half = size / 2;
        double* re = spectrum;
        double* im = spectrum + half + 1;
        re[0] = work[0];
        im[0] = 0.0;
        // GSL packs a real spectrum as real parts rising from index 0 and imaginary parts falling
        // from the end. With size 8, bin 1 is work[1] and work[7]. Bins 0 and half have no
        // imaginary part, hence the explicit zeros around the loop.
        for (std::size_t k = 1; k < half; ++k) {
            re[k] = work[k];
            im[k] = work[size - k];
        }
        re[half] = work[half];
        im[half] = 0.0;
    }

    // spectrum -> time, unscaled (size times the true inverse); the result
    // lives in work until the next transform
    const double* backward(const double* spectrum)
    {
        const std::size_t half = size / 2;
        const double* re = spectrum;
        const double* im = spectrum + half + 1;
        work[0] = re[0];
        // The same packing in reverse. The imaginary parts of bins 0 and half have no place in it
        // and are ignored.
        for (std::size_t k = 1; k < half; ++k) {
            work[k] = re[k];
            work[size - k] = im[k];
        }
        work[half] = re[half];
        gsl_fft_halfcomplex_radix2_backward(work.data(), 1, size);
        return work.data();
    }
};

AcousticPath::AcousticPath() = default;
AcousticPath::~AcousticPath() = default;

std::string AcousticPath::configure(const AcousticSettings& settings)
{
    // A power of two has a single bit set, so clearing the lowest one leaves zero: 8 & 7 is 0, but
    // 6 & 5 is 4. The radix-2 transforms of length 2 * block depend on this, and testing for less
    // than 2 first keeps out zero and negative blocks.
    if (settings.block < 2 || (settings.block & (settings.block - 1)) != 0)
        return msg_bad_block;
    if (!settings.room.empty() && settings.room.size() != static_cast<size_t>(settings.nplay * settings.ncap))
        return msg_room_count;
    if (!std::isfinite(settings.distortion_a2) || !std::isfinite(settings.distortion_a3))
        return msg_bad_distortion;
    // One NaN in a response would spread through its transform into every bin, and from there into
    // whole output blocks.
    for (const auto& list : {&settings.room, &settings.external})
        for (const auto& channel : *list)
            for (double v : channel)
                if (!std::isfinite(v))
                    return msg_not_finite;
    try {
        settings_ = settings;
        identity_ = settings.room.empty();
        const int b = settings.block;
        const size_t bins = static_cast<size_t>(b) + 1;
        partitions_ = 0;
        fft_.reset();
        if (!identity_) {
            // Starting from 1 gives at least one partition even when every response is empty;
            // convolve_block() takes remainders by partitions_, which must not be zero.
            size_t longest = 1;
            for (const auto& h : settings.room)
                longest = std::max(longest, h.size());
            // Division rounded up: 1000 samples with blocks of 256 give 1255 / 256 = 4 partitions,
            // the last one partly filled.
            partitions_ = static_cast<int>((longest + static_cast<size_t>(b) - 1) / static_cast<size_t>(b));
            fft_ = std::make_unique<Fft>(2 * static_cast<std::size_t>(b));
            history_.assign(static_cast<size_t>(settings.nplay) * 2 * static_cast<size_t>(b), 0.0);
            spectra_.assign(static_cast<size_t>(settings.nplay) * static_cast<size_t>(partitions_) * bins * 2, 0.0);
            accumulator_.assign(bins * 2, 0.0);
            responses_.assign(settings.room.size() * static_cast<size_t>(partitions_) * bins * 2, 0.0);
            // The 1/N of the unscaled inverse transform is folded into the responses.
            const double scale = 1.0 / (2.0 * b);
            std::vector<double> partition(2 * static_cast<size_t>(b));
            for (size_t pair = 0; pair < settings.room.size(); ++pair) {
                const auto& h = settings.room[pair];
                for (int p = 0; p < partitions_; ++p) {
                    // Only the first half is filled below; the zeros in the second half keep the
                    // circular wrap-around out of the half of the output that convolve_block()
                    // keeps.
                    std::fill(partition.begin(), partition.end(), 0.0);
                    const size_t first = static_cast<size_t>(p) * static_cast<size_t>(b);
                    for (size_t k = first; k < h.size() && k < first + static_cast<size_t>(b); ++k)
                        partition[k - first] = h[k] * scale;
                    fft_->forward(partition.data(), &responses_[(pair * static_cast<size_t>(partitions_) + static_cast<size_t>(p)) * bins * 2]);
                }
            }
        } else {
            history_.clear();
            spectra_.clear();
            responses_.clear();
            accumulator_.clear();
        }
        const bool nonlinear = settings.distortion_a2 != 0.0 || settings.distortion_a3 != 0.0;
        // An empty shaped_ doubles as the flag by which process() skips the nonlinearity.
        shaped_.assign(nonlinear ? static_cast<size_t>(settings.nplay) * static_cast<size_t>(b) : 0, 0.0);
        room_out_.assign(static_cast<size_t>(settings.ncap) * static_cast<size_t>(b), 0.0);
        microphone_.assign(static_cast<size_t>(settings.ncap) * static_cast<size_t>(b), 0.0);
        // One slot more than the latency, so that a latency of 0 still has a slot to write and
        // read.
        delay_length_ = settings.latency + 1;
        delay_.assign(static_cast<size_t>(settings.ncap) * static_cast<size_t>(delay_length_), 0.0);
    } catch (const std::bad_alloc&) {
        return msg_no_memory;
    }
    noise_source_.seed(settings.noise_seed);
    // The distribution may hold back a value from its last draw; dropping it makes the same seed
    // give the same noise after every configure().
    gauss_.reset();
    reset();
    return {};
}

// Room responses and settings stay, and so does the state of the noise generator: noise after a
// reset continues the sequence instead of repeating it.
void AcousticPath::reset()
{
    std::fill(history_.begin(), history_.end(), 0.0);
    std::fill(spectra_.begin(), spectra_.end(), 0.0);
    std::fill(delay_.begin(), delay_.end(), 0.0);
    std::fill(room_out_.begin(), room_out_.end(), 0.0);
    delay_pos_ = 0;
    newest_ = 0;
}

// Room partitions, plus the latency rounded up to whole blocks, plus one. With 4 partitions, a
// latency of 300 and blocks of 256 this is 4 + 2 + 1 = 7. The identity path has no partitions.
std::int64_t AcousticPath::tail_blocks() const
{
    const std::int64_t b = settings_.block;
    return partitions_ + (settings_.latency + b - 1) / b + 1;
}

// Uniformly partitioned overlap-save: the newest input spectrum enters a
// ring of partitions_ spectra per playback channel; the output block is the
// second half of the inverse transform of sum over partitions p of
// H[p] * X[newest - p].
void AcousticPath::convolve_block(const double* in)
{
    const int b = settings_.block;
    const size_t bins = static_cast<size_t>(b) + 1;
    const int nplay = settings_.nplay;
    const int ncap = settings_.ncap;
    // Advancing first overwrites the oldest spectrum, which no partition reaches any more.
    newest_ = (newest_ + 1) % partitions_;
    for (int c = 0; c < nplay; ++c) {
        double* hist = &history_[static_cast<size_t>(c) * 2 * static_cast<size_t>(b)];
        std::copy(hist + b, hist + 2 * b, hist);
        std::copy(in + static_cast<size_t>(c) * static_cast<size_t>(b), in + static_cast<size_t>(c + 1) * static_cast<size_t>(b), hist + b);
        fft_->forward(hist, &spectra_[(static_cast<size_t>(c) * static_cast<size_t>(partitions_) + static_cast<size_t>(newest_)) * bins * 2]);
    }
    for (int i = 0; i < ncap; ++i) {
        std::fill(accumulator_.begin(), accumulator_.end(), 0.0);
        double* acc_re = accumulator_.data();
        double* acc_im = acc_re + bins;
        for (int c = 0; c < nplay; ++c) {
            const size_t pair = static_cast<size_t>(c) * static_cast<size_t>(ncap) + static_cast<size_t>(i);
            for (int p = 0; p < partitions_; ++p) {
                // Adding partitions_ keeps the remainder non-negative: with 4 partitions and
                // newest_ at 0, p = 1 looks back to slot 3.
                const int slot = (newest_ - p + partitions_) % partitions_;
                const double* x_re = &spectra_[(static_cast<size_t>(c) * static_cast<size_t>(partitions_) + static_cast<size_t>(slot)) * bins * 2];
                const double* x_im = x_re + bins;
                const double* h_re = &responses_[(pair * static_cast<size_t>(partitions_) + static_cast<size_t>(p)) * bins * 2];
                const double* h_im = h_re + bins;
                for (size_t k = 0; k < bins; ++k) {
                    acc_re[k] += x_re[k] * h_re[k] - x_im[k] * h_im[k];
                    acc_im[k] += x_re[k] * h_im[k] + x_im[k] * h_re[k];
                }
            }
        }
        const double* time = fft_->backward(accumulator_.data());
        // The first half holds wrapped-around samples and is dropped. The copy must happen before
        // the next channel's transform reuses the same work buffer.
        std::copy(time + b, time + 2 * b, &room_out_[static_cast<size_t>(i) * static_cast<size_t>(b)]);
    }
}

void AcousticPath::process(const double* played, std::int16_t* out, std::int64_t external_frame)
{
    process(played, microphone_.data(), external_frame);
    for (size_t k = 0; k < microphone_.size(); ++k)
        out[k] = converter_sample(microphone_[k]);
}

void AcousticPath::process(const double* played, double* out, std::int64_t external_frame)
{
    const int b = settings_.block;
    const int ncap = settings_.ncap;
    const double* in = played;
    if (!shaped_.empty()) {
        const double a2 = settings_.distortion_a2;
        const double a3 = settings_.distortion_a3;
        for (size_t k = 0; k < shaped_.size(); ++k) {
            const double x = played[k];
            // Factored form of x + a2 x^2 + a3 x^3; x = 0.5 with a2 = 0.1 and a3 = 0 gives 0.525.
            shaped_[k] = x + x * x * (a2 + a3 * x);
        }
        in = shaped_.data();
    }
    if (identity_) {
        for (int i = 0; i < ncap; ++i) {
            double* dst = &room_out_[static_cast<size_t>(i) * static_cast<size_t>(b)];
            // Capture channels beyond the last playback channel have nothing to hear and get
            // silence.
            if (i < settings_.nplay)
                std::copy(in + static_cast<size_t>(i) * static_cast<size_t>(b), in + static_cast<size_t>(i + 1) * static_cast<size_t>(b), dst);
            else
                std::fill(dst, dst + b, 0.0);
        }
    } else {
        convolve_block(in);
    }
    if (ncap == 0)
        return;
    const bool noisy = settings_.noise_rms > 0.0;
    for (int f = 0; f < b; ++f) {
        // The latency line: what enters now leaves latency frames later.
        const long write = delay_pos_;
        const long read = (delay_pos_ + 1) % delay_length_;
        delay_pos_ = read;
        // The sign is judged for the whole block, so a negative start keeps the source silent
        // throughout, even if later frames would reach 0.
        const std::int64_t ext_pos = external_frame < 0 ? -1 : external_frame + f;
        for (int i = 0; i < ncap; ++i) {
            double* line = &delay_[static_cast<size_t>(i) * static_cast<size_t>(delay_length_)];
            line[write] = room_out_[static_cast<size_t>(i) * static_cast<size_t>(b) + static_cast<size_t>(f)];
            // This is the slot after the write position, the oldest in the ring. With latency 3
            // and 4 slots, writing slot 0 reads slot 1, filled 3 frames ago. With latency 0 it is
            // the slot just written, so the write has to come first.
            double y = line[(write - settings_.latency + delay_length_) % delay_length_];
            // Noise is drawn frame by frame across the channels, so the channel count affects
            // which value each one receives.
            if (noisy)
                y += settings_.noise_rms * gauss_(noise_source_);
            if (ext_pos >= 0 && !settings_.external.empty()) {
                const auto& src = settings_.external[static_cast<size_t>(i)];
                if (!src.empty()) {
                    const std::int64_t n = static_cast<std::int64_t>(src.size());
                    // A source that does not loop adds nothing past its end; a looping one wraps,
                    // so position 700 in 300 samples plays sample 100.
                    if (ext_pos < n)
                        y += src[static_cast<size_t>(ext_pos)];
                    else if (settings_.external_loop)
                        y += src[static_cast<size_t>(ext_pos % n)];
                }
            }
            out[static_cast<size_t>(f) * static_cast<size_t>(ncap) + static_cast<size_t>(i)] = y;
        }
    }
}
