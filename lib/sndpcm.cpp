// Streaming between SOUND records and ALSA PCM devices through two rings,
// each served by one background thread.
#include "pcm.h"
#include "fail.h"
#include "sndpcm_internals.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The ring locks have external linkage (see pcm.h).
sem_t playback_mutex;
int playback_mutex_flag = 0;
sem_t capture_mutex;
int capture_mutex_flag = 0;

namespace {

// Every message of the module.
namespace msg {
constexpr const char* kOpen = "PCM SOUND LIB: cannot open audio device %s (%s)\n";
constexpr const char* kParamsAlloc = "PCM SOUND LIB: cannot allocate hardware parameter structure (%s)\n";
constexpr const char* kParamsAny = "PCM SOUND LIB: cannot initialize hardware parameter structure (%s)\n";
constexpr const char* kAccess = "PCM SOUND LIB: cannot set access type (%s)\n";
constexpr const char* kFormat = "PCM SOUND LIB: cannot set sample format (%s)\n";
constexpr const char* kRate = "PCM SOUND LIB: cannot set sample rate (%s)\n";
constexpr const char* kRateRefused = "PCM SOUND LIB: the sample arte %dHz is not supported\n";
constexpr const char* kChannels = "PCM SOUND LIB: cannot set channel count (%s)\n";
constexpr const char* kParams = "PCM SOUND LIB: cannot set parameters (%s)\n";
constexpr const char* kPrepare = "PCM SOUND LIB: cannot prepare audio interface for use (%s)\n";
constexpr const char* kWrite = "PCM SOUND LIB: write to audio interface failed (%s)\n";
constexpr const char* kNoPlayback = "PCM SOUND LIB: no playback stream is open\n";
constexpr const char* kNoCapture = "PCM SOUND LIB: no capture stream is open\n";
constexpr const char* kThread = "PCM SOUND LIB: cannot start the %s thread (%s)\n";
constexpr const char* kLock = "PCM SOUND LIB: cannot initialize the %s lock (%s)\n";
constexpr const char* kRecord = "PCM SOUND LIB: the record does not have the %d channels of the stream\n";
}  // namespace msg

constexpr int kFatalStatus = 1;

// Ring geometry, in samples. Frames never straddle the lap end: the last
// frame of a lap may reach up to 15 samples into the spare tail.
constexpr int kRingSamples = 16384;
constexpr int kSpareSamples = 16;
constexpr int kBlockSamples = 1024;
constexpr int kMaxChannels = 8;
// A capture request up to this many samples is always met before an
// overflow can empty the ring (the count grows by at most one block).
constexpr int kCaptureRequestLimit = 15360;
// Records longer than a ring go in pieces of half a ring, so the ring never
// runs dry (playback) or full (capture) while the caller hands over the next.
constexpr int kPieceSamples = 8192;
// sndpcm_wait: sleep above this many queued samples, until this many remain.
constexpr int kWaitThreshold = 12287;
constexpr int kWaitLeft = 4096;

// Status word flags.
constexpr int kRunning = 0x8000;
constexpr int kStopRequest = 0x4000;
constexpr long kPollMicroseconds = 10000;

// Playback direction.
std::atomic<snd_pcm_t*> playback_handle{nullptr};
int playback_samplerate = 0;
int playback_nchannel = 0;
std::atomic<int> playback_status{0};
pthread_t playback_tid;
std::int16_t playback_buff[kRingSamples + kSpareSamples];
int playback_rp = 0;
int playback_wp = 0;
std::atomic<int> playback_count{0};  // also read without the lock by the waits
std::int16_t playback_mute_buff[kBlockSamples + kSpareSamples];
std::atomic<long> playback_failed_writes{0};
// Frames the device still held after the thread's last write: they play
// before anything in the ring, and closing the device drops them.
std::atomic<long> playback_device_frames{0};
std::atomic<long long> playback_heard_at_ns{0};

// Capture direction.
std::atomic<snd_pcm_t*> capture_handle{nullptr};
int capture_samplerate = 0;
int capture_nchannel = 0;
std::atomic<int> capture_status{0};
pthread_t capture_tid;
std::int16_t capture_buff[kRingSamples + kSpareSamples];
int capture_rp = 0;
int capture_wp = 0;
std::atomic<int> capture_count{0};
std::atomic<long> capture_failed_reads{0};
std::atomic<long> capture_overflows{0};

[[noreturn]] void fatal(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    fail_vexit(kFatalStatus, format, args);
}

// A semaphore held as a mutex for one scope.
class RingLock {
public:
    explicit RingLock(sem_t& semaphore) : semaphore_(semaphore)
    {
        while (sem_wait(&semaphore_) != 0 && errno == EINTR) {
        }
    }
    ~RingLock() { sem_post(&semaphore_); }
    RingLock(const RingLock&) = delete;
    RingLock& operator=(const RingLock&) = delete;

private:
    sem_t& semaphore_;
};

void sleep_us(long microseconds)
{
    // usleep takes an unsigned int; no computed sleep comes near its limit.
    constexpr long kLongest = 4'000'000'000L;
    if (microseconds > 0)
        usleep(static_cast<useconds_t>(std::min(microseconds, kLongest)));
}

int next_frame_start(int position, int nchannel)
{
    return position + nchannel >= kRingSamples ? 0 : position + nchannel;
}

bool is_running(const std::atomic<int>& status) { return (status.load() & kRunning) != 0; }

void init_lock(sem_t& semaphore, int& flag, const char* direction)
{
    if (flag != 0)
        return;
    if (sem_init(&semaphore, 0, 1) != 0)
        fatal(msg::kLock, direction, std::strerror(errno));
    flag = 1;
}

// Everything the thread reads at its start is written before this.
void start_thread(std::atomic<int>& status, pthread_t& tid, void* (*body)(void*), const char* direction)
{
    status.fetch_and(~kStopRequest);
    status.fetch_or(kRunning);
    const int result = pthread_create(&tid, nullptr, body, nullptr);
    if (result != 0)
        fatal(msg::kThread, direction, std::strerror(result));
    // Nobody joins: sndpcm_close meets the thread through the status word.
    pthread_detach(tid);
}

// The handle goes before the flags: once sndpcm_close sees the running flag
// clear, a new sndpcm_init may attach a new handle, which this thread must
// not overwrite.
void end_thread(std::atomic<snd_pcm_t*>& handle, std::atomic<int>& status)
{
    handle.store(nullptr);
    status.fetch_and(~kStopRequest);
    status.fetch_and(~kRunning);
}

void stop_thread(snd_pcm_t* handle, const std::atomic<snd_pcm_t*>& attached, std::atomic<int>& status)
{
    if (handle != attached.load() || !is_running(status))
        return;
    status.fetch_or(kStopRequest);
    while (is_running(status))
        sleep_us(kPollMicroseconds);
}

void recover_playback(snd_pcm_t* handle, snd_pcm_sframes_t result)
{
    playback_failed_writes.fetch_add(1);
    if (snd_pcm_recover(handle, static_cast<int>(result), 0) < 0) {
        sleep_us(kPollMicroseconds);
        snd_pcm_prepare(handle);
    }
}

long long monotonic_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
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
        playback_heard_at_ns.store(monotonic_ns() + static_cast<long long>(frames) * 1000000000LL / playback_samplerate);
}

