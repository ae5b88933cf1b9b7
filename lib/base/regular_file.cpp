// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// Opens a path for reading and keeps it only when fstat reports a regular file, wrapping the
// descriptor in a stream as the last step. Failures after the open collect in error, so one place
// closes the descriptor.
static_assert(REGULAR_FILE_NOT_REGULAR == EINVAL);

std::FILE* regular_file_open(const char* path)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    int error = 0;
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (S_ISDIR(st.st_mode))
        error = EISDIR;
    else if (!S_ISREG(st.st_mode))
        error = REGULAR_FILE_NOT_REGULAR;
    else {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
            error = errno;
    }
    std::FILE* file = error == 0 ? fdopen(fd, "rb") : nullptr;
    if (file == nullptr) {
        if (error == 0)
            error = errno;
        // close may change errno, so the saved reason is put back after it.
        close(fd);
        errno = error;
    }
    return file;
}
