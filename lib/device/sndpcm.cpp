// Streaming between SOUND records and ALSA PCM devices through two rings,
// each served by one background thread.
#include "device/pcm.h"
#include "base/fail.h"
#include "device/internal/sndpcm_internals.h"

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

// The device buffer asked for: a tenth of a second, in four periods.
constexpr int kBuffersPerSecond = 10;
constexpr snd_pcm_uframes_t kPeriodsPerBuffer = 4;
constexpr snd_pcm_uframes_t kPeriodsPerRing = 4;

// Status word flags.
constexpr int kRunning = 0x8000;
constexpr int kStopRequest = 0x4000;
constexpr long kPollMicroseconds = 10000;

// One direction's stream: the ring of interleaved samples, its positions and
// the thread that serves it. The two directions mirror each other; what only
// one of them has stays beside its instance.
struct Direction {
    const char* name;
    sem_t& mutex;  // guards count, rp and wp
    int& mutex_flag;
    std::atomic<snd_pcm_t*> handle{nullptr};
    int samplerate = 0;
    int nchannel = 0;
    std::atomic<int> status{0};
    pthread_t tid{};
    std::int16_t buff[kRingSamples + kSpareSamples]{};
    int rp = 0;
    int wp = 0;
    std::atomic<int> count{0};  // also read without the lock by the waits
};

// Playback direction.
Direction playback{"playback", playback_mutex, playback_mutex_flag};
std::int16_t playback_mute_buff[kBlockSamples + kSpareSamples];
std::atomic<long> playback_failed_writes{0};
// Frames the device still held after the thread's last write: they play
// before anything in the ring, and closing the device drops them.
std::atomic<long> playback_device_frames{0};
std::atomic<long long> playback_heard_at_ns{0};

// Capture direction.
Direction capture{"capture", capture_mutex, capture_mutex_flag};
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
void start_thread(Direction& d, void* (*body)(void*))
{
    d.status.fetch_and(~kStopRequest);
    d.status.fetch_or(kRunning);
    const int result = pthread_create(&d.tid, nullptr, body, nullptr);
    if (result != 0)
        fatal(msg::kThread, d.name, std::strerror(result));
    // Nobody joins: sndpcm_close meets the thread through the status word.
    pthread_detach(d.tid);
}

// The handle goes before the flags: once sndpcm_close sees the running flag
// clear, a new sndpcm_init may attach a new handle, which this thread must
// not overwrite.
void end_thread(Direction& d)
{
    d.handle.store(nullptr);
    d.status.fetch_and(~kStopRequest);
    d.status.fetch_and(~kRunning);
}

void stop_thread(snd_pcm_t* handle, Direction& d)
{
    if (handle != d.handle.load() || !is_running(d.status))
        return;
    d.status.fetch_or(kStopRequest);
    while (is_running(d.status))
        sleep_us(kPollMicroseconds);
}