// Fills the device's buffer with silence before the thread starts. An empty
// device buffer would take the first queued frames faster than they play,
// and a caller pacing itself by the playing time of the ring (sndpcm_wait)
// would then find the ring run dry: a gap inside its signal.
void prime_playback(snd_pcm_t* handle, int nchannel)
{
    const int block = sndpcm_block_frames(nchannel);
    while (snd_pcm_avail(handle) >= block)
        if (snd_pcm_writei(handle, playback_mute_buff, static_cast<snd_pcm_uframes_t>(block)) != block)
            break;
    note_device_frames(handle, false);
}

void* PlaybackThread(void*)
{
    snd_pcm_t* const handle = playback_handle.load();
    const int n = playback_nchannel;
    const int block = sndpcm_block_frames(n);
    const int lap = sndpcm_lap_end(n);
    while ((playback_status.load() & kStopRequest) == 0) {
        int count = 0;
        int rp = 0;
        {
            RingLock lock(playback_mutex);
            count = playback_count.load();
            rp = playback_rp;
        }
        if (count <= 0) {
            // Silence keeps the device running between the caller's blocks.
            const snd_pcm_sframes_t written = snd_pcm_writei(handle, playback_mute_buff, block);
            if (written != block)
                recover_playback(handle, written);
            note_device_frames(handle, false);
            continue;
        }
        const int frames = std::min({count / n, block, (lap - rp) / n});
        const snd_pcm_sframes_t written = snd_pcm_writei(handle, playback_buff + rp, frames);
        if (written != frames)
            recover_playback(handle, written);
        note_device_frames(handle, true);
        // A failed block is dropped, not written again: the stream keeps time.
        RingLock lock(playback_mutex);
        rp += frames * n;
        playback_rp = rp >= kRingSamples ? 0 : rp;
        const int left = playback_count.load() - frames * n;
        if (left < 0) {
            playback_count.store(0);
            playback_rp = 0;
            playback_wp = 0;
        } else {
            playback_count.store(left);
        }
    }
    end_thread(playback_handle, playback_status);
    return nullptr;
}

