// What the two FIR engines share inside their libraries: the messages, the
// fatal exit and the aligned allocations. Not for programs.
#ifndef ROOMTOOLS_FIR_COMMON_H
#define ROOMTOOLS_FIR_COMMON_H

#include <cstddef>

namespace fir_msg {
constexpr const char* kHandlerAlloc = "FIR LIB: Could not allocate a handler.\n";
constexpr const char* kBufferAlloc = "FIR LIB: Could not allocate buffers.\n";
constexpr const char* kIdMismatch = "FIR LIB: Fatal error: ID miss-match for deleting FIR!!\n";
constexpr const char* kTooManyChannels = "FIR LIB: Too many sound channels to support!\n";
constexpr const char* kOutputTooSmall = "FIR LIB: The output record is smaller than the input record!\n";
constexpr const char* kBlockTooLong =
    "FIR LIB: Fatal error: the number of data must be smaller than or equal to the number of taps!!\n";
}  // namespace fir_msg

// Prints the message and ends the process with status 255.
[[noreturn]] void fir_fatal(const char* message);

// count doubles, zeroed, starting at the first 64-byte boundary of an
// allocation 64 bytes larger; *block receives the allocation for std::free.
// Returns null (and *block null) when the allocation fails or count is
// beyond what a size can represent.
double* fir_aligned_zeros(std::size_t count, void** block);

// True when the record starts with the "FIR" tag.
bool fir_tag_ok(const void* record);

#endif
