// SPDX-License-Identifier: GPL-3.0-or-later
#include "equalise/inverse_GSL.h"

#include <gsl/gsl_multiroots.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "reference_signals.h"

namespace {

struct Vector {
    explicit Vector(const Signal& values) : v(gsl_vector_alloc(values.size()))
    {
        for (std::size_t i = 0; i < values.size(); ++i)
            gsl_vector_set(v, i, values[i]);
    }
    explicit Vector(std::size_t n) : v(gsl_vector_calloc(n)) {}
    ~Vector() { gsl_vector_free(v); }
    Vector(const Vector&) = delete;
    Vector& operator=(const Vector&) = delete;
    Signal values() const
    {
        Signal out(v->size);
        for (std::size_t i = 0; i < v->size; ++i)
            out[i] = gsl_vector_get(v, i);
        return out;
    }
    gsl_vector* v;
};

// xfunc reads the length of the channel being solved from the module; a
// one-channel solve of a signal of that length sets it.
void set_length(int n)
{
    SOUND* s = sound_create(1, n, 48000);
    for (int i = 0; i < n; ++i)
        s->buffs[0][i] = i == n / 2 ? 1.0 : 0.0;
    sound_delete(inverse_signal_GSL(s));
    sound_delete(s);
}

Signal residuals(Signal s, const Signal& x)
{
    set_length(static_cast<int>(s.size()));
    Vector xv(x);
    Vector f(s.size());
    EXPECT_EQ(xfunc(xv.v, s.data(), f.v), 0);
    return f.values();
}

// The residuals by their definition: the full linear convolution s*x read
// from n/2 on, minus the unit impulse at 2*(n/2).
Signal naive_residuals(const Signal& s, const Signal& x)
{
    const std::size_t n = s.size();
    Signal full(2 * n, 0.0);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = 0; k < n; ++k)
            full[j + k] += s[j] * x[k];
    Signal f(n);
    for (std::size_t i = 0; i < n; ++i)
        f[i] = full[i + n / 2] - (i == n / 2 ? 1.0 : 0.0);
    return f;
}

TEST(Xfunc, CentredImpulsesSolveTheSystem)
{
    for (int n : {2, 4, 8, 16}) {
        Signal s(n, 0.0), x(n, 0.0);
        s[n / 2] = 1.0;
        x[n / 2] = 1.0;
        for (double r : residuals(s, x))
            EXPECT_EQ(r, 0.0) << "n = " << n;
    }
}

TEST(Xfunc, ZeroTapsLeaveMinusOneInTheMiddle)
{
    for (int n : {1, 5, 8, 13}) {
        const Signal f = residuals(random_signal(n, 3), Signal(n, 0.0));
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(f[i], i == n / 2 ? -1.0 : 0.0) << "n = " << n << ", i = " << i;
    }
}

TEST(Xfunc, ImpulseAtZeroLeavesTheMiddleEquationUnmet)
{
    for (int n : {4, 10}) {
        Signal s(n, 0.0);
        s[0] = 1.0;
        for (unsigned seed : {1u, 2u, 3u})
            EXPECT_EQ(residuals(s, random_signal(n, seed))[n / 2], -1.0) << "n = " << n;
    }
}

TEST(Xfunc, IsTheWindowOfTheLinearConvolution)
{
    for (int n : {1, 2, 7, 12}) {
        const Signal s = random_signal(n, 10 + n), x = random_signal(n, 20 + n);
        const Signal f = residuals(s, x), expected = naive_residuals(s, x);
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(f[i], expected[i], 1e-12) << "n = " << n << ", i = " << i;
    }
}

SOUND* make_sound(const std::vector<Signal>& channels, int rate = 44100)
{
    SOUND* s = sound_create(static_cast<int>(channels.size()), static_cast<int>(channels[0].size()), rate);
    for (std::size_t c = 0; c < channels.size(); ++c)
        for (std::size_t i = 0; i < channels[c].size(); ++i)
            s->buffs[c][i] = channels[c][i];
    return s;
}

Signal channel(const SOUND* s, int c) { return Signal(s->buffs[c], s->buffs[c] + s->nsample); }