// Drops every unread capture sample. Called under the capture lock.
void discard_capture()
{
    capture_count.store(0);
    capture_rp = 0;
    capture_wp = 0;
    capture_overflows.fetch_add(1);
}

void* CaptureThread(void*)
{
    snd_pcm_t* const handle = capture_handle.load();
    const int n = capture_nchannel;
    const int block = sndpcm_block_frames(n);
    const int lap = sndpcm_lap_end(n);
    do {
        int wp = 0;
        int frames = 0;
        {
            RingLock lock(capture_mutex);
            wp = capture_wp;
            frames = std::min(block, (lap - wp) / n);
            // Never read into samples the caller may still take.
            if (frames * n > lap - capture_count.load()) {
                discard_capture();
                wp = 0;
                frames = block;
            }
        }
        const snd_pcm_sframes_t got = snd_pcm_readi(handle, capture_buff + wp, frames);
        if (got == frames) {
            RingLock lock(capture_mutex);
            wp += frames * n;
            capture_wp = wp >= kRingSamples ? 0 : wp;
            capture_count.fetch_add(frames * n);
            if (capture_count.load() >= kRingSamples)
                discard_capture();
        } else {
            capture_failed_reads.fetch_add(1);
            snd_pcm_recover(handle, static_cast<int>(got), 0);
        }
    } while ((capture_status.load() & kStopRequest) == 0);
    end_thread(capture_handle, capture_status);
    return nullptr;
}

void require_record(const SOUND* sound, int nchannel)
{
    if (sound == nullptr || sound->nchannel < nchannel)
        fatal(msg::kRecord, nchannel);
}

int playback_free_frames()
{
    RingLock lock(playback_mutex);
    return (kRingSamples - playback_count.load()) / playback_nchannel;
}

// Queues frames [offset, offset + nframe) of the record; nframe fits the ring.
void queue_frames(const SOUND* sound, int offset, int nframe)
{
    const int n = playback_nchannel;
    for (int room = playback_free_frames(); nframe > room; room = playback_free_frames())
        sleep_us(sndpcm_room_sleep_us(nframe, room, playback_samplerate));
    int wp = 0;
    {
        RingLock lock(playback_mutex);
        wp = playback_wp;
    }
    // Free space: the thread reads only what the count says is queued.
    for (int i = offset; i < offset + nframe; ++i) {
        for (int j = 0; j < n; ++j)
            playback_buff[wp + j] = sndpcm_to_device(sound->buffs[j][i]);
        wp = next_frame_start(wp, n);
    }
    RingLock lock(playback_mutex);
    playback_count.fetch_add(n * nframe);
    playback_wp = wp;
}

