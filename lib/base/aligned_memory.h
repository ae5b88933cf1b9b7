// SPDX-License-Identifier: GPL-3.0-or-later
// Sample arrays for vector loops, and the deleter of anything from malloc.
//
// An aligned array is carved from an allocation 64 bytes larger than the
// array, starting at its first boundary of the asked alignment; the owner
// keeps the allocation (the block) and releases it with std::free. Callers
// that hold only the array never free it.
#ifndef ROOMTOOLS_ALIGNED_MEMORY_H
#define ROOMTOOLS_ALIGNED_MEMORY_H

#include <cstddef>
#include <cstdlib>

// count doubles, zeroed, on an `alignment`-byte boundary (a power of two, at
// most 64) of an allocation of count * 8 + 64 bytes; *block receives the
// allocation. With huge_pages, transparent huge pages are asked for
// (aligned_ask_huge_pages) before the zeroing first touches the memory: a
// hint given later finds the pages already mapped 4 KiB at a time; and the
// pages are then mapped in one call rather than one fault at a time. Returns
// null, with *block null, when the allocation fails or the size cannot be
// represented.
double* aligned_zeros(std::size_t count, std::size_t alignment, void** block, bool huge_pages = false);

// Grows (or shrinks) an array made by aligned_zeros to count doubles, in
// place where the allocator can (realloc: a large block is moved by the
// kernel's page tables, not copied, so growing costs no second copy). The
// first `keep` values (keep <= the old and the new count) stay; the others
// are zeroed. Returns the array's new address and updates *block; null when
// the memory cannot be had, with the old array and *block left as they were.
double* aligned_resize(void** block, double* array, std::size_t keep, std::size_t count, std::size_t alignment);

// Minutes of audio fill hundreds of megabytes, and touching them 4 KiB page
// by page costs more than reading the file. Where the kernel offers
// transparent huge pages on request, this asks for them over the 2 MiB-aligned
// inside of the bytes at block; elsewhere it changes nothing.
void aligned_ask_huge_pages(void* block, std::size_t bytes);

// The owner of a malloc'ed block in a std::unique_ptr.
struct free_deleter {
    void operator()(void* p) const { std::free(p); }
};

#endif
