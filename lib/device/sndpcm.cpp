// SPDX-License-Identifier: GPL-3.0-or-later
// The stream threads: one per direction, moving blocks between its ring and
// its device from sndpcm_init until sndpcm_close, which joins it.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#include "base/fail.h"
#include "device/internal/sndpcm_internals.h"
#include "device/pcm.h"
#include "device/sndpcm_messages.h"
#include "device/sndpcm_parts.h"
#include "device/sndpcm_ring.h"

namespace {

// A capture request up to this many samples is always met before an
// overflow can empty the ring (the count grows by at most one block).
constexpr int kCaptureRequestLimit = 15360;
// Records longer than a ring go in pieces of half a ring, so the ring never
// runs dry (playback) or full (capture) while the caller hands over the next.
constexpr int kPieceSamples = 8192;
constexpr long kRecoverMicroseconds = 10000;

// One direction's stream: its ring and the thread that serves it. The two
// directions mirror each other; what only one of them has stays beside its
// instance.
struct Direction {
    explicit Direction(const char* direction) : name(direction) {}
    const char* name;
    pcm_ring ring;
    std::atomic<snd_pcm_t*> handle{nullptr};  // the attached device, null when none
    int samplerate = 0;
    int nchannel = 0;         // in use: what the ring and the callers hold
    int device_channels = 0;  // what the device moves, at least nchannel
    pcm_layout format = pcm_layout::s16_le;
    // One block of the device's frames, set up before the thread starts:
    // the thread packs into it (playback) or reads into it (capture).
    std::vector<unsigned char> frames;
    std::atomic<bool> running{false};       // from the thread's start until it is joined
    std::atomic<bool> stop_request{false};  // set by sndpcm_close, read by the thread
    bool ever_attached = false;
    pthread_t tid{};
};

// Playback direction.
Direction playback("playback");
// One block of the device's silence, set up beside playback.frames.
std::vector<unsigned char> playback_mute_buff;
std::atomic<long> playback_failed_writes{0};
// Times the ring ran dry right after queued frames had played.
std::atomic<long> playback_ring_gaps{0};
// Frames the device still held after the thread's last write: they play
// before anything in the ring, and closing the device drops them.
std::atomic<long> playback_device_frames{0};
std::atomic<long long> playback_heard_at_ns{0};

// Capture direction.
Direction capture("capture");
std::atomic<long> capture_failed_reads{0};

// Everything the thread reads at its start is written before this.
void start_thread(Direction& d, void* (*body)(void*))
{
    d.stop_request.store(false);
    d.running.store(true);
    const int result = pthread_create(&d.tid, nullptr, body, nullptr);
    if (result != 0) {
        d.running.store(false);
        d.handle.store(nullptr);
        fail_exit(FAIL_STATUS_DEVICE, sndpcm_msg::kThread, d.name, std::strerror(result));
    }
}

// The thread finishes its current device transfer, sees the request and
// returns; the join makes its end certain before the device is closed.
void stop_thread(snd_pcm_t* handle, Direction& d)
{
    if (handle != d.handle.load() || !d.running.load())
        return;
    d.stop_request.store(true);
    pthread_join(d.tid, nullptr);
    d.handle.store(nullptr);
    d.running.store(false);
}

void attach(Direction& d, snd_pcm_t* handle, int samplerate, int nchannel, const sndpcm_device_setup& setup)
{
    d.ring.reset(nchannel, setup.format);
    d.samplerate = samplerate;
    d.nchannel = nchannel;
    d.device_channels = setup.device_channels;
    d.format = setup.format;
    const auto block_bytes = static_cast<std::size_t>(pcm_ring::block_frames(nchannel)) *
                             static_cast<std::size_t>(setup.device_channels) *
                             static_cast<std::size_t>(pcm_layout_bytes(setup.format));
    d.frames.assign(block_bytes, 0);
    if (&d == &playback)
        playback_mute_buff.assign(block_bytes, 0);
    d.handle.store(handle);
    d.ever_attached = true;
}

void recover_playback(snd_pcm_t* handle, snd_pcm_sframes_t result)
{
    playback_failed_writes.fetch_add(1);
    if (snd_pcm_recover(handle, static_cast<int>(result), 0) < 0) {
        sndpcm_sleep_us(kRecoverMicroseconds);
        snd_pcm_prepare(handle);
    }
}

// Records what the device holds after a write; after a write of queued
// samples also the moment the last of them will have been played.
void note_device_frames(snd_pcm_t* handle, bool after_queued_samples)
{
    snd_pcm_sframes_t frames = 0;
    if (snd_pcm_delay(handle, &frames) != 0)
        return;
    frames = std::max<snd_pcm_sframes_t>(frames, 0);
    playback_device_frames.store(frames);
    if (after_queued_samples)
        playback_heard_at_ns.store(sndpcm_monotonic_ns() +
                                   static_cast<long long>(frames) * 1000000000LL / playback.samplerate);
}

// Fills the device's buffer with silence before the thread starts. An empty
// device buffer would take the first queued frames faster than they play,
// and a caller pacing itself by the playing time of the ring (sndpcm_wait)
// would then find the ring run dry: a gap inside its signal.
void prime_playback(snd_pcm_t* handle, int nchannel)
{
    const int block = pcm_ring::block_frames(nchannel);
    while (snd_pcm_avail(handle) >= block)
        if (snd_pcm_writei(handle, playback_mute_buff.data(), static_cast<snd_pcm_uframes_t>(block)) != block)
            break;
    note_device_frames(handle, false);
}

void* PlaybackThread(void*)
{
    snd_pcm_t* const handle = playback.handle.load();
    const int n = playback.nchannel;
    const int block = pcm_ring::block_frames(n);
    const int device_channels = playback.device_channels;
    const pcm_layout format = playback.format;
    unsigned char* const frames = playback.frames.data();
    const unsigned char* const silence = playback_mute_buff.data();
    bool played_queued = false;
    while (!playback.stop_request.load()) {
        const pcm_ring::span queued = playback.ring.next_block(block);
        if (queued.frames == 0) {
            // A caller that keeps the ring filled never sees this count grow
            // while it queues: silence after queued frames is a gap in its
            // signal (or the end of what it queued).
            if (played_queued)
                playback_ring_gaps.fetch_add(1);
            played_queued = false;
            // Silence keeps the device running between the caller's blocks.
            const snd_pcm_sframes_t written = snd_pcm_writei(handle, silence, block);
            if (written != block)
                recover_playback(handle, written);
            note_device_frames(handle, false);
            continue;
        }
        // The ring's words are the device's samples already; only their
        // bytes and the unused channels are laid out here.
        pcm_pack(queued.at, queued.frames, n, frames, device_channels, format);
        const snd_pcm_sframes_t written = snd_pcm_writei(handle, frames, queued.frames);
        if (written != queued.frames)
            recover_playback(handle, written);
        note_device_frames(handle, true);
        played_queued = true;
        // A failed block is dropped, not written again: the stream keeps time.
        playback.ring.release(queued.frames);
    }
    return nullptr;
}

void* CaptureThread(void*)
{
    snd_pcm_t* const handle = capture.handle.load();
    const int n = capture.nchannel;
    const int block = pcm_ring::block_frames(n);
    const int device_channels = capture.device_channels;
    const pcm_layout format = capture.format;
    unsigned char* const frames = capture.frames.data();
    do {
        const pcm_ring::span room = capture.ring.reserve(block);
        const snd_pcm_sframes_t got = snd_pcm_readi(handle, frames, room.frames);
        if (got == room.frames) {
            pcm_unpack(frames, room.frames, device_channels, room.at, n, format);
            capture.ring.commit(room.frames);
        } else {
            capture_failed_reads.fetch_add(1);
            snd_pcm_recover(handle, static_cast<int>(got), 0);
        }
    } while (!capture.stop_request.load());
    return nullptr;
}

void require_record(const SOUND* sound, int nchannel)
{
    if (sound == nullptr || sound->nchannel < nchannel)
        fail_exit(FAIL_STATUS_DEVICE, sndpcm_msg::kRecord, nchannel);
}

// Queues frames [offset, offset + nframe) of the record; nframe fits the ring.
void queue_frames(const SOUND* sound, int offset, int nframe)
{
    for (int room = playback.ring.free_frames(); nframe > room; room = playback.ring.free_frames())
        sndpcm_sleep_us(sndpcm_room_sleep_us(nframe, room, playback.samplerate));
    playback.ring.put_frames(sound, offset, nframe);
}

// Waits for nframe frames (at most the request limit) and takes them.
void take_when_available(SOUND* sound, int offset, int nframe)
{
    int available = 0;
    while (!capture.ring.take_frames(sound, offset, nframe, &available))
        sndpcm_sleep_us(sndpcm_input_sleep_us(nframe, available, capture.samplerate));
}

sndpcm_stream_snapshot snapshot(Direction& d, bool ring_visible)
{
    if (!d.ever_attached)
        return {};
    const pcm_ring::snapshot r = d.ring.look(ring_visible);
    sndpcm_stream_snapshot s{};
    s.handle = d.handle.load();
    s.running = d.running.load();
    s.samplerate = d.samplerate;
    s.nchannel = d.nchannel;
    s.count = r.count;
    s.rp = r.rp;
    s.wp = r.wp;
    s.nonzero_ring_samples = r.nonzero;
    return s;
}

}  // namespace