// Takes nframe frames into positions [offset, offset + nframe). Called under
// the capture lock with at least nframe frames available.
void take_frames(SOUND* sound, int offset, int nframe)
{
    const int n = capture_nchannel;
    int rp = capture_rp;
    for (int i = offset; i < offset + nframe; ++i) {
        for (int j = 0; j < n; ++j)
            sound->buffs[j][i] = sndpcm_from_device(capture_buff[rp + j]);
        rp = next_frame_start(rp, n);
    }
    capture_rp = rp;
    capture_count.fetch_sub(n * nframe);
}

// Waits for nframe frames (at most the request limit) and takes them. The
// check and the copy share one lock hold, so an overflow cannot empty the
// ring between them.
void take_when_available(SOUND* sound, int offset, int nframe)
{
    const int n = capture_nchannel;
    for (;;) {
        int available = 0;
        {
            RingLock lock(capture_mutex);
            available = capture_count.load() / n;
            if (available >= nframe) {
                take_frames(sound, offset, nframe);
                return;
            }
        }
        sleep_us(sndpcm_input_sleep_us(nframe, available, capture_samplerate));
    }
}

sndpcm_stream_snapshot snapshot(const std::atomic<snd_pcm_t*>& handle, const std::atomic<int>& status,
                                int samplerate, int nchannel, const std::atomic<int>& count, int rp, int wp,
                                const std::int16_t* ring)
{
    sndpcm_stream_snapshot s{};
    s.handle = handle.load();
    s.running = is_running(status);
    s.samplerate = samplerate;
    s.nchannel = nchannel;
    s.count = count.load();
    s.rp = rp;
    s.wp = wp;
    s.nonzero_ring_samples =
        ring == nullptr ? -1 : static_cast<int>(std::count_if(ring, ring + kRingSamples, [](std::int16_t v) { return v != 0; }));
    return s;
}

}  // namespace

int sndpcm_lap_end(int nchannel) { return (kRingSamples + nchannel - 1) / nchannel * nchannel; }

int sndpcm_block_frames(int nchannel) { return kBlockSamples / nchannel; }

std::int16_t sndpcm_to_device(double value)
{
    if (std::isnan(value))
        return 0;
    if (value > 1.0)
        return 32767;
    if (value < -1.0)
        return -32767;
    return static_cast<std::int16_t>(value * 32767.0);
}

double sndpcm_from_device(std::int16_t sample) { return sample / 32768.0; }

long sndpcm_room_sleep_us(int nsample, int free_frames, int samplerate)
{
    if (samplerate <= 0 || nsample <= free_frames)
        return 0;
    return static_cast<long>((static_cast<double>(nsample) - free_frames + 1.0) * 1000000.0 / samplerate);
}

long sndpcm_input_sleep_us(int nsample, int available_frames, int samplerate)
{
    return sndpcm_room_sleep_us(nsample, available_frames, samplerate);
}

long sndpcm_wait_sleep_us(int count, int nchannel, int samplerate)
{
    if (count <= kWaitThreshold || nchannel <= 0 || samplerate <= 0)
        return 0;
    return static_cast<long>(static_cast<double>((count - kWaitLeft) / nchannel) * 1000000.0 / samplerate);
}

long sndpcm_wait_playback_sleep_us(int count, int nchannel, int samplerate, long device_frames)
{
    if (nchannel <= 0 || samplerate <= 0)
        return 0;
    const long frames = (count + kBlockSamples) / nchannel + std::max(device_frames, 0L);
    return static_cast<long>(static_cast<double>(frames) * 1000000.0 / samplerate);
}

long sndpcm_frame_sleep_us(int nframe, int samplerate)
{
    if (nframe <= 0 || samplerate <= 0)
        return 0;
    return static_cast<long>(static_cast<double>(nframe) * 1000000.0 / samplerate);
}

sndpcm_stream_snapshot sndpcm_playback_snapshot()
{
    if (playback_mutex_flag == 0)
        return {};
    RingLock lock(playback_mutex);
    return snapshot(playback_handle, playback_status, playback_samplerate, playback_nchannel, playback_count,
                    playback_rp, playback_wp, playback_buff);
}

