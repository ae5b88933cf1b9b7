// SPDX-License-Identifier: GPL-3.0-or-later
// The playback tap: a WAVE file of everything the playback side consumed,
// written while the card plays, valid at every moment.
#include "simcard_card.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "audio/sound.h"
#include "base/file_io.h"

namespace simcard {

namespace {

// The header of a 32-bit float WAVE file whose data chunk holds data_bytes.
bool write_tap_header(const Tap& t)
{
    unsigned char h[WAVE_HEADER_BYTES] = {};
    wave_header(h, static_cast<int>(t.channels), static_cast<int>(t.rate), t.data_bytes, 3);
    // One write: a process killed at any moment leaves the old header or the new.
    const ssize_t n = pwrite(t.fd, h, sizeof h, 0);
    if (n >= 0 && n != static_cast<ssize_t>(sizeof h))
        errno = EIO;
    return n == static_cast<ssize_t>(sizeof h);
}

void stop_tap(Card& c, const char* why)
{
    SNDERR(msg_tap_failed, c.settings.tap.c_str(), why);
    c.tap.stopped = true;
}

}  // namespace

// Appends the pending samples to the file, then counts them in its header.
void flush_tap(Card& c)
{
    Tap& t = c.tap;
    if (t.fd < 0 || t.pending.empty())
        return;
    if (!t.stopped) {
        // A WAVE file states its sizes in 32 bits; the suite's reader takes them as signed.
        const unsigned long long frame_bytes = static_cast<unsigned long long>(t.channels) * tap_sample_bytes;
        const unsigned long long room =
            (static_cast<unsigned long long>(INT32_MAX) - WAVE_HEADER_BYTES) / frame_bytes * frame_bytes - t.data_bytes;
        const unsigned long long bytes = std::min<unsigned long long>(t.pending.size() * tap_sample_bytes, room);
        const off_t at = static_cast<off_t>(WAVE_HEADER_BYTES + t.data_bytes);
        if (!file_write_all_at(t.fd, t.pending.data(), static_cast<size_t>(bytes), at)) {
            stop_tap(c, std::strerror(errno));
        } else {
            t.data_bytes += bytes;
            if (!write_tap_header(t))
                stop_tap(c, std::strerror(errno));
            else if (bytes < t.pending.size() * tap_sample_bytes)
                stop_tap(c, msg_tap_full);
        }
    }
    t.pending.clear();
}

// Starts the tap afresh for a playback stream just set up.
int begin_tap(Card& c, unsigned int channels, unsigned int rate, int block)
{
    Tap& t = c.tap;
    t.channels = 0;
    if (t.fd < 0)
        t.fd = open(c.settings.tap.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    t.rate = rate;
    t.channels = channels;
    t.data_bytes = 0;
    t.stopped = false;
    if (t.fd < 0 || ftruncate(t.fd, 0) != 0 || !write_tap_header(t)) {
        const int err = errno > 0 ? -errno : -EIO;
        SNDERR(msg_no_tap, c.settings.tap.c_str());
        t.channels = 0;
        return err;
    }
    t.piece_samples = static_cast<size_t>((rate + tap_pieces_per_second - 1) / tap_pieces_per_second) * channels;
    t.pending.clear();
    // Room for a piece and the block that completes it: taking frames never allocates.
    t.pending.reserve(t.piece_samples + static_cast<size_t>(block) * channels);
    return 0;
}

// Writes what is pending and lets the file go; it stays as it is.
void end_tap(Card& c)
{
    flush_tap(c);
    if (c.tap.fd >= 0)
        close(c.tap.fd);
    c.tap.fd = -1;
    c.tap.channels = 0;
}

}  // namespace simcard
