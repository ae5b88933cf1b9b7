// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/file_io.h"

#include <unistd.h>

#include <cerrno>

// Moves a whole block by repeating pwrite or pread. After a partial transfer the pointer,
// remaining count and offset advance together: if 4 of 10 bytes move, the next call asks for 6 at
// offset + 4. A count of 0 succeeds without a call.
bool file_write_all_at(int fd, const void* data, std::size_t count, off_t offset)
{
    const auto* p = static_cast<const unsigned char*>(data);
    while (count > 0) {
        const ssize_t done = pwrite(fd, p, count, offset);
        if (done < 0 && errno == EINTR)
            continue;
        if (done == 0)
            errno = ENOSPC;  // a write that makes no progress
        if (done <= 0)
            return false;
        p += done;
        count -= static_cast<std::size_t>(done);
        offset += done;
    }
    return true;
}

bool file_read_all_at(int fd, void* data, std::size_t count, off_t offset)
{
    auto* p = static_cast<unsigned char*>(data);
    while (count > 0) {
        const ssize_t done = pread(fd, p, count, offset);
        if (done < 0 && errno == EINTR)
            continue;
        // At the end of the file pread returns 0 and sets no errno, so errno explains only a
        // negative result.
        if (done <= 0)
            return false;
        p += done;
        count -= static_cast<std::size_t>(done);
        offset += done;
    }
    return true;
}
