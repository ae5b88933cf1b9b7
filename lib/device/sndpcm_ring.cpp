// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/sndpcm_ring.h"

#include <algorithm>

#include "audio/sample16.h"

// Empty is told by the count alone: both positions are also equal when a two-channel ring is
// completely full.
void pcm_ring::reset(int nchannel, pcm_layout format)
{
    std::lock_guard lock(mutex_);
    nchannel_ = nchannel;
    format_ = format;
    rp_ = 0;
    wp_ = 0;
    count_.store(0);
    overflows_.store(0);
    std::fill(buff_, buff_ + kSamples, std::int32_t{0});
}

// Wraps when the next frame would start at or beyond 16384, not when the current one ends there.
// With 3 channels the frame at 16380 is followed by one at 16383, which reaches 16385 in the spare
// samples; the next is at 0.
int pcm_ring::next_frame_start(int position) const
{
    return position + nchannel_ >= kSamples ? 0 : position + nchannel_;
}

// The division rounds down to whole frames: an empty ring of 3 channels has 5461 free, although
// its lap has room for 5462.
int pcm_ring::free_frames()
{
    std::lock_guard lock(mutex_);
    return (kSamples - count_.load()) / nchannel_;
}

void pcm_ring::put_frames(const SOUND* sound, int offset, int nframe)
{
    const int n = nchannel_;
    int wp = 0;
    {
        // The lock is held only to read the position. The conversion below runs without it, so the
        // device thread can go on taking blocks meanwhile.
        std::lock_guard lock(mutex_);
        wp = wp_;
    }
    // Free room: the consumer reads only what the count says is queued.
    // One loop per format, so that the conversion is all the loop does.
    const auto put = [&](auto encode) {
        for (int i = offset; i < offset + nframe; ++i) {
            for (int j = 0; j < n; ++j)
                buff_[wp + j] = encode(sound->buffs[j][i]);
            wp = next_frame_start(wp);
        }
    };
    switch (format_) {
    case pcm_layout::s16_le: put([](double x) { return std::int32_t{sample16_from_value(x)}; }); break;
    // Both 24-bit layouts share one ring word; they differ only when the words are packed into
    // device bytes.
    case pcm_layout::s24_3le:
    case pcm_layout::s24_le: put([](double x) { return pcm_encode(x, pcm_layout::s24_le); }); break;
    case pcm_layout::s32_le: put([](double x) { return pcm_encode(x, pcm_layout::s32_le); }); break;
    case pcm_layout::float_le: put([](double x) { return pcm_encode(x, pcm_layout::float_le); }); break;
    }
    // The count goes up only after every sample is written. Raising it earlier would let
    // next_block hand out words that are not converted yet.
    std::lock_guard lock(mutex_);
    count_.fetch_add(n * nframe);
    wp_ = wp;
}

// The smallest of three limits wins. With 2 channels, the read position at 16000, 2000 samples
// queued and a block of 512, they are 1000, 512 and 192 frames, so 192 are returned and the next
// call starts at 0. Nothing moves here: the samples stay queued until release, so the producer
// cannot overwrite them during the transfer.
pcm_ring::span pcm_ring::next_block(int block)
{
    std::lock_guard lock(mutex_);
    const int n = nchannel_;
    const int count = count_.load();
    if (count <= 0)
        return {nullptr, 0};
    return {buff_ + rp_, std::min({count / n, block, (lap_end(n) - rp_) / n})};
}

void pcm_ring::release(int frames)
{
    std::lock_guard lock(mutex_);
    const int n = nchannel_;
    const int rp = rp_ + frames * n;
    rp_ = rp >= kSamples ? 0 : rp;
    const int left = count_.load() - frames * n;
    // Releasing more than is queued leaves the ring empty with both positions at the start, rather
    // than with a negative count.
    if (left < 0) {
        count_.store(0);
        rp_ = 0;
        wp_ = 0;
    } else {
        count_.store(left);
    }
}

// Takes no lock itself, because reserve and commit call it while holding the mutex, which is not
// recursive.
void pcm_ring::discard()
{
    count_.store(0);
    rp_ = 0;
    wp_ = 0;
    overflows_.fetch_add(1);
}

// The span stops at the lap end, so it can be shorter than the block asked for. After a discard
// the write position is 0 and the whole block is given, which needs a block no longer than one
// lap.
pcm_ring::span pcm_ring::reserve(int block)
{
    std::lock_guard lock(mutex_);
    const int n = nchannel_;
    const int lap = lap_end(n);
    int frames = std::min(block, (lap - wp_) / n);
    // Never read into samples the caller may still take.
    if (frames * n > lap - count_.load()) {
        discard();
        frames = block;
    }
    return {buff_ + wp_, frames};
}

void pcm_ring::commit(int frames)
{
    std::lock_guard lock(mutex_);
    const int n = nchannel_;
    const int wp = wp_ + frames * n;
    wp_ = wp >= kSamples ? 0 : wp;
    count_.fetch_add(frames * n);
    // With 2 channels, 15360 samples queued and a block of 512 frames, reserve still finds room,
    // but the count then reaches 16384 and everything is dropped, the new block included.
    if (count_.load() >= kSamples)
        discard();
}

// Does not check the count: both callers hold the lock and have already limited nframe to what is
// queued. Read position and count change together at the end.
void pcm_ring::copy_out(SOUND* sound, int offset, int nframe)
{
    const int n = nchannel_;
    int rp = rp_;
    const auto take = [&](auto decode) {
        for (int i = offset; i < offset + nframe; ++i) {
            for (int j = 0; j < n; ++j)
                sound->buffs[j][i] = decode(buff_[rp + j]);
            rp = next_frame_start(rp);
        }
    };
    switch (format_) {
    case pcm_layout::s16_le: take([](std::int32_t w) { return sample16_to_value(static_cast<std::int16_t>(w)); }); break;
    case pcm_layout::s24_3le:
    case pcm_layout::s24_le: take([](std::int32_t w) { return pcm_decode(w, pcm_layout::s24_le); }); break;
    case pcm_layout::s32_le: take([](std::int32_t w) { return pcm_decode(w, pcm_layout::s32_le); }); break;
    case pcm_layout::float_le: take([](std::int32_t w) { return pcm_decode(w, pcm_layout::float_le); }); break;
    }
    rp_ = rp;
    count_.fetch_sub(n * nframe);
}

bool pcm_ring::take_frames(SOUND* sound, int offset, int nframe, int* available)
{
    // The check and the copy share one lock hold, so an overflow cannot
    // empty the ring between them.
    std::lock_guard lock(mutex_);
    *available = count_.load() / nchannel_;
    // All or nothing: on a shortfall no sample is taken, and the caller can use the number
    // available to work out how long to sleep.
    if (*available < nframe)
        return false;
    copy_out(sound, offset, nframe);
    return true;
}

int pcm_ring::take_available(SOUND* sound, int most)
{
    std::lock_guard lock(mutex_);
    const int count = count_.load();
    if (count <= 0)
        return 0;
    const int frames = std::min(count / nchannel_, most);
    copy_out(sound, 0, frames);
    return frames;
}

pcm_ring::snapshot pcm_ring::look(bool count_nonzero)
{
    std::lock_guard lock(mutex_);
    snapshot s{nchannel_, count_.load(), rp_, wp_, -1};
    if (count_nonzero)
        s.nonzero = static_cast<int>(std::count_if(buff_, buff_ + kSamples, [](std::int32_t v) { return v != 0; }));
    return s;
}