int sndpcm_playback_channels() { return playback.nchannel; }

sndpcm_stream_snapshot sndpcm_playback_snapshot() { return snapshot(playback, true); }

// A running capture thread reads the device straight into the ring, outside
// the lock: the ring is only looked at once the thread has ended.
sndpcm_stream_snapshot sndpcm_capture_snapshot() { return snapshot(capture, !capture.running.load()); }

snd_pcm_t* sndpcm_init(const char* device, _snd_pcm_stream stream, int samplerate, int nchannel)
{
    sndpcm_device_setup setup;
    snd_pcm_t* handle = sndpcm_open_device(device, stream, samplerate, nchannel, &setup);
    Direction& d = stream == SND_PCM_STREAM_PLAYBACK ? playback : capture;
    if (d.running.load())
        return handle;  // configured, not attached: the first stream goes on
    attach(d, handle, samplerate, nchannel, setup);
    if (&d == &playback) {
        playback_failed_writes.store(0);
        playback_ring_gaps.store(0);
        playback_device_frames.store(0);
        playback_heard_at_ns.store(0);
        prime_playback(handle, nchannel);
        start_thread(playback, PlaybackThread);
    } else {
        capture_failed_reads.store(0);
        start_thread(capture, CaptureThread);
    }
    return handle;
}

