// SPDX-License-Identifier: GPL-3.0-or-later
// What the streaming module's conversion costs per device block (1024
// samples: 512 stereo frames, 10.7 ms at 48 kHz), in every format.
//
//   BM_Sixteen_Before  the conversion of the 16-bit path as it was: values
//                      to 16-bit samples straight into the ring, the only
//                      work per block (the thread wrote the ring as it lay)
//   BM_Queue/<format>  the caller's side now: values into ring words
//   BM_Pack/<format>   the stream thread's side now: ring words into the
//                      device's frames, 2 of 2 channels or 2 of 8
//   BM_Unpack/<format> the capture thread's side: device frames into words
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "audio/sample16.h"
#include "audio/sound.h"
#include "device/sndpcm_format.h"
#include "device/sndpcm_ring.h"

namespace {

constexpr int kFrames = 512;
constexpr int kChannels = 2;

sound_ptr block_of_values()
{
    sound_ptr s(sound_create(kChannels, kFrames, 48000));
    std::mt19937 gen(1);
    std::uniform_real_distribution<double> v(-1.1, 1.1);
    for (int j = 0; j < kChannels; ++j)
        for (int i = 0; i < kFrames; ++i)
            s->buffs[j][i] = v(gen);
    return s;
}

void BM_Sixteen_Before(benchmark::State& state)
{
    const sound_ptr s = block_of_values();
    std::int16_t ring[kFrames * kChannels];
    for (auto _ : state) {
        for (int i = 0; i < kFrames; ++i)
            for (int j = 0; j < kChannels; ++j)
                ring[i * kChannels + j] = sample16_from_value(s->buffs[j][i]);
        benchmark::DoNotOptimize(ring);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Sixteen_Before);

void BM_Queue(benchmark::State& state)
{
    const auto format = static_cast<pcm_layout>(state.range(0));
    state.SetLabel(pcm_layout_name(format));
    const sound_ptr s = block_of_values();
    static pcm_ring ring;
    ring.reset(kChannels, format);
    for (auto _ : state) {
        ring.put_frames(s.get(), 0, kFrames);
        const pcm_ring::span b = ring.next_block(kFrames);
        benchmark::DoNotOptimize(b.at);
        ring.release(b.frames);
    }
}
BENCHMARK(BM_Queue)->DenseRange(0, 4);

void BM_Pack(benchmark::State& state)
{
    const auto format = static_cast<pcm_layout>(state.range(0));
    const int device_channels = static_cast<int>(state.range(1));
    state.SetLabel(pcm_layout_name(format));
    std::vector<std::int32_t> words(kFrames * kChannels, 12345);
    std::vector<unsigned char> frames(static_cast<std::size_t>(kFrames * device_channels * 4));
    for (auto _ : state) {
        pcm_pack(words.data(), kFrames, kChannels, frames.data(), device_channels, format);
        benchmark::DoNotOptimize(frames.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Pack)->ArgsProduct({{0, 1, 2, 3, 4}, {2, 8}});

void BM_Unpack(benchmark::State& state)
{
    const auto format = static_cast<pcm_layout>(state.range(0));
    const int device_channels = static_cast<int>(state.range(1));
    state.SetLabel(pcm_layout_name(format));
    std::vector<std::int32_t> words(kFrames * kChannels);
    std::vector<unsigned char> frames(static_cast<std::size_t>(kFrames * device_channels * 4), 0x35);
    for (auto _ : state) {
        pcm_unpack(frames.data(), kFrames, device_channels, words.data(), kChannels, format);
        benchmark::DoNotOptimize(words.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Unpack)->ArgsProduct({{0, 1, 2, 3, 4}, {2, 8}});

}  // namespace

BENCHMARK_MAIN();
