// SPDX-License-Identifier: GPL-3.0-or-later
// Opening an input that must be a regular file (a filter, a target curve, a
// calibration), whatever the path names.
//
// A FIFO or a device opened the usual way can block for ever: the open
// waits for a writer, and the first read waits for data. Here the path is
// opened without blocking (O_NONBLOCK), the open file is checked with fstat,
// and only a regular file is kept, set back to blocking reads. Symbolic
// links are followed. The check is made on the file that was opened, so the
// stream returned is the file that was checked.
//
// Nothing here prints or exits: failures are results, with errno set.
#ifndef ROOMTOOLS_REGULAR_FILE_H
#define ROOMTOOLS_REGULAR_FILE_H

#include <cstdio>

// The stream of the regular file at path, opened for reading ("rb"); the
// caller closes it. Null when it cannot be opened (errno as open() sets it:
// ENOENT, EACCES, ...), for a folder (EISDIR), and for anything else that is
// not a regular file: a FIFO, a device, a socket (errno
// REGULAR_FILE_NOT_REGULAR).
std::FILE* regular_file_open(const char* path);

// The errno of a path that names no folder and no regular file.
enum { REGULAR_FILE_NOT_REGULAR = 22 /* EINVAL */ };

#endif