void sndpcm_close(snd_pcm_t* handle)
{
    if (handle == nullptr)
        return;
    stop_thread(handle, playback);
    stop_thread(handle, capture);
    snd_pcm_close(handle);
}

int sndpcm_playback(snd_pcm_t* /*handle*/, SOUND* sound)
{
    if (playback.handle.load() == nullptr)
        fail_exit(FAIL_STATUS_DEVICE, "%s", sndpcm_msg::kNoPlayback);
    const int n = playback.nchannel;
    require_record(sound, n);
    const int nsample = sound->nsample;
    if (nsample <= 0)
        return 0;
    if (nsample <= pcm_ring::kSamples / n) {
        queue_frames(sound, 0, nsample);
        return nsample;
    }
    const int piece = kPieceSamples / n;
    for (int offset = 0; offset < nsample; offset += piece)
        queue_frames(sound, offset, std::min(piece, nsample - offset));
    return nsample;
}

void sndpcm_wait()
{
    sndpcm_sleep_us(sndpcm_wait_sleep_us(playback.ring.count(), playback.nchannel, playback.samplerate));
}

void sndpcm_wait_playback()
{
    const int n = playback.nchannel;
    const int rate = playback.samplerate;
    sndpcm_sleep_us(sndpcm_wait_playback_sleep_us(playback.ring.count(), n, rate, playback_device_frames.load()));
    // On a busy machine the thread may lag behind the device: wait for what
    // is still queued while it keeps moving, then for the device to play the
    // last of it.
    int count = playback.ring.count();
    for (int before = INT_MAX; count > 0 && count < before && playback.handle.load() != nullptr;
         before = count, count = playback.ring.count())
        sndpcm_sleep_us(sndpcm_wait_playback_sleep_us(count, n, rate, 0));
    const long long left_ns = playback_heard_at_ns.load() - sndpcm_monotonic_ns();
    if (left_ns > 0 && playback.handle.load() != nullptr)
        sndpcm_sleep_us(left_ns / 1000 + 1);
}

void sndpcm_wait_frame(int nframe) { sndpcm_sleep_us(sndpcm_frame_sleep_us(nframe, playback.samplerate)); }

int sndpcm_capture(snd_pcm_t* /*handle*/, SOUND* sound)
{
    if (capture.handle.load() == nullptr)
        fail_exit(FAIL_STATUS_DEVICE, "%s", sndpcm_msg::kNoCapture);
    const int n = capture.nchannel;
    require_record(sound, n);
    const int nsample = sound->nsample;
    if (nsample <= 0)
        return 0;
    if (nsample <= kCaptureRequestLimit / n) {
        take_when_available(sound, 0, nsample);
        return nsample;
    }
    const int piece = kPieceSamples / n;
    for (int offset = 0; offset < nsample; offset += piece)
        take_when_available(sound, offset, std::min(piece, nsample - offset));
    return nsample;
}

int sndpcm_capture_d(snd_pcm_t* /*handle*/, SOUND* sound)
{
    if (capture.handle.load() == nullptr)
        fail_exit(FAIL_STATUS_DEVICE, "%s", sndpcm_msg::kNoCapture);
    require_record(sound, capture.nchannel);
    if (sound->nsample <= 0)
        return 0;
    return capture.ring.take_available(sound, sound->nsample);
}

long sndpcm_playback_dropouts() { return playback_failed_writes.load(); }
long sndpcm_playback_ring_gaps() { return playback_ring_gaps.load(); }

long sndpcm_capture_dropouts() { return capture_failed_reads.load() + capture.ring.overflows(); }
