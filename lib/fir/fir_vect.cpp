// SPDX-License-Identifier: GPL-3.0-or-later
#include "fir/fir_vect.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/fail.h"
#include "fir/fir_common.h"
#include "fir/fir_vect_dot.h"
#include "fir/internal/fir_vect_paths.h"

// The direct-form record. The history is one line of input in time order,
// so a block is appended and filtered in place; only when the line is full
// is the history (headroom samples) moved back to its start, once per
// kLineBlock samples rather than once per pair of samples.
struct _fir {
    char ID[16];
    int ntap;
    adouble* kernel;   // ntap coefficients, then a 0 when ntap is odd
    void* kernel_mem;
    int nhist;         // length of the history line: headroom + kLineBlock
    adouble* hist0;    // the history line, oldest sample first
    void* hist0_mem;
    int headroom;      // ntap rounded up to even: how far back the sums reach
    int fill;          // index in hist0 of the next input sample; the
                       // headroom samples before it are the latest input
    double* work;      // scratch of the vector sums for one line block
    void* work_mem;
};

namespace {

// Samples filtered between two moves of the history. Large enough that the
// move costs little next to the sums, small enough to stay in cache.
constexpr int kLineBlock = 8192;

std::vector<fir_dot_path> make_paths()
{
    std::vector<fir_dot_path> paths = {{"scalar", fir_dot_scalar, true}};
#if defined(__x86_64__)
    __builtin_cpu_init();
    paths.push_back({"sse2", fir_dot_sse2, true});
    paths.push_back({"avx2", fir_dot_avx2, __builtin_cpu_supports("avx2") != 0});
    paths.push_back({"avx512", fir_dot_avx512, __builtin_cpu_supports("avx512f") != 0});
#endif
    return paths;
}

const std::vector<fir_dot_path>& paths()
{
    static const std::vector<fir_dot_path> all = make_paths();
    return all;
}

// The widest path this CPU runs.
const fir_dot_path* best_path()
{
    const fir_dot_path* best = &paths().front();
    for (const auto& p : paths())
        if (p.supported)
            best = &p;
    return best;
}

// Published with release and read with acquire: a thread that finds the
// pointer set by another (fir_process_thread's first channels) must also see
// the path table that thread built behind it.
std::atomic<const fir_dot_path*> current_path{nullptr};

const fir_dot_path* active_path()
{
    const fir_dot_path* p = current_path.load(std::memory_order_acquire);
    if (p == nullptr) {
        p = best_path();
        current_path.store(p, std::memory_order_release);
    }
    return p;
}

void slide_history(_fir* fir)
{
    std::memmove(fir->hist0, fir->hist0 + fir->fill - fir->headroom,
                 static_cast<std::size_t>(fir->headroom) * sizeof(double));
    fir->fill = fir->headroom;
}

}  // namespace

void fir_dot_scalar(const double* h, int ntap, const double* x, int count, double* out, double* /*work*/)
{
    for (int j = 0; j < count; ++j) {
        double even = 0.0;
        double odd = 0.0;
        for (int k = 0; k < ntap; k += 2) {
            even += h[k] * x[j - k];
            odd += h[k + 1] * x[j - k - 1];
        }
        out[j] = even + odd;
    }
}

std::vector<fir_dot_path> fir_dot_paths() { return paths(); }

const char* fir_vect_path() { return active_path()->name; }

bool fir_vect_use_path(const char* name)
{
    for (const auto& p : paths()) {
        if (std::strcmp(p.name, name) == 0 && p.supported) {
            current_path.store(&p, std::memory_order_release);
            return true;
        }
    }
    return false;
}

_fir* fir_create(int ntap, int /*ndata*/)
{
    ntap = std::max(ntap, 0);
    auto* fir = static_cast<_fir*>(std::calloc(1, sizeof(_fir)));
    if (fir == nullptr)
        fail_exit(FAIL_STATUS_SOUND, "%s", fir_msg::kHandlerAlloc);
    const int headroom = ntap + (ntap & 1);
    if (headroom > std::numeric_limits<int>::max() - kLineBlock)
        fail_exit(FAIL_STATUS_SOUND, "%s", fir_msg::kBufferAlloc);
    std::memcpy(fir->ID, "FIR", 4);
    fir->ntap = ntap;
    fir->headroom = headroom;
    fir->nhist = headroom + kLineBlock;
    fir->fill = headroom;
    fir->kernel = aligned_zeros(static_cast<std::size_t>(headroom), kFirAlignment, &fir->kernel_mem);
    fir->hist0 = aligned_zeros(static_cast<std::size_t>(fir->nhist), kFirAlignment, &fir->hist0_mem);
    fir->work = aligned_zeros(fir_dot_work_size(headroom, kLineBlock), kFirAlignment, &fir->work_mem);
    if (fir->kernel == nullptr || fir->hist0 == nullptr || fir->work == nullptr)
        fail_exit(FAIL_STATUS_SOUND, "%s", fir_msg::kBufferAlloc);
    return fir;
}

void fir_set_kernel(_fir* fir, const double* h, int count)
{
    count = std::clamp(count, 0, fir->ntap);
    if (count > 0)
        std::memcpy(fir->kernel, h, static_cast<std::size_t>(count) * sizeof(double));
}

void fir_clear_data(_fir* fir)
{
    std::memset(fir->hist0, 0, static_cast<std::size_t>(fir->nhist) * sizeof(double));
    fir->fill = fir->headroom;
}

int fir_block_limit(const _fir*) { return std::numeric_limits<int>::max(); }

void fir_process(_fir* fir, int count, const double* in, double* out)
{
    const fir_dot_fn dot = active_path()->dot;
    while (count > 0) {
        if (fir->fill == fir->nhist)
            slide_history(fir);
        const int n = std::min(count, fir->nhist - fir->fill);
        double* line = fir->hist0 + fir->fill;
        std::memcpy(line, in, static_cast<std::size_t>(n) * sizeof(double));
        dot(fir->kernel, fir->headroom, line, n, out, fir->work);
        fir->fill += n;
        in += n;
        out += n;
        count -= n;
    }
}

_fir* fir_copy(_fir* fir)
{
    _fir* copy = fir_create(fir->ntap, fir->nhist);
    std::memcpy(copy->kernel, fir->kernel, static_cast<std::size_t>(fir->headroom) * sizeof(double));
    std::memcpy(copy->hist0, fir->hist0, static_cast<std::size_t>(fir->nhist) * sizeof(double));
    copy->fill = fir->fill;
    return copy;
}

void fir_delete(_fir* fir)
{
    if (fir == nullptr)
        return;
    if (!fir_tag_ok(fir))
        fail_exit(FAIL_STATUS_SOUND, "%s", fir_msg::kIdMismatch);
    std::free(fir->kernel_mem);
    std::free(fir->hist0_mem);
    std::free(fir->work_mem);
    std::free(fir);
}
