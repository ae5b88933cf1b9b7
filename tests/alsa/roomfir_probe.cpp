// SPDX-License-Identifier: GPL-3.0-or-later
// Plays raw frames through an ALSA PCM the way players do, for the
// roomfir stream tests: to the end (drain), with a rewind in the middle,
// stopped at once (drop), or asking for the delay.
//
// Usage: roomfir_probe PCM RATE CHANNELS FORMAT play|rewind|forward|drop|delay|close FILE [FILE2]
//   FORMAT  the samples' ALSA format, as S16_LE or FLOAT_LE
//   play    writes FILE, drains
//   rewind  writes FILE, rewinds what snd_pcm_rewindable allows (at most
//           2000 frames), writes FILE2, drains; prints "rewound N"
//   forward writes FILE, forwards 1000 frames (a stretch nobody wrote),
//           writes FILE2, drains; prints "forwarded N"
//   drop    writes FILE, drops
//   delay   writes FILE, prints "delay N" (snd_pcm_delay), drops
//   close   writes FILE, waits half a second, closes without draining (as
//           SDL does)
// The buffer is about 16384 frames, the period about 1024, and the stream
// starts with its first frames. An underrun is recovered from, as players
// do; any other failure exits 1 with ALSA's message.
#include <alsa/asoundlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what, int err)
{
    std::fprintf(stderr, "roomfir_probe: %s: %s\n", what, snd_strerror(err));
    std::exit(1);
}

std::vector<char> read_raw(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "roomfir_probe: cannot read %s\n", path);
        std::exit(1);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(snd_pcm_t* pcm, const std::vector<char>& bytes, std::size_t frame_bytes)
{
    const auto frames = static_cast<snd_pcm_uframes_t>(bytes.size() / frame_bytes);
    snd_pcm_uframes_t done = 0;
    while (done < frames) {
        const snd_pcm_sframes_t w = snd_pcm_writei(pcm, bytes.data() + done * frame_bytes, frames - done);
        // An underrun (a card in real time, the program held up): go on.
        if (w == -EPIPE && snd_pcm_recover(pcm, static_cast<int>(w), 1) == 0)
            continue;
        if (w < 0)
            fail("write", static_cast<int>(w));
        done += static_cast<snd_pcm_uframes_t>(w);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 7) {
        std::fprintf(stderr,
                     "usage: roomfir_probe PCM RATE CHANNELS FORMAT play|rewind|forward|drop|delay|close FILE [FILE2]\n");
        return 2;
    }
    const unsigned int rate = static_cast<unsigned int>(std::atoi(argv[2]));
    const unsigned int channels = static_cast<unsigned int>(std::atoi(argv[3]));
    const snd_pcm_format_t format = snd_pcm_format_value(argv[4]);
    const std::string mode = argv[5];
    if (format == SND_PCM_FORMAT_UNKNOWN || channels < 1) {
        std::fprintf(stderr, "roomfir_probe: bad format or channels\n");
        return 2;
    }
    const std::size_t frame_bytes = static_cast<std::size_t>(snd_pcm_format_physical_width(format) / 8) * channels;
    const std::vector<char> first = read_raw(argv[6]);

    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, argv[1], SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0)
        fail("open", err);
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_uframes_t buffer = 16384;
    snd_pcm_uframes_t period = 1024;
    if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
        (err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (err = snd_pcm_hw_params_set_format(pcm, hw, format)) < 0 ||
        (err = snd_pcm_hw_params_set_channels(pcm, hw, channels)) < 0 ||
        (err = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0)) < 0 ||
        (err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0 ||
        (err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr)) < 0 ||
        (err = snd_pcm_hw_params(pcm, hw)) < 0)
        fail("hw_params", err);
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    if ((err = snd_pcm_sw_params_current(pcm, sw)) < 0 ||
        (err = snd_pcm_sw_params_set_start_threshold(pcm, sw, 1)) < 0 || (err = snd_pcm_sw_params(pcm, sw)) < 0)
        fail("sw_params", err);

    write_all(pcm, first, frame_bytes);
    if ((mode == "rewind" || mode == "forward") && argc < 8) {
        std::fprintf(stderr, "roomfir_probe: %s needs a second file\n", mode.c_str());
        return 2;
    }
    if (mode == "forward") {
        const snd_pcm_sframes_t can = snd_pcm_forwardable(pcm);
        if (can < 1000)
            fail("forwardable", can < 0 ? static_cast<int>(can) : -EAGAIN);
        const snd_pcm_sframes_t forwarded = snd_pcm_forward(pcm, 1000);
        if (forwarded < 0)
            fail("forward", static_cast<int>(forwarded));
        std::printf("forwarded %ld\n", static_cast<long>(forwarded));
        write_all(pcm, read_raw(argv[7]), frame_bytes);
    }
    if (mode == "rewind") {
        snd_pcm_sframes_t can = snd_pcm_rewindable(pcm);
        if (can < 0)
            fail("rewindable", static_cast<int>(can));
        const snd_pcm_sframes_t rewound = snd_pcm_rewind(pcm, static_cast<snd_pcm_uframes_t>(can < 2000 ? can : 2000));
        if (rewound < 0)
            fail("rewind", static_cast<int>(rewound));
        std::printf("rewound %ld\n", static_cast<long>(rewound));
        write_all(pcm, read_raw(argv[7]), frame_bytes);
    }
    if (mode == "delay") {
        snd_pcm_sframes_t delay = 0;
        if ((err = snd_pcm_delay(pcm, &delay)) < 0)
            fail("delay", err);
        std::printf("delay %ld\n", static_cast<long>(delay));
    }
    if (mode == "close") {
        usleep(500000);
        return snd_pcm_close(pcm) < 0 ? 1 : 0;
    }
    if (mode == "drop" || mode == "delay") {
        if ((err = snd_pcm_drop(pcm)) < 0)
            fail("drop", err);
    } else if ((err = snd_pcm_drain(pcm)) < 0) {
        fail("drain", err);
    }
    snd_pcm_close(pcm);
    return 0;
}
