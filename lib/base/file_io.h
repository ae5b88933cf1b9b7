// SPDX-License-Identifier: GPL-3.0-or-later
// Whole reads and writes at a file offset, and the owner of a stream. pread and pwrite may move fewer
// bytes than asked (a signal, a pipe, a full disk shows up as a short write
// first): these loop until all bytes have moved, and retry interrupted calls.
// They never change the descriptor's own offset, so threads may use one
// descriptor on disjoint ranges at once.
#ifndef ROOMTOOLS_FILE_IO_H
#define ROOMTOOLS_FILE_IO_H

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <memory>

// The owner of an open stream: fclose when it goes.
struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// True when all count bytes were written at offset; otherwise errno tells
// why (ENOSPC for a write that made no progress).
bool file_write_all_at(int fd, const void* data, std::size_t count, off_t offset);

// True when all count bytes were read from offset (false at the end of the
// file as on an error).
bool file_read_all_at(int fd, void* data, std::size_t count, off_t offset);

#endif
