// SPDX-License-Identifier: GPL-3.0-or-later
// The ring between a stream's device thread and its caller: interleaved
// ring words of the channels in use (the device's samples as integers, see
// sndpcm_format.h; 16-bit samples unless reset says otherwise), a read and a
// write position and a count, under the ring's own mutex. The caller's side
// converts between values and words; the device thread packs the words
// into the device's frames. It knows nothing of ALSA, so it can be tested
// on its own.
//
// Geometry, in samples: 16384 of ring plus 16 spare, which take the
// overhang of the last frame of a lap; frames are laid at 0, n, 2n, ... and a
// lap ends at the smallest multiple of n that is at least 16384 (lap_end).
// Positions and the count are multiples of n.
//
// One producer and one consumer. The samples between the positions are
// touched only by the side that owns them: the producer writes free room and
// publishes it by raising the count; the consumer reads queued samples and
// releases them by lowering the count. Device transfers happen outside the
// lock on a span the ring handed out.
//
// Playback: the caller produces (put_frames), the device thread consumes
// (next_block, release). Capture: the device thread produces (reserve,
// commit), the caller consumes (take_frames, take_available). An overflow of
// the capture ring discards all unread samples and is counted.
#ifndef ROOMTOOLS_SNDPCM_RING_H
#define ROOMTOOLS_SNDPCM_RING_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "audio/sound.h"
#include "device/sndpcm_format.h"

class pcm_ring {
public:
    static constexpr int kSamples = 16384;
    static constexpr int kSpare = 16;
    static constexpr int kBlockSamples = 1024;

    // The sample index at which a lap ends, and the frames of one block.
    static int lap_end(int nchannel) { return (kSamples + nchannel - 1) / nchannel * nchannel; }
    static int block_frames(int nchannel) { return kBlockSamples / nchannel; }

    // A run of frames at `at` for a device transfer; frames 0 means none.
    struct span {
        std::int32_t* at;
        int frames;
    };

    // Empties the ring for nchannel (1 .. 8) channels of the given format
    // and zeroes its 16384 samples (the spare ones are left). Only while no
    // other thread uses it.
    void reset(int nchannel, pcm_layout format = pcm_layout::s16_le);

    int nchannel() const { return nchannel_; }
    pcm_layout format() const { return format_; }
    // Samples queued; may be read without the lock (a moment's value).
    int count() const { return count_.load(); }

    // Playback, caller: free frames, counting the ring as 16384 samples.
    int free_frames();
    // Converts frames [offset, offset + nframe) of channels 0 .. n-1 and queues
    // them; nframe must not exceed free_frames().
    void put_frames(const SOUND* sound, int offset, int nframe);
    // Playback, device thread: the next block of queued frames (at most
    // `block`, never across the lap end), and its release once transferred.
    span next_block(int block);
    void release(int frames);

    // Capture, device thread: room for the next block. Room the caller has
    // not emptied yet is taken all the same: the unread samples are discarded
    // (an overflow).
    span reserve(int block);
    // Publishes `frames` frames written into the span of reserve; a ring that
    // is then full is discarded (an overflow).
    void commit(int frames);
    // Capture, caller: takes nframe frames into positions [offset, offset +
    // nframe) when that many are available and returns true; otherwise
    // returns false and the number available in *available.
    bool take_frames(SOUND* sound, int offset, int nframe, int* available);
    // Takes whatever is available, at most most frames, into positions 0 ..;
    // returns the frames taken.
    int take_available(SOUND* sound, int most);
    // Discards since the last reset.
    long overflows() const { return overflows_.load(); }

    struct snapshot {
        int nchannel;
        int count;
        int rp;
        int wp;
        int nonzero;  // among the 16384 ring samples; -1 when not counted
    };
    // Taken under the lock; count_nonzero only where no device transfer can
    // be writing into the ring.
    snapshot look(bool count_nonzero);

private:
    int next_frame_start(int position) const;
    void discard();  // under the lock
    void copy_out(SOUND* sound, int offset, int nframe);  // under the lock

    std::mutex mutex_;
    std::int32_t buff_[kSamples + kSpare]{};
    int nchannel_ = 1;
    pcm_layout format_ = pcm_layout::s16_le;
    int rp_ = 0;
    int wp_ = 0;
    std::atomic<int> count_{0};
    std::atomic<long> overflows_{0};
};

#endif