// The same solver driven straight from the test: from all ones, `steps`
// iterations.
Signal gsl_steps(Signal s, int steps)
{
    set_length(static_cast<int>(s.size()));
    const std::size_t n = s.size();
    gsl_multiroot_function system = {&xfunc, n, s.data()};
    gsl_multiroot_fsolver* solver = gsl_multiroot_fsolver_alloc(gsl_multiroot_fsolver_hybrids, n);
    Vector start(Signal(n, 1.0));
    gsl_multiroot_fsolver_set(solver, &system, start.v);
    for (int k = 0; k < steps; ++k)
        gsl_multiroot_fsolver_iterate(solver);
    Signal x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = gsl_vector_get(solver->x, i);
    gsl_multiroot_fsolver_free(solver);
    return x;
}

// A response with a strong centre tap: its system is well conditioned, and
// the system being linear, the hybrid step from all ones lands on the root.
Signal centred_response(std::size_t n, unsigned seed, double centre)
{
    Signal s = random_signal(n, seed);
    for (auto& v : s)
        v *= 0.1;
    s[n / 2] = centre;
    return s;
}

TEST(InverseSignalGsl, OneIterationSolvesEachChannelFromAllOnes)
{
    const std::vector<Signal> in = {centred_response(12, 1, 1.0), centred_response(12, 2, -0.5),
                                    centred_response(12, 3, 2.0)};
    SOUND* s = make_sound(in, 32000);
    SOUND* x = inverse_signal_GSL(s);
    ASSERT_EQ(x->nchannel, 3);
    ASSERT_EQ(x->nsample, 12);
    EXPECT_EQ(x->samplerate, 32000);
    for (int c = 0; c < 3; ++c) {
        const Signal taps = channel(x, c);
        for (double r : naive_residuals(in[c], taps))
            EXPECT_NEAR(r, 0.0, 1e-6) << "channel " << c;  // the Jacobian is a finite difference
        // Each channel starts afresh: the same as solving it alone.
        SOUND* alone = make_sound({in[c]}, 32000);
        SOUND* y = inverse_signal_GSL(alone);
        EXPECT_EQ(channel(y, 0), taps) << "channel " << c;
        sound_delete(y);
        sound_delete(alone);
    }
    // The input is only read.
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(channel(s, c), in[c]);
    sound_delete(x);
    sound_delete(s);
}

// A faint response has its root far from the all-ones start, beyond the
// solver's first trust region: one step moves toward the root without
// reaching it, and the taps are exactly those of that single step.
TEST(InverseSignalGsl, FarRootGivesTheSingleStep)
{
    Signal faint = centred_response(10, 4, 1.0);
    for (auto& v : faint)
        v *= 1e-3;
    const Signal other = centred_response(10, 5, 0.8);
    SOUND* in = make_sound({faint, other});
    SOUND* x = inverse_signal_GSL(in);
    const Signal one = gsl_steps(faint, 1);
    EXPECT_EQ(channel(x, 0), one);
    EXPECT_NE(one, Signal(10, 1.0));
    EXPECT_NE(one, gsl_steps(faint, 2));
    double worst = 0.0;
    for (double r : naive_residuals(faint, one))
        worst = std::max(worst, std::fabs(r));
    EXPECT_GT(worst, 1e-3);  // not yet a root
    EXPECT_EQ(channel(x, 1), gsl_steps(other, 1));
    sound_delete(x);
    sound_delete(in);
}

// The system of an impulse at sample 0 has no root; the solver's complaint
// must not end the process, and the taps stay finite.
TEST(InverseSignalGsl, UnsolvableSystemReturns)
{
    Signal s(8, 0.0);
    s[0] = 1.0;
    SOUND* in = make_sound({s});
    SOUND* x = inverse_signal_GSL(in);
    const Signal taps = channel(x, 0);
    for (double t : taps)
        EXPECT_TRUE(std::isfinite(t));
    EXPECT_EQ(naive_residuals(s, taps)[4], -1.0);
    sound_delete(x);
    sound_delete(in);
}

TEST(InverseSignalGsl, EmptyInputsGiveEmptyRecords)
{
    SOUND* none = sound_create(2, 0, 8000);
    SOUND* x = inverse_signal_GSL(none);
    EXPECT_EQ(x->nchannel, 2);
    EXPECT_EQ(x->nsample, 0);
    EXPECT_EQ(x->samplerate, 8000);
    sound_delete(x);
    sound_delete(none);
}

TEST(InverseSignalGslDeathTest, NonFiniteSamplesAreRefused)
{
    Signal s(6, 0.1);
    s[2] = std::nan("");
    SOUND* in = make_sound({s});
    EXPECT_EXIT(inverse_signal_GSL(in), ::testing::ExitedWithCode(1), "not finite numbers");
    sound_delete(in);
}

}  // namespace
