// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture_converter.h"

#include "acoustic_path.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <new>

namespace {

const char* const msg_bad_offset = "the capture clock's offset must be a finite number of ppm within +-10000";
const char* const msg_bad_layout = "a capture converter needs at least one channel and one frame per block";
const char* const msg_no_memory = "not enough memory for the capture converter";
const char* const msg_resampler = "the capture converter's resampler failed: ";

// Flat to this fraction of the Nyquist frequency, with no roll-off inside:
// everything a room response or a test signal holds below it keeps its
// level and phase to far below the 16-bit step.
constexpr double kPassband = 0.97;
// Silence fed to find the resampler's lag and how far it swings: more than
// its filters hold at any offset, and several of its output bursts.
constexpr std::size_t kLagProbeBlocks = 64;
constexpr std::size_t kLagProbeFrames = 32768;
// What the lag may swing beyond the range the probe saw (under 100 frames
// over two minutes of output, in trials with blocks of 256 and 1024 frames
// at up to +-10000 ppm).
constexpr double kLagMargin = 256.0;

}  // namespace

struct CaptureConverter::Resampler {
    soxr_t handle = nullptr;
    Resampler() = default;
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;
    ~Resampler()
    {
        if (handle)
            soxr_delete(handle);
    }
};

CaptureConverter::CaptureConverter() = default;
CaptureConverter::~CaptureConverter() = default;

std::string CaptureConverter::configure(int channels, int block, double ppm)
{
    if (!std::isfinite(ppm) || std::fabs(ppm) > kLargestClockOffsetPpm)
        return msg_bad_offset;
    if (channels < 1 || block < 1)
        return msg_bad_layout;
    channels_ = channels;
    block_ = block;
    ratio_ = 1.0 + ppm * 1e-6;
    resampler_.reset();
    const auto ch = static_cast<std::size_t>(channels);
    const auto b = static_cast<std::size_t>(block);
    // One take() yields about block * ratio frames; the resampler keeps what
    // does not fit for the next call.
    const std::size_t out_frames = 2 * b + 16;
    double lag = 0.0, swing_up = 0.0, swing_down = 0.0;
    try {
        resampled_.assign(ppm != 0.0 ? out_frames * ch : 0, 0.0);
        if (ppm != 0.0) {
            resampler_ = std::make_unique<Resampler>();
            const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
            // The high-precision clock keeps the phase of a ratio this close
            // to 1 exact; without it the timing wobbles by some 1e-5 of a frame.
            soxr_quality_spec_t quality = soxr_quality_spec(SOXR_32_BITQ, SOXR_ROLLOFF_NONE | SOXR_HI_PREC_CLOCK);
            quality.passband_end = kPassband;
            const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
            soxr_error_t error = nullptr;
            resampler_->handle = soxr_create(1.0, ratio_, static_cast<unsigned>(channels), &error, &io, &quality, &runtime);
            if (error != nullptr || resampler_->handle == nullptr) {
                const std::string why = msg_resampler + std::string(error ? error : "no resampler");
                resampler_.reset();
                return why;
            }
            // The lag: how many frames fewer than fed * ratio have come out.
            // The resampler hands its output out in bursts, so the lag swings
            // (by some 2000 frames at 32-bit precision); the probe sees its
            // range. Feeding silence also builds the filters, so that take()
            // allocates nothing later; the resampler keeps running from here,
            // never cleared, and the silence it holds leads the signal.
            const std::vector<double> silence(b * ch, 0.0);
            const std::size_t probe_blocks = std::max<std::size_t>(kLagProbeBlocks, kLagProbeFrames / b);
            double fed = 0.0, produced = 0.0;
            double least = 0.0, most = 0.0;
            for (std::size_t k = 0; k < probe_blocks; ++k) {
                std::size_t done = 0;
                error = soxr_process(resampler_->handle, silence.data(), b, nullptr, resampled_.data(), out_frames, &done);
                if (error != nullptr)
                    return msg_resampler + std::string(error);
                fed += static_cast<double>(b);
                const bool flowing = produced > 0.0;
                produced += static_cast<double>(done);
                const double now = fed * ratio_ - produced;
                if (!flowing) {
                    least = most = now;
                } else {
                    least = std::min(least, now);
                    most = std::max(most, now);
                }
            }
            lag = fed * ratio_ - produced;
            if (produced == 0.0 || least < 0.0)
                return msg_resampler + std::string("its lag is out of reach");
            swing_up = most - lag + kLagMargin;
            swing_down = lag - least + kLagMargin;
        }
        // The silence that leads: what the lag may still grow by, and the
        // blocks by which either clock may lead: the room's first block
        // after a reset ends up to a block after the capture clock starts,
        // both sides move a block at a time, and a block resampled may come
        // out a frame short.
        prime_ = static_cast<std::size_t>(std::ceil(swing_up)) + 4 * b + 2;
        delay_ = static_cast<double>(prime_) + lag;
        fifo_frames_ = prime_ + static_cast<std::size_t>(std::ceil(swing_down)) + 8 * b;
        fifo_.assign(fifo_frames_ * ch, 0.0);
    } catch (const std::bad_alloc&) {
        resampler_.reset();
        return msg_no_memory;
    }
    reset();
    return {};
}

void CaptureConverter::reset()
{
    std::fill(fifo_.begin(), fifo_.end(), 0.0);
    head_ = 0;
    count_ = std::min(prime_, fifo_frames_);
}

void CaptureConverter::push(const double* frames, std::size_t count)
{
    const auto ch = static_cast<std::size_t>(channels_);
    // Never more than the ring holds; the delay leaves it room to spare.
    count = std::min(count, fifo_frames_ - count_);
    std::size_t at = (head_ + count_) % fifo_frames_;
    for (std::size_t f = 0; f < count; ++f) {
        std::copy(frames + f * ch, frames + (f + 1) * ch, &fifo_[at * ch]);
        at = at + 1 == fifo_frames_ ? 0 : at + 1;
    }
    count_ += count;
}

void CaptureConverter::take(const double* microphone)
{
    if (fifo_frames_ == 0)
        return;
    if (!resampler_) {
        push(microphone, static_cast<std::size_t>(block_));
        return;
    }
    std::size_t done = 0;
    const std::size_t room = resampled_.size() / static_cast<std::size_t>(channels_);
    if (soxr_process(resampler_->handle, microphone, static_cast<std::size_t>(block_), nullptr, resampled_.data(), room,
                     &done) != nullptr)
        done = 0;
    push(resampled_.data(), done);
}

// The oldest frame held, which leaves the ring; null when it is empty.
const double* CaptureConverter::next_frame()
{
    if (count_ == 0)
        return nullptr;
    const double* frame = &fifo_[head_ * static_cast<std::size_t>(channels_)];
    head_ = head_ + 1 == fifo_frames_ ? 0 : head_ + 1;
    --count_;
    return frame;
}

void CaptureConverter::give(std::int16_t* out)
{
    const auto ch = static_cast<std::size_t>(channels_);
    for (std::size_t f = 0; f < static_cast<std::size_t>(block_); ++f) {
        const double* frame = next_frame();
        for (std::size_t i = 0; i < ch; ++i)
            out[f * ch + i] = frame ? converter_sample(frame[i]) : std::int16_t{0};
    }
}

void CaptureConverter::give(double* out)
{
    const auto ch = static_cast<std::size_t>(channels_);
    for (std::size_t f = 0; f < static_cast<std::size_t>(block_); ++f) {
        const double* frame = next_frame();
        for (std::size_t i = 0; i < ch; ++i)
            out[f * ch + i] = frame ? frame[i] : 0.0;
    }
}
