// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/aligned_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <limits>

namespace {
constexpr std::size_t kSlack = 64;
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
constexpr std::uintptr_t kPage = 4096;

// Maps the whole pages inside the bytes at block in one call, where the
// kernel can: the zeroing that follows touches every one of them anyway,
// and a page fault for each 4 KiB page costs about twice as much.
void populate(void* block, std::size_t bytes)
{
#if defined(MADV_POPULATE_WRITE)
    const auto start = (reinterpret_cast<std::uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(kPage - 1);
    if (end > start)
        madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
    (void)block;
    (void)bytes;
#endif
}
}  // namespace

double* aligned_zeros(std::size_t count, std::size_t alignment, void** block, bool huge_pages)
{
    *block = nullptr;
    if (alignment == 0 || alignment > kSlack || (alignment & (alignment - 1)) != 0 ||
        count > (std::numeric_limits<std::size_t>::max() - kSlack) / sizeof(double))
        return nullptr;
    void* raw = std::malloc(count * sizeof(double) + kSlack);
    if (raw == nullptr)
        return nullptr;
    *block = raw;
    if (huge_pages) {
        aligned_ask_huge_pages(raw, count * sizeof(double) + kSlack);
        populate(raw, count * sizeof(double) + kSlack);
    }
    const auto address = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t mask = alignment - 1;
    auto* aligned = reinterpret_cast<double*>((address + mask) & ~mask);
    std::memset(aligned, 0, count * sizeof(double));
    return aligned;
}

void aligned_ask_huge_pages(void* block, std::size_t bytes)
{
    const auto start = (reinterpret_cast<std::uintptr_t>(block) + kHugePage - 1) & ~(kHugePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(kHugePage - 1);
    if (end > start)
        madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

double* aligned_resize(void** block, double* array, std::size_t keep, std::size_t count, std::size_t alignment)
{
    if (alignment == 0 || alignment > kSlack || (alignment & (alignment - 1)) != 0 ||
        count > (std::numeric_limits<std::size_t>::max() - kSlack) / sizeof(double) || keep > count)
        return nullptr;
    if (*block == nullptr) {
        void* fresh = nullptr;
        double* made = aligned_zeros(count, alignment, &fresh);
        if (made != nullptr)
            *block = fresh;
        return made;
    }
    const std::size_t offset = reinterpret_cast<unsigned char*>(array) - static_cast<unsigned char*>(*block);
    void* raw = std::realloc(*block, count * sizeof(double) + kSlack);
    if (raw == nullptr)
        return nullptr;
    *block = raw;
    const auto address = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t mask = alignment - 1;
    auto* aligned = reinterpret_cast<double*>((address + mask) & ~mask);
    // The block may have moved to an address of another alignment: the
    // values move with the array's start, within the block.
    unsigned char* old_start = static_cast<unsigned char*>(raw) + offset;
    if (reinterpret_cast<unsigned char*>(aligned) != old_start)
        std::memmove(aligned, old_start, keep * sizeof(double));
    std::memset(aligned + keep, 0, (count - keep) * sizeof(double));
    return aligned;
}
