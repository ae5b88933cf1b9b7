// SPDX-License-Identifier: GPL-3.0-or-later
// What the two FIR engines share inside their libraries: the messages, the
// alignment of their arrays and the record tag. Not for programs. Their
// fatal errors end the process with FAIL_STATUS_SOUND (base/fail.h).
#ifndef ROOMTOOLS_FIR_COMMON_H
#define ROOMTOOLS_FIR_COMMON_H

#include <cstddef>

#include "base/aligned_memory.h"

struct _fir;

namespace fir_msg {
constexpr const char* kHandlerAlloc = "FIR LIB: Could not allocate a handler.\n";
constexpr const char* kBufferAlloc = "FIR LIB: Could not allocate buffers.\n";
constexpr const char* kIdMismatch = "FIR LIB: Fatal error: ID miss-match for deleting FIR!!\n";
constexpr const char* kTooManyChannels = "FIR LIB: Too many sound channels to support!\n";
constexpr const char* kOutputTooSmall = "FIR LIB: The output record is smaller than the input record!\n";
constexpr const char* kBlockTooLong =
    "FIR LIB: Fatal error: the number of data must be smaller than or equal to the number of taps!!\n";
}  // namespace fir_msg

// Arrays of the vector loops start on a 64-byte boundary (aligned_zeros of
// base/aligned_memory.h).
constexpr std::size_t kFirAlignment = 64;

// The longest block fir_process takes in one call: the FFT engine's
// capacity, unlimited (INT_MAX) for the direct form. Lets a driver check a
// block on the calling thread before it hands the block to a worker.
int fir_block_limit(const _fir* fir);

// True when the record starts with the "FIR" tag.
bool fir_tag_ok(const void* record);

#endif
