// SPDX-License-Identifier: GPL-3.0-or-later
#include "equalise/inverse_GSL.h"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_multiroots.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/fail.h"

namespace {

// Every text this module prints.
namespace msg {
// Finds inverse taps channel by channel, handing the convolution equations in xfunc to GSL's
// hybrids solver and keeping its estimate after one iteration. Samples are checked before anything
// is solved; then GSL's error handler is switched off and one sample buffer is allocated for all
// channels. gNparam and the buffer must be filled before the solver is set, since setting it
// already calls xfunc. Guard objects free the buffer and restore the handler on return.
constexpr const char* kAlloc = "can not allocate a buffer\n";
constexpr const char* kNotFinite = "inverse_signal_GSL: the signal holds samples that are not finite numbers\n";
}  // namespace msg

constexpr double kStartTap = 1.0;
constexpr double kTargetHeight = 1.0;

// The channel being solved, read by xfunc while the solver runs.
int gNparam = 0;
// xfunc reaches these samples through its params argument; only gNparam is read by name.
double* gParam = nullptr;


// gParam lives from the start of a call to its end.
struct ParamBuffer {
    explicit ParamBuffer(int n)
    {
        gParam = static_cast<double*>(std::malloc(static_cast<std::size_t>(n) * sizeof(double)));
        if (gParam == nullptr)
            fail_exit(FAIL_STATUS_PROGRAM, "%s", msg::kAlloc);
    }
    ~ParamBuffer()
    {
        // Cleared after freeing, so no stale pointer remains between calls.
        std::free(gParam);
        gParam = nullptr;
    }
    // A copy would free gParam a second time.
    ParamBuffer(const ParamBuffer&) = delete;
    ParamBuffer& operator=(const ParamBuffer&) = delete;
};

// GSL's default handler aborts the process; the solver's statuses are
// deliberately ignored here, so its reports must not end the caller.
struct QuietGslErrors {
    // The handler is process-wide, so the old one is kept for the destructor. While it is off, a
    // failed GSL allocation returns null, which the callers' checks rely on.
    QuietGslErrors() : previous(gsl_set_error_handler_off()) {}
    ~QuietGslErrors() { gsl_set_error_handler(previous); }
    QuietGslErrors(const QuietGslErrors&) = delete;
    QuietGslErrors& operator=(const QuietGslErrors&) = delete;
    gsl_error_handler_t* previous;
};

struct VectorFree {
    void operator()(gsl_vector* v) const { gsl_vector_free(v); }
};
struct SolverFree {
    void operator()(gsl_multiroot_fsolver* s) const { gsl_multiroot_fsolver_free(s); }
};

void check_finite(const SOUND* signal)
{
    for (int c = 0; c < signal->nchannel; ++c)
        for (int i = 0; i < signal->nsample; ++i)
            if (!std::isfinite(signal->buffs[c][i]))
                fail_exit(FAIL_STATUS_PROGRAM, "%s", msg::kNotFinite);
}

}  // namespace

int xfunc(const gsl_vector* x, void* params, gsl_vector* f)
{
    const int n = gNparam;
    const auto* s = static_cast<const double*>(params);
    const int middle = n / 2;
    for (int i = 0; i < n; ++i) {
        // Taps at i + middle - j must lie in 0 .. n-1.
        const int j_first = i + middle - (n - 1) > 0 ? i + middle - (n - 1) : 0;
        const int j_last = i + middle < n - 1 ? i + middle : n - 1;
        double sum = 0.0;
        for (int j = j_first; j <= j_last; ++j)
            sum += s[j] * gsl_vector_get(x, static_cast<std::size_t>(i + middle - j));
        // Only the middle row has a nonzero target, so at the root the convolution is 1 there and
        // 0 in the other rows.
        if (i == middle)
            sum -= kTargetHeight;
        gsl_vector_set(f, static_cast<std::size_t>(i), sum);
    }
    return GSL_SUCCESS;
}

SOUND* inverse_signal_GSL(SOUND* signal)
{
    check_finite(signal);
    const int n = signal->nsample;
    SOUND* taps = sound_create(signal->nchannel, n, signal->samplerate);
    if (n == 0 || signal->nchannel == 0)
        return taps;  // nothing to solve, and GSL refuses empty systems

    // Declared first, hence destroyed last: the handler stays off until the vector and the buffer
    // are released.
    const QuietGslErrors quiet;
    const ParamBuffer param(n);
    std::unique_ptr<gsl_vector, VectorFree> start(gsl_vector_alloc(static_cast<std::size_t>(n)));
    if (!start)
        fail_exit(FAIL_STATUS_PROGRAM, "%s", msg::kAlloc);

    for (int c = 0; c < signal->nchannel; ++c) {
        // Every channel starts from the same taps, so its result does not depend on the channel
        // solved before it.
        gsl_vector_set_all(start.get(), kStartTap);
        gNparam = n;
        for (int i = 0; i < n; ++i)
            gParam[i] = signal->buffs[c][i];
        // The solver keeps a pointer to this structure, so it is declared before the solver and
        // outlives it.
        gsl_multiroot_function system = {&xfunc, static_cast<std::size_t>(n), gParam};
        std::unique_ptr<gsl_multiroot_fsolver, SolverFree> solver(
            gsl_multiroot_fsolver_alloc(gsl_multiroot_fsolver_hybrids, static_cast<std::size_t>(n)));
        if (!solver)
            fail_exit(FAIL_STATUS_PROGRAM, "%s", msg::kAlloc);
        // Evaluates the residuals at the start and estimates the Jacobian by finite differences,
        // through repeated calls of xfunc.
        gsl_multiroot_fsolver_set(solver.get(), &system, start.get());
        gsl_multiroot_fsolver_iterate(solver.get());  // one step, outcome not examined
        // The vector belongs to the solver, which is freed at the end of this round, so the taps
        // are copied out here.
        const gsl_vector* estimate = gsl_multiroot_fsolver_root(solver.get());
        for (int i = 0; i < n; ++i)
            taps->buffs[c][i] = gsl_vector_get(estimate, static_cast<std::size_t>(i));
    }
    return taps;
}