sndpcm_stream_snapshot sndpcm_capture_snapshot()
{
    if (capture_mutex_flag == 0)
        return {};
    RingLock lock(capture_mutex);
    // A running thread reads the device straight into the ring, outside the
    // lock: the ring is only looked at once the thread has ended.
    return snapshot(capture_handle, capture_status, capture_samplerate, capture_nchannel, capture_count, capture_rp,
                    capture_wp, is_running(capture_status) ? nullptr : capture_buff);
}

snd_pcm_t* sndpcm_init(const char* device, _snd_pcm_stream stream, int samplerate, int nchannel)
{
    if (device == nullptr || (stream != SND_PCM_STREAM_PLAYBACK && stream != SND_PCM_STREAM_CAPTURE))
        fatal(msg::kOpen, device != nullptr ? device : "", snd_strerror(-EINVAL));
    snd_pcm_t* handle = nullptr;
    int result = snd_pcm_open(&handle, device, stream, 0);
    if (result < 0)
        fatal(msg::kOpen, device, snd_strerror(result));
    snd_pcm_hw_params_t* params = nullptr;
    if ((result = snd_pcm_hw_params_malloc(&params)) < 0)
        fatal(msg::kParamsAlloc, snd_strerror(result));
    if ((result = snd_pcm_hw_params_any(handle, params)) < 0)
        fatal(msg::kParamsAny, snd_strerror(result));
    if ((result = snd_pcm_hw_params_set_access(handle, params, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        fatal(msg::kAccess, snd_strerror(result));
    if ((result = snd_pcm_hw_params_set_format(handle, params, SND_PCM_FORMAT_S16_LE)) < 0)
        fatal(msg::kFormat, snd_strerror(result));
    // A nearby rate would change the pitch and every time computed from it.
    unsigned int rate = samplerate > 0 ? static_cast<unsigned int>(samplerate) : 0;
    if ((result = snd_pcm_hw_params_set_rate_near(handle, params, &rate, nullptr)) < 0)
        fatal(msg::kRate, snd_strerror(result));
    if (samplerate <= 0 || rate != static_cast<unsigned int>(samplerate))
        fatal(msg::kRateRefused, samplerate);
    // The rings' spare tail and the SOUND record both end at 8 channels.
    if (nchannel < 1 || nchannel > kMaxChannels)
        fatal(msg::kChannels, snd_strerror(-EINVAL));
    if ((result = snd_pcm_hw_params_set_channels(handle, params, static_cast<unsigned int>(nchannel))) < 0)
        fatal(msg::kChannels, snd_strerror(result));
    if ((result = snd_pcm_hw_params(handle, params)) < 0)
        fatal(msg::kParams, snd_strerror(result));
    snd_pcm_hw_params_free(params);
    if ((result = snd_pcm_prepare(handle)) < 0)
        fatal(msg::kPrepare, snd_strerror(result));

    if (stream == SND_PCM_STREAM_PLAYBACK) {
        if (!is_running(playback_status)) {
            init_lock(playback_mutex, playback_mutex_flag, "playback");
            playback_samplerate = samplerate;
            playback_nchannel = nchannel;
            playback_count.store(0);
            playback_rp = 0;
            playback_wp = 0;
            playback_handle.store(handle);
            std::fill(playback_buff, playback_buff + kRingSamples, std::int16_t{0});
            playback_failed_writes.store(0);
            playback_device_frames.store(0);
            playback_heard_at_ns.store(0);
            prime_playback(handle, nchannel);
            start_thread(playback_status, playback_tid, PlaybackThread, "playback");
        }
    } else if (!is_running(capture_status)) {
        init_lock(capture_mutex, capture_mutex_flag, "capture");
        capture_samplerate = samplerate;
        capture_nchannel = nchannel;
        capture_count.store(0);
        capture_rp = 0;
        capture_wp = 0;
        capture_handle.store(handle);
        std::fill(capture_buff, capture_buff + kRingSamples, std::int16_t{0});
        capture_failed_reads.store(0);
        capture_overflows.store(0);
        start_thread(capture_status, capture_tid, CaptureThread, "capture");
    }
    return handle;
}

void sndpcm_close(snd_pcm_t* handle)
{
    if (handle == nullptr)
        return;
    stop_thread(handle, playback_handle, playback_status);
    stop_thread(handle, capture_handle, capture_status);
    snd_pcm_close(handle);
}

int sndpcm_playback(snd_pcm_t* /*handle*/, SOUND* sound)
{
    if (playback_handle.load() == nullptr)
        fatal(msg::kNoPlayback);
    const int n = playback_nchannel;
    require_record(sound, n);
    const int nsample = sound->nsample;
    if (nsample <= 0)
        return 0;
    if (nsample <= kRingSamples / n) {
        queue_frames(sound, 0, nsample);
        return nsample;
    }
    const int piece = kPieceSamples / n;
    for (int offset = 0; offset < nsample; offset += piece)
        queue_frames(sound, offset, std::min(piece, nsample - offset));
    return nsample;
}

int sndpcm_playback_w(snd_pcm_t* handle, SOUND* sound)
{
    const int n = playback_nchannel;
    if (n <= 0)
        fatal(msg::kNoPlayback);
    require_record(sound, n);
    if (handle == nullptr)
        fatal(msg::kWrite, snd_strerror(-EBADFD));
    const int block = sndpcm_block_frames(n);
    std::int16_t buffer[kBlockSamples];
    int written = 0;
    while (written < sound->nsample) {
        const int frames = std::min(block, sound->nsample - written);
        for (int i = 0; i < frames; ++i)
            for (int j = 0; j < n; ++j)
                buffer[i * n + j] = sndpcm_to_device(sound->buffs[j][written + i]);
        const snd_pcm_sframes_t result = snd_pcm_writei(handle, buffer, static_cast<snd_pcm_uframes_t>(frames));
        if (result != frames)
            fatal(msg::kWrite, snd_strerror(static_cast<int>(result)));
        written += frames;
    }
    return written;
}

void sndpcm_wait()
{
    sleep_us(sndpcm_wait_sleep_us(playback_count.load(), playback_nchannel, playback_samplerate));
}

void sndpcm_wait_playback()
{
    const int n = playback_nchannel;
    const int rate = playback_samplerate;
    sleep_us(sndpcm_wait_playback_sleep_us(playback_count.load(), n, rate, playback_device_frames.load()));
    // On a busy machine the thread may lag behind the device: wait for what
    // is still queued while it keeps moving, then for the device to play the
    // last of it.
    int count = playback_count.load();
    for (int before = INT_MAX; count > 0 && count < before && playback_handle.load() != nullptr;
         before = count, count = playback_count.load())
        sleep_us(sndpcm_wait_playback_sleep_us(count, n, rate, 0));
    const long long left_ns = playback_heard_at_ns.load() - monotonic_ns();
    if (left_ns > 0 && playback_handle.load() != nullptr)
        sleep_us(left_ns / 1000 + 1);
}

void sndpcm_wait_frame(int nframe) { sleep_us(sndpcm_frame_sleep_us(nframe, playback_samplerate)); }

int sndpcm_capture(snd_pcm_t* /*handle*/, SOUND* sound)
{
    if (capture_handle.load() == nullptr)
        fatal(msg::kNoCapture);
    const int n = capture_nchannel;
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
    if (capture_handle.load() == nullptr)
        fatal(msg::kNoCapture);
    const int n = capture_nchannel;
    require_record(sound, n);
    if (sound->nsample <= 0)
        return 0;
    RingLock lock(capture_mutex);
    const int count = capture_count.load();
    if (count <= 0)
        return 0;
    const int frames = std::min(count / n, sound->nsample);
    take_frames(sound, 0, frames);
    return frames;
}

const char* sndpcm_device_name(_snd_pcm_stream stream)
{
    const char* own = std::getenv(stream == SND_PCM_STREAM_CAPTURE ? "AUDIO_CAPTURE_DEVICE" : "AUDIO_PLAYBACK_DEVICE");
    if (own != nullptr && *own != '\0')
        return own;
    const char* both = std::getenv("AUDIO_DEVICE");
    if (both != nullptr && *both != '\0')
        return both;
    return "hw:0";
}

long sndpcm_playback_dropouts() { return playback_failed_writes.load(); }

long sndpcm_capture_dropouts() { return capture_failed_reads.load() + capture_overflows.load(); }
