// SPDX-License-Identifier: GPL-3.0-or-later
// The ring between a stream thread and its caller, without ALSA: every
// sample comes out once, in order, across laps, for every channel count;
// an overflow discards and is counted; and a producer and a consumer on two
// threads lose nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "audio/sample16.h"
#include "audio/sound.h"
#include "device/sndpcm_ring.h"

namespace {

// Frame i, channel c: a distinct 16-bit step, exact both ways.
double value_of(long long i, int c) { return static_cast<double>(((i * 7 + c * 1001) % 30001) - 15000) / 32767.0; }

sound_ptr frames(int nchannel, int nframe, long long first)
{
    sound_ptr s(sound_create(nchannel, nframe, 48000));
    for (int c = 0; c < nchannel; ++c)
        for (int i = 0; i < nframe; ++i)
            s->buffs[c][i] = value_of(first + i, c);
    return s;
}

std::int16_t device_sample(long long i, int c) { return sample16_from_value(value_of(i, c)); }

TEST(PcmRing, PlaybackBlocksComeOutInOrderAcrossLaps)
{
    for (int n = 1; n <= 8; ++n) {
        pcm_ring ring;
        ring.reset(n);
        const int block = pcm_ring::block_frames(n);
        long long put = 0;
        long long taken = 0;
        // Three laps and a bit, in pieces of uneven length.
        while (taken < 3 * pcm_ring::kSamples / n + 77) {
            const int piece = std::min(ring.free_frames(), 1000 + n);
            const sound_ptr s = frames(n, piece, put);
            ring.put_frames(s.get(), 0, piece);
            put += piece;
            for (pcm_ring::span b = ring.next_block(block); b.frames > 0; b = ring.next_block(block)) {
                ASSERT_LE(b.frames, block);
                for (int f = 0; f < b.frames; ++f)
                    for (int c = 0; c < n; ++c)
                        ASSERT_EQ(b.at[f * n + c], device_sample(taken + f, c)) << n << " channels, frame " << taken + f;
                ring.release(b.frames);
                taken += b.frames;
            }
            EXPECT_EQ(ring.count(), 0);
        }
        EXPECT_EQ(taken, put);
    }
}

TEST(PcmRing, CaptureTakesWhatWasCommittedAndCountsOverflows)
{
    for (int n : {1, 2, 3, 5, 8}) {
        pcm_ring ring;
        ring.reset(n);
        const int block = pcm_ring::block_frames(n);
        long long written = 0;
        long long read = 0;
        for (int round = 0; round < 40; ++round) {
            for (int k = 0; k < 3; ++k) {
                const pcm_ring::span room = ring.reserve(block);
                for (int f = 0; f < room.frames; ++f)
                    for (int c = 0; c < n; ++c)
                        room.at[f * n + c] = device_sample(written + f, c);
                ring.commit(room.frames);
                written += room.frames;
            }
            // Taken in two pieces that do not match the blocks written (a
            // block may end early at the end of a lap).
            const int total = static_cast<int>(written - read);
            for (const int want : {total / 2 + 1, total - total / 2 - 1}) {
                sound_ptr s(sound_create(n, want, 48000));
                int available = 0;
                ASSERT_TRUE(ring.take_frames(s.get(), 0, want, &available)) << available;
                for (int i = 0; i < want; ++i)
                    for (int c = 0; c < n; ++c)
                        ASSERT_EQ(s->buffs[c][i], sample16_to_value(device_sample(read + i, c)));
                read += want;
            }
            EXPECT_EQ(ring.count(), 0);
        }
        EXPECT_EQ(read, written);
        EXPECT_EQ(ring.overflows(), 0);
        // Not enough: nothing is taken, and the count is told.
        ring.commit(ring.reserve(block).frames);
        sound_ptr big(sound_create(n, 2 * block, 48000));
        int available = 0;
        EXPECT_FALSE(ring.take_frames(big.get(), 0, 2 * block, &available));
        EXPECT_EQ(available, ring.count() / n);
        EXPECT_GT(available, 0);

        // A caller that stops taking: the ring is emptied, and that is counted.
        for (int k = 0; k < 40; ++k)
            ring.commit(ring.reserve(block).frames);
        EXPECT_GT(ring.overflows(), 0);
        EXPECT_LT(ring.count(), pcm_ring::kSamples);
    }
}

TEST(PcmRing, TakeAvailableCopiesWhatThereIs)
{
    pcm_ring ring;
    ring.reset(2);
    sound_ptr s(sound_create(2, 1024, 48000));
    EXPECT_EQ(ring.take_available(s.get(), 1024), 0);
    const pcm_ring::span room = ring.reserve(300);
    for (int f = 0; f < room.frames; ++f)
        for (int c = 0; c < 2; ++c)
            room.at[f * 2 + c] = device_sample(f, c);
    ring.commit(room.frames);
    EXPECT_EQ(ring.take_available(s.get(), 1024), 300);
    EXPECT_EQ(s->buffs[1][299], sample16_to_value(device_sample(299, 1)));
    EXPECT_EQ(s->buffs[0][300], 0.0);
    EXPECT_EQ(ring.count(), 0);
}

// One producer and one consumer thread, as the caller and the stream thread
// use it: every frame arrives once, in order.
TEST(PcmRing, ProducerAndConsumerThreadsLoseNothing)
{
    constexpr int n = 3;
    constexpr long long kFrames = 200000;
    pcm_ring ring;
    ring.reset(n);
    std::thread producer([&] {
        long long put = 0;
        while (put < kFrames) {
            const int room = ring.free_frames();
            if (room == 0) {
                std::this_thread::yield();
                continue;
            }
            const int piece = static_cast<int>(std::min<long long>({room, 777, kFrames - put}));
            const sound_ptr s = frames(n, piece, put);
            ring.put_frames(s.get(), 0, piece);
            put += piece;
        }
    });
    long long taken = 0;
    long long wrong = 0;
    while (taken < kFrames) {
        const pcm_ring::span b = ring.next_block(pcm_ring::block_frames(n));
        if (b.frames == 0) {
            std::this_thread::yield();
            continue;
        }
        for (int f = 0; f < b.frames; ++f)
            for (int c = 0; c < n; ++c)
                wrong += b.at[f * n + c] != device_sample(taken + f, c) ? 1 : 0;
        ring.release(b.frames);
        taken += b.frames;
    }
    producer.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(taken, kFrames);
    EXPECT_EQ(ring.count(), 0);
}

}  // namespace