// Attaches a configured device to the direction: a fresh, zeroed ring. The
// 16 spare samples are not cleared.
void attach(Direction& d, snd_pcm_t* handle, int samplerate, int nchannel)
{
    init_lock(d.mutex, d.mutex_flag, d.name);
    d.samplerate = samplerate;
    d.nchannel = nchannel;
    d.count.store(0);
    d.rp = 0;
    d.wp = 0;
    d.handle.store(handle);
    std::fill(d.buff, d.buff + kRingSamples, std::int16_t{0});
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
        playback_heard_at_ns.store(monotonic_ns() + static_cast<long long>(frames) * 1000000000LL / playback.samplerate);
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
    snd_pcm_t* const handle = playback.handle.load();
    const int n = playback.nchannel;
    const int block = sndpcm_block_frames(n);
    const int lap = sndpcm_lap_end(n);
    while ((playback.status.load() & kStopRequest) == 0) {
        int count = 0;
        int rp = 0;
        {
            RingLock lock(playback_mutex);
            count = playback.count.load();
            rp = playback.rp;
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
        const snd_pcm_sframes_t written = snd_pcm_writei(handle, playback.buff + rp, frames);
        if (written != frames)
            recover_playback(handle, written);
        note_device_frames(handle, true);
        // A failed block is dropped, not written again: the stream keeps time.
        RingLock lock(playback_mutex);
        rp += frames * n;
        playback.rp = rp >= kRingSamples ? 0 : rp;
        const int left = playback.count.load() - frames * n;
        if (left < 0) {
            playback.count.store(0);
            playback.rp = 0;
            playback.wp = 0;
        } else {
            playback.count.store(left);
        }
    }
    end_thread(playback);
    return nullptr;
}

// Drops every unread capture sample. Called under the capture lock.
void discard_capture()
{
    capture.count.store(0);
    capture.rp = 0;
    capture.wp = 0;
    capture_overflows.fetch_add(1);
}

void* CaptureThread(void*)
{
    snd_pcm_t* const handle = capture.handle.load();
    const int n = capture.nchannel;
    const int block = sndpcm_block_frames(n);
    const int lap = sndpcm_lap_end(n);
    do {
        int wp = 0;
        int frames = 0;
        {
            RingLock lock(capture_mutex);
            wp = capture.wp;
            frames = std::min(block, (lap - wp) / n);
            // Never read into samples the caller may still take.
            if (frames * n > lap - capture.count.load()) {
                discard_capture();
                wp = 0;
                frames = block;
            }
        }
        const snd_pcm_sframes_t got = snd_pcm_readi(handle, capture.buff + wp, frames);
        if (got == frames) {
            RingLock lock(capture_mutex);
            wp += frames * n;
            capture.wp = wp >= kRingSamples ? 0 : wp;
            capture.count.fetch_add(frames * n);
            if (capture.count.load() >= kRingSamples)
                discard_capture();
        } else {
            capture_failed_reads.fetch_add(1);
            snd_pcm_recover(handle, static_cast<int>(got), 0);
        }
    } while ((capture.status.load() & kStopRequest) == 0);
    end_thread(capture);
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
    return (kRingSamples - playback.count.load()) / playback.nchannel;
}

// Queues frames [offset, offset + nframe) of the record; nframe fits the ring.
void queue_frames(const SOUND* sound, int offset, int nframe)
{
    const int n = playback.nchannel;
    for (int room = playback_free_frames(); nframe > room; room = playback_free_frames())
        sleep_us(sndpcm_room_sleep_us(nframe, room, playback.samplerate));
    int wp = 0;
    {
        RingLock lock(playback_mutex);
        wp = playback.wp;
    }
    // Free space: the thread reads only what the count says is queued.
    for (int i = offset; i < offset + nframe; ++i) {
        for (int j = 0; j < n; ++j)
            playback.buff[wp + j] = sndpcm_to_device(sound->buffs[j][i]);
        wp = next_frame_start(wp, n);
    }
    RingLock lock(playback_mutex);
    playback.count.fetch_add(n * nframe);
    playback.wp = wp;
}

// Takes nframe frames into positions [offset, offset + nframe). Called under
// the capture lock with at least nframe frames available.
void take_frames(SOUND* sound, int offset, int nframe)
{
    const int n = capture.nchannel;
    int rp = capture.rp;
    for (int i = offset; i < offset + nframe; ++i) {
        for (int j = 0; j < n; ++j)
            sound->buffs[j][i] = sndpcm_from_device(capture.buff[rp + j]);
        rp = next_frame_start(rp, n);
    }
    capture.rp = rp;
    capture.count.fetch_sub(n * nframe);
}

// Waits for nframe frames (at most the request limit) and takes them. The
// check and the copy share one lock hold, so an overflow cannot empty the
// ring between them.
void take_when_available(SOUND* sound, int offset, int nframe)
{
    const int n = capture.nchannel;
    for (;;) {
        int available = 0;
        {
            RingLock lock(capture_mutex);
            available = capture.count.load() / n;
            if (available >= nframe) {
                take_frames(sound, offset, nframe);
                return;
            }
        }
        sleep_us(sndpcm_input_sleep_us(nframe, available, capture.samplerate));
    }
}

// A device left to its defaults takes the largest buffer it has, seconds on
// many cards: the loop delay then outgrows a measurement period. Ask for about
// 100 ms in periods of about a quarter of it, and take what the device
// grants; a device that cannot come near keeps its own choice. The device
// moves a period at a time, so a period is also kept within a quarter of the
// ring: a longer burst would empty the playback ring before the caller
// refills it (the thread then plays silence) or overflow the capture ring.
void request_buffer(snd_pcm_t* handle, snd_pcm_hw_params_t* params, int samplerate, int nchannel)
{
    snd_pcm_uframes_t buffer = static_cast<snd_pcm_uframes_t>(samplerate / kBuffersPerSecond);
    if (snd_pcm_hw_params_set_buffer_size_near(handle, params, &buffer) < 0)
        return;
    const auto ring_frames = static_cast<snd_pcm_uframes_t>(kRingSamples / nchannel);
    snd_pcm_uframes_t period = std::max<snd_pcm_uframes_t>(
        std::min(buffer / kPeriodsPerBuffer, ring_frames / kPeriodsPerRing), 1);
    snd_pcm_hw_params_set_period_size_near(handle, params, &period, nullptr);
}

// Taken under the direction's lock; all zero before its first sndpcm_init.
// The ring's samples are counted only where ring_visible.
sndpcm_stream_snapshot snapshot(Direction& d, bool ring_visible)
{
    if (d.mutex_flag == 0)
        return {};
    RingLock lock(d.mutex);
    sndpcm_stream_snapshot s{};
    s.handle = d.handle.load();
    s.running = is_running(d.status);
    s.samplerate = d.samplerate;
    s.nchannel = d.nchannel;
    s.count = d.count.load();
    s.rp = d.rp;
    s.wp = d.wp;
    s.nonzero_ring_samples =
        ring_visible ? static_cast<int>(std::count_if(d.buff, d.buff + kRingSamples, [](std::int16_t v) { return v != 0; }))
                     : -1;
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

sndpcm_stream_snapshot sndpcm_playback_snapshot() { return snapshot(playback, true); }

// A running capture thread reads the device straight into the ring, outside
// the lock: the ring is only looked at once the thread has ended.
sndpcm_stream_snapshot sndpcm_capture_snapshot() { return snapshot(capture, !is_running(capture.status)); }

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
    request_buffer(handle, params, samplerate, nchannel);
    if ((result = snd_pcm_hw_params(handle, params)) < 0)
        fatal(msg::kParams, snd_strerror(result));
    snd_pcm_hw_params_free(params);
    if ((result = snd_pcm_prepare(handle)) < 0)
        fatal(msg::kPrepare, snd_strerror(result));

    Direction& d = stream == SND_PCM_STREAM_PLAYBACK ? playback : capture;
    if (is_running(d.status))
        return handle;  // configured, not attached: the first stream goes on
    attach(d, handle, samplerate, nchannel);
    if (&d == &playback) {
        playback_failed_writes.store(0);
        playback_device_frames.store(0);
        playback_heard_at_ns.store(0);
        prime_playback(handle, nchannel);
        start_thread(playback, PlaybackThread);
    } else {
        capture_failed_reads.store(0);
        capture_overflows.store(0);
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
        fatal(msg::kNoPlayback);
    const int n = playback.nchannel;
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
    const int n = playback.nchannel;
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
    sleep_us(sndpcm_wait_sleep_us(playback.count.load(), playback.nchannel, playback.samplerate));
}

void sndpcm_wait_playback()
{
    const int n = playback.nchannel;
    const int rate = playback.samplerate;
    sleep_us(sndpcm_wait_playback_sleep_us(playback.count.load(), n, rate, playback_device_frames.load()));
    // On a busy machine the thread may lag behind the device: wait for what
    // is still queued while it keeps moving, then for the device to play the
    // last of it.
    int count = playback.count.load();
    for (int before = INT_MAX; count > 0 && count < before && playback.handle.load() != nullptr;
         before = count, count = playback.count.load())
        sleep_us(sndpcm_wait_playback_sleep_us(count, n, rate, 0));
    const long long left_ns = playback_heard_at_ns.load() - monotonic_ns();
    if (left_ns > 0 && playback.handle.load() != nullptr)
        sleep_us(left_ns / 1000 + 1);
}

void sndpcm_wait_frame(int nframe) { sleep_us(sndpcm_frame_sleep_us(nframe, playback.samplerate)); }

int sndpcm_capture(snd_pcm_t* /*handle*/, SOUND* sound)
{
    if (capture.handle.load() == nullptr)
        fatal(msg::kNoCapture);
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
        fatal(msg::kNoCapture);
    const int n = capture.nchannel;
    require_record(sound, n);
    if (sound->nsample <= 0)
        return 0;
    RingLock lock(capture_mutex);
    const int count = capture.count.load();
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

long sndpcm_delay(snd_pcm_t* handle)
{
    snd_pcm_sframes_t frames = 0;
    if (handle == nullptr || snd_pcm_delay(handle, &frames) != 0)
        return 0;
    return std::max<long>(frames, 0);
}

long sndpcm_playback_dropouts() { return playback_failed_writes.load(); }

long sndpcm_capture_dropouts() { return capture_failed_reads.load() + capture_overflows.load(); }
