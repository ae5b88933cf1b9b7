// SPDX-License-Identifier: GPL-3.0-or-later
#include "equalise/parametric_fit.h"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_multifit_nlinear.h>
#include <gsl/gsl_vector.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// Filters are added one stage at a time and refitted together by GSL's non-linear least squares. A
// stage looks for the largest remaining errors, tries start filters there, keeps the joint fit
// with the lowest correction cost and then tries to relocate the weakest filter. Its result is
// rounded to the device's steps, optionally after a polish on the judged reading, and the cheapest
// rounded set of all stages is returned. Later stages build on the unrounded filters. Model maps
// filters to unbounded parameters, and Scratch carries gains between the solver's callbacks.
constexpr double kPi = 3.14159265358979323846;
constexpr double kLn1000 = 6.907755278982137;
// How much more a dB above the boost limit costs than a dB off the curve.
constexpr double kBoostPenalty = 10.0;
constexpr int kIterations = 100;
constexpr int kPolishIterations = 40;
constexpr int kRestarts = 4;
// Where the boost is checked: from 1 Hz to just below half the rate, every
// 1/96 octave, and at every filter's own frequency.
constexpr double kCheckLowest = 1.0, kCheckTop = 0.499;
const double kCheckStep = std::exp2(1.0 / 96.0);
// Places a new filter is tried at.
constexpr int kCandidates = 5;
// Parameters stay this far inside tanh's range when started from a value.
constexpr double kInside = 0.995;
// This is a step in the unbounded parameters, not in Hz, dB or Q.
constexpr double kStep = 1e-6;
// A new filter starts this far inside its gain range, where the fit can still move it.
constexpr double kStartShare = 0.8;  // of the finite differences
// Shelves keep the Q of the steepest shelf without overshoot, 1/sqrt(2) on
// the device's step: PipeWire's builtin shelves (Debian 12's) take no Q and
// are that shelf, so every consumer plays the same.
constexpr double kShelfQMin = 0.71, kShelfQMax = 0.71;
constexpr double kShelfQStart = 0.71;

// Any real number lands between 0 and 1, so the solver can move freely while the filters stay
// within their limits.
double squash(double u) { return 0.5 * (1.0 + std::tanh(u)); }
// A value on its limit starts at about 2.99 in size, where tanh still has a slope of about 0.01;
// at exactly 1 atanh would be infinite. Such a value therefore comes back a quarter of a percent
// of its range inside the limit.
double unsquash(double s) { return std::atanh(std::clamp(2.0 * s - 1.0, -kInside, kInside)); }

// The cosines depend on nothing but frequency and rate, so they are worked out once and reused in
// every evaluation of the fit.
struct Grid {
    std::vector<double> cos_w, cos_2w, root_weight;
    std::vector<double> judged_cos_w, judged_cos_2w;  // the judged reading's sub-bands
};

// One fit's view of the problem: the grid, the limits and the filters held
// fixed in kind; parameters are (u, v, w) per filter for log frequency, gain
// and log Q.
struct Model {
    const parametric_problem* problem;
    const parametric_limits* limits;
    Grid grid;
    std::vector<biquad_kind> kinds;
    double lf0, lf1;
    // Changes the number of residual rows and their weighting, so it must not change while a fit
    // is running.
    bool polish = false;  // fit the judged objective

    double q_low(biquad_kind k) const { return k == biquad_kind::peaking ? limits->q_min : kShelfQMin; }
    // The ringing limit depends on frequency and gain, so the upper end of Q moves with them.
    // Where it drops below the lower end, the range shrinks to q_low instead of turning over.
    double q_high(biquad_kind k, double f, double g) const
    {
        const double top = k == biquad_kind::peaking ? limits->q_max : kShelfQMax;
        return std::max(q_low(k), std::min(top, parametric_ring_q(k, f, g)));
    }
    // Frequency and gain are decoded before Q because the range of Q is derived from them.
    parametric_filter filter(std::size_t i, const double* p) const
    {
        parametric_filter f;
        f.kind = kinds[i];
        f.frequency_hz = std::exp(lf0 + (lf1 - lf0) * squash(p[0]));
        f.gain_db = limits->gain_min_db + (limits->gain_max_db - limits->gain_min_db) * squash(p[1]);
        const double lq0 = std::log(q_low(f.kind));
        const double lq1 = std::log(q_high(f.kind, f.frequency_hz, f.gain_db));
        f.q = std::exp(lq0 + (lq1 - lq0) * squash(p[2]));
        return f;
    }
    // The inverse of filter(), apart from values pulled inside by unsquash. The Q range is taken
    // from the filter's own frequency and gain, as filter() will do.
    void parameters(const parametric_filter& f, double* p) const
    {
        p[0] = unsquash((std::log(f.frequency_hz) - lf0) / (lf1 - lf0));
        p[1] = unsquash((f.gain_db - limits->gain_min_db) / (limits->gain_max_db - limits->gain_min_db));
        const double lq0 = std::log(q_low(f.kind));
        const double lq1 = std::log(q_high(f.kind, f.frequency_hz, f.gain_db));
        // A shelf's Q range is the single value 0.71, so lq1 equals lq0 and the division would be
        // by zero. Its third parameter has no effect on the filter.
        p[2] = lq1 > lq0 ? unsquash((std::log(f.q) - lq0) / (lq1 - lq0)) : 0.0;
    }
    void gain(const parametric_filter& f, std::vector<double>& out) const
    {
        const biquad_coefficients s = biquad_design(f, limits->rate);
        for (std::size_t k = 0; k < out.size(); ++k)
            out[k] = biquad_gain_db_at(s, grid.cos_w[k], grid.cos_2w[k]);
    }
    void judged_gain(const parametric_filter& f, std::vector<double>& out) const
    {
        const biquad_coefficients s = biquad_design(f, limits->rate);
        for (std::size_t k = 0; k < out.size(); ++k)
            out[k] = biquad_gain_db_at(s, grid.judged_cos_w[k], grid.judged_cos_2w[k]);
    }
};

Grid make_grid(const parametric_problem& problem, double rate)
{
    Grid g;
    for (std::size_t k = 0; k < problem.frequency_hz.size(); ++k) {
        const double w = 2.0 * kPi * problem.frequency_hz[k] / rate;
        g.cos_w.push_back(std::cos(w));
        g.cos_2w.push_back(std::cos(2.0 * w));
        // The solver squares each residual, so the root makes the weight count once in the sum.
        g.root_weight.push_back(std::sqrt(std::max(0.0, problem.weight[k])));
    }
    for (const double f : problem.judged.frequency_hz) {
        const double w = 2.0 * kPi * f / rate;
        g.judged_cos_w.push_back(std::cos(w));
        g.judged_cos_2w.push_back(std::cos(2.0 * w));
    }
    return g;
}

// Scratch of one fit, allocated with it.
struct Scratch {
    const Model* model;
    std::vector<std::vector<double>> each;  // each filter's gain on the grid
    std::vector<double> total, moved;
    // The same on the judged reading's sub-bands, and its deviations.
    std::vector<std::vector<double>> judged_each;
    std::vector<double> judged_total, judged_moved, deviation, share, derivative;
};

// Both callbacks begin with this. It leaves each filter's gain in each and the sums in total, and
// with polish also the deviations and shares that the Jacobian needs.
void total_gain(Scratch& s, const gsl_vector* x)
{
    const Model& m = *s.model;
    std::fill(s.total.begin(), s.total.end(), 0.0);
    std::fill(s.judged_total.begin(), s.judged_total.end(), 0.0);
    for (std::size_t i = 0; i < m.kinds.size(); ++i) {
        const parametric_filter f = m.filter(i, gsl_vector_const_ptr(x, 3 * i));
        m.gain(f, s.each[i]);
        for (std::size_t k = 0; k < s.total.size(); ++k)
            s.total[k] += s.each[i][k];
        if (!m.polish)
            continue;
        m.judged_gain(f, s.judged_each[i]);
        for (std::size_t k = 0; k < s.judged_total.size(); ++k)
            s.judged_total[k] += s.judged_each[i][k];
    }
    if (m.polish)
        parametric_judged_deviation(m.problem->judged, s.judged_total, s.deviation, s.share);
}

// Rows: with polish, the judged deviations first; then the error against
// the wanted curve (at kParametricCorrectionShare with polish), then the
// boost penalty.
std::size_t judged_rows(const Model& m) { return m.polish ? m.problem->judged.target_db.size() : 0; }
// The factor applies to the wanted-curve rows; the boost penalty keeps its full size in both
// modes.
double correction_share(const Model& m) { return m.polish ? kParametricCorrectionShare : 1.0; }

int residuals(const gsl_vector* x, void* data, gsl_vector* f)
{
    Scratch& s = *static_cast<Scratch*>(data);
    const Model& m = *s.model;
    total_gain(s, x);
    const std::size_t n = s.total.size(), j0 = judged_rows(m);
    const double share = correction_share(m);
    for (std::size_t k = 0; k < j0; ++k)
        gsl_vector_set(f, k, s.deviation[k]);
    for (std::size_t k = 0; k < n; ++k) {
        gsl_vector_set(f, j0 + k, share * m.grid.root_weight[k] * (s.total[k] - m.problem->wanted_db[k]));
        // One-sided: gain below the limit costs nothing, while 0.5 dB above it gives a residual of
        // 5, or 25 in the sum. The limit is thus soft here, and legalise enforces it afterwards.
        gsl_vector_set(f, j0 + n + k, kBoostPenalty * std::max(0.0, s.total[k] - m.limits->boost_db));
    }
    return GSL_SUCCESS;
}

// Each column changes one filter only, so only that filter is evaluated again.
int jacobian(const gsl_vector* x, void* data, gsl_matrix* j)
{
    Scratch& s = *static_cast<Scratch*>(data);
    const Model& m = *s.model;
    // Evaluated again because the scratch may hold the gains of a trial point that the solver
    // rejected; the differences below need those at x itself.
    total_gain(s, x);
    const std::size_t n = s.total.size(), j0 = judged_rows(m);
    const double share = correction_share(m);
    for (std::size_t i = 0; i < m.kinds.size(); ++i) {
        double p[3] = {gsl_vector_get(x, 3 * i), gsl_vector_get(x, 3 * i + 1), gsl_vector_get(x, 3 * i + 2)};
        for (int c = 0; c < 3; ++c) {
            const double keep = p[c];
            // A forward difference in one parameter; the old value is put back before the next
            // column, so no two steps add up.
            p[c] = keep + kStep;
            const parametric_filter moved = m.filter(i, p);
            p[c] = keep;
            m.gain(moved, s.moved);
            const std::size_t col = 3 * i + static_cast<std::size_t>(c);
            if (m.polish) {
                m.judged_gain(moved, s.judged_moved);
                // The moved gains are overwritten by their slopes, which
                // parametric_judged_derivative combines with the shares into one slope per judged
                // deviation.
                for (std::size_t k = 0; k < s.judged_moved.size(); ++k)
                    s.judged_moved[k] = (s.judged_moved[k] - s.judged_each[i][k]) / kStep;
                parametric_judged_derivative(m.problem->judged, s.share, s.judged_moved, s.derivative);
                for (std::size_t k = 0; k < j0; ++k)
                    gsl_matrix_set(j, k, col, s.derivative[k]);
            }
            for (std::size_t k = 0; k < n; ++k) {
                // The other filters' gains do not change and would cancel out, so this is also the
                // slope of the total.
                const double d = (s.moved[k] - s.each[i][k]) / kStep;
                gsl_matrix_set(j, j0 + k, col, share * m.grid.root_weight[k] * d);
                // The slope is zero wherever the penalty in residuals is zero, which keeps the two
                // callbacks consistent.
                gsl_matrix_set(j, j0 + n + k, col, s.total[k] > m.limits->boost_db ? kBoostPenalty * d : 0.0);
            }
        }
    }
    return GSL_SUCCESS;
}

// The two deleters let fit_jointly return early without leaking its GSL objects.
struct WorkspaceFree {
    void operator()(gsl_multifit_nlinear_workspace* w) const { gsl_multifit_nlinear_free(w); }
};
struct VectorFree {
    void operator()(gsl_vector* v) const { gsl_vector_free(v); }
};

// The joint fit of filters (their kinds fixed), in place.
void fit_jointly(Model& m, std::vector<parametric_filter>& filters)
{
    if (filters.empty())
        return;
    // The model is reused for lists of different length and kind, and filter(i) looks the kind up
    // by position, so this must match the list being fitted.
    m.kinds.clear();
    for (const parametric_filter& f : filters)
        m.kinds.push_back(f.kind);
    const std::size_t n = m.problem->frequency_hz.size();
    const std::size_t p = 3 * filters.size();
    // This counts sub-bands, where gains are evaluated, while judged_rows counts target points;
    // there are several sub-bands to a point.
    const std::size_t nj = m.polish ? m.problem->judged.frequency_hz.size() : 0;
    // A grid from 20 Hz to 20 kHz has 479 points, which makes 958 rows before the judged ones are
    // added.
    const std::size_t rows = judged_rows(m) + 2 * n;
    Scratch s{&m,
              std::vector<std::vector<double>>(filters.size(), std::vector<double>(n)),
              std::vector<double>(n),
              std::vector<double>(n),
              std::vector<std::vector<double>>(filters.size(), std::vector<double>(nj)),
              std::vector<double>(nj),
              std::vector<double>(nj),
              {},
              {},
              {}};
    const std::unique_ptr<gsl_vector, VectorFree> x(gsl_vector_alloc(p));
    for (std::size_t i = 0; i < filters.size(); ++i)
        m.parameters(filters[i], gsl_vector_ptr(x.get(), 3 * i));
    gsl_multifit_nlinear_fdf fdf{};
    fdf.f = residuals;
    fdf.df = jacobian;
    fdf.fvv = nullptr;
    fdf.n = rows;
    fdf.p = p;
    fdf.params = &s;
    gsl_multifit_nlinear_parameters params = gsl_multifit_nlinear_default_parameters();
    const std::unique_ptr<gsl_multifit_nlinear_workspace, WorkspaceFree> w(
        gsl_multifit_nlinear_alloc(gsl_multifit_nlinear_trust, &params, rows, p));
    // The allocation yields null when memory runs out or there are fewer rows than parameters; the
    // filters then keep the values they came with.
    if (!w)
        return;
    if (gsl_multifit_nlinear_init(x.get(), &fdf, w.get()) != GSL_SUCCESS)
        return;
    int info = 0;
    // The status is not looked at: a run stopped by the iteration limit still leaves a usable
    // position. The callers compare costs before they adopt a result, so a poor one is dropped.
    gsl_multifit_nlinear_driver(m.polish ? kPolishIterations : kIterations, 1e-8, 1e-8, 1e-10, nullptr, nullptr,
                                &info, w.get());
    const gsl_vector* found = gsl_multifit_nlinear_position(w.get());
    for (std::size_t i = 0; i < filters.size(); ++i) {
        const double* q = gsl_vector_const_ptr(found, 3 * i);
        // A filter whose parameters are not finite keeps its start values; the others are still
        // updated.
        if (std::isfinite(q[0]) && std::isfinite(q[1]) && std::isfinite(q[2]))
            filters[i] = m.filter(i, q);
    }
}

// The sign is wanted minus reached, the reverse of residuals, so a positive error asks for boost
// and can serve directly as a start gain.
std::vector<double> error_of(const Model& m, const std::vector<parametric_filter>& filters)
{
    const std::size_t n = m.problem->frequency_hz.size();
    std::vector<double> error(m.problem->wanted_db), one(n);
    for (const parametric_filter& f : filters) {
        m.gain(f, one);
        for (std::size_t k = 0; k < n; ++k)
            error[k] -= one[k];
    }
    return error;
}

// Where new filters may start: the largest weighted errors at frequencies
// the filters may take, at most kCandidates of them at least a third of an
// octave apart, largest first; none that is below the drop threshold.
std::vector<int> largest_errors(const Model& m, const std::vector<double>& error)
{
    std::vector<int> found;
    std::vector<bool> taken(error.size(), false);
    const std::vector<double>& fr = m.problem->frequency_hz;
    for (int round = 0; round < kCandidates; ++round) {
        int at = -1;
        // Starting at the threshold means that an error must exceed it to be taken at all, and a
        // round without one ends the search.
        double most = kParametricDropDb;
        for (std::size_t k = 0; k < error.size(); ++k) {
            const double f = fr[k];
            if (taken[k] || f < m.limits->frequency_min || f > m.limits->frequency_max)
                continue;
            // Without boost, only what is too loud can be corrected.
            if (m.limits->gain_max_db <= 0.0 && error[k] > 0.0)
                continue;
            // Weights above 1 do not enlarge an error, and a point of weight 0 is never chosen.
            const double weighted = std::fabs(error[k]) * std::min(1.0, m.problem->weight[k]);
            if (weighted > most) {
                most = weighted;
                at = static_cast<int>(k);
            }
        }
        if (at < 0)
            break;
        found.push_back(at);
        // The chosen point blocks itself as well as its neighbours. A choice at 1000 Hz rules out
        // about 794 to 1260 Hz for the following rounds.
        for (std::size_t k = 0; k < error.size(); ++k)
            if (std::fabs(std::log2(fr[k] / fr[static_cast<std::size_t>(at)])) < 1.0 / 3.0)
                taken[k] = true;
    }
    return found;
}

int largest_error(const Model& m, const std::vector<double>& error)
{
    const std::vector<int> found = largest_errors(m, error);
    return found.empty() ? -1 : found.front();
}

// The first element returned is the peaking filter, on which the restart in parametric_fit relies;
// a shelf may follow it.
std::vector<parametric_filter> starts(const Model& m, const std::vector<double>& error, int at,
                                      const std::vector<parametric_filter>& present)
{
    const parametric_limits& l = *m.limits;
    const std::vector<double>& fr = m.problem->frequency_hz;
    const auto k = static_cast<std::size_t>(at);
    // With a gain range of -12 to 6 dB, an error of 9 dB starts at 4.8 dB and one of -15 dB at
    // -9.6 dB. The 0.05 leaves an upper bound of 0.04 dB when no boost is allowed.
    const double g = std::clamp(error[k], l.gain_min_db * kStartShare, std::max(l.gain_max_db, 0.05) * kStartShare);
    // The width where the error falls to half its value.
    std::size_t lo = k, hi = k;
    // Multiplying by error[k] makes the test work for both signs: the walk goes on while a
    // neighbour has the same sign and more than a quarter of the error. From 8 dB it stops before
    // the first point at 2 dB or less.
    while (lo > 0 && error[lo - 1] * error[k] > 0.25 * error[k] * error[k])
        --lo;
    while (hi + 1 < error.size() && error[hi + 1] * error[k] > 0.25 * error[k] * error[k])
        ++hi;
    // A stretch from 900 to 1100 Hz around 1000 Hz starts with a Q of 5. The 5 percent minimum
    // avoids a zero width for a single point and caps the starting Q at 20.
    const double width = std::max(fr[hi] - fr[lo], fr[k] * 0.05);
    parametric_filter peak{biquad_kind::peaking, std::clamp(fr[k], l.frequency_min, l.frequency_max), g,
                           fr[k] / width};
    peak.q = std::clamp(peak.q, l.q_min, m.q_high(peak.kind, peak.frequency_hz, peak.gain_db));
    std::vector<parametric_filter> out = {peak};
    // The geometric mean is the middle on a log scale: about 632 Hz for a band of 20 Hz to 20 kHz.
    const double middle = std::sqrt(l.frequency_min * l.frequency_max);
    const biquad_kind side = fr[k] < middle ? biquad_kind::low_shelf : biquad_kind::high_shelf;
    // One shelf of each kind at most: two of them only fight each other.
    const bool has = std::any_of(present.begin(), present.end(), [&](const parametric_filter& f) { return f.kind == side; });
    if (l.shelves && !has) {
        parametric_filter shelf{side, peak.frequency_hz, g, kShelfQStart};
        // A shelf starts at the edge of the error's stretch that faces the band's middle.
        shelf.frequency_hz = std::clamp(shelf.kind == biquad_kind::low_shelf ? fr[hi] : fr[lo], l.frequency_min,
                                        l.frequency_max);
        shelf.q = std::min(shelf.q, m.q_high(shelf.kind, shelf.frequency_hz, shelf.gain_db));
        out.push_back(shelf);
    }
    return out;
}

double round_to(double v, double step) { return std::round(v / step) * step; }

// The filters on the device's steps, within the limits, the boost held.
void legalise(const Model& m, std::vector<parametric_filter>& filters)
{
    const parametric_limits& l = *m.limits;
    for (parametric_filter& f : filters) {
        // Clamping comes after rounding, so a limit that is not on a step still holds.
        f.frequency_hz = std::clamp(round_to(f.frequency_hz, kParametricFrequencyStep), l.frequency_min,
                                    l.frequency_max);
        f.gain_db = std::clamp(round_to(f.gain_db, kParametricGainStep), l.gain_min_db, l.gain_max_db);
        // The upper end is rounded down and the lower end up, so a Q on a step cannot leave the
        // range. The 1e-9 keeps a limit already on a step from slipping to the next one through
        // rounding error. If no step fits, bottom wins.
        const double top = std::floor(m.q_high(f.kind, f.frequency_hz, f.gain_db) / kParametricQStep + 1e-9) *
                           kParametricQStep;
        const double bottom = std::ceil(m.q_low(f.kind) / kParametricQStep - 1e-9) * kParametricQStep;
        f.q = std::clamp(round_to(f.q, kParametricQStep), bottom, std::max(bottom, top));
    }
    // The boost: the most boosting filter at the highest point loses 0.1 dB
    // until the cascade is within the limit.
    const std::vector<double>& fr = m.problem->frequency_hz;
    for (int guard = 0; guard < 100000; ++guard) {
        double highest = -1e300, at = 0.0;
        auto consider = [&](double f) {
            const double g = biquad_cascade_gain_db(filters, f, l.rate);
            if (g > highest) {
                highest = g;
                at = f;
            }
        };
        // Everywhere, not only on the grid: a shelf boosts down to 0 Hz.
        for (double f = kCheckLowest; f < kCheckTop * l.rate; f *= kCheckStep)
            consider(f);
        for (const parametric_filter& f : filters)
            consider(f.frequency_hz);
        if (highest <= l.boost_db + 1e-9)
            break;
        // The filter to reduce is the one adding most at the highest point, among those with
        // positive gain. If none qualifies, lowering gains cannot help and the loop ends.
        parametric_filter* most = nullptr;
        double most_db = 0.0;
        for (parametric_filter& f : filters) {
            const double g = biquad_gain_db(biquad_design(f, l.rate), at, l.rate);
            if (f.gain_db > 0.0 && g > most_db) {
                most_db = g;
                most = &f;
            }
        }
        if (most == nullptr)
            break;
        // Q needs no new check, because a lower gain only raises the ringing limit. The gain stops
        // at 0 dB, so a boost never turns into a cut.
        most->gain_db = std::max(0.0, round_to(most->gain_db - kParametricGainStep, kParametricGainStep));
    }
    std::vector<double> one(fr.size());
    // Done after the boost loop, so that filters it brought down to nothing are removed as well.
    std::erase_if(filters, [&](const parametric_filter& f) {
        m.gain(f, one);
        return std::all_of(one.begin(), one.end(), [](double v) { return std::fabs(v) < kParametricDropDb; });
    });
}

// The search within a stage compares by the correction alone; the judged reading comes in when
// rounded sets are compared through parametric_cost.
double cost_of(const Model& m, const std::vector<parametric_filter>& filters)
{
    return parametric_correction_cost(*m.problem, filters, m.limits->rate);
}

}  // namespace

double parametric_ring_q(biquad_kind kind, double frequency_hz, double gain_db)
{
    // Only boost narrows the limit; every cut counts as 0 dB. For a peaking filter 12 dB gives a =
    // 2.0, which halves the Q allowed at 0 dB, while a shelf's limit is divided by 1.41.
    const double a = std::pow(10.0, std::max(gain_db, 0.0) / 40.0);
    const double pole = kind == biquad_kind::peaking ? a : std::sqrt(a);
    // This is the Q at which the poles' ringing falls by a factor of 1000, or 60 dB, within
    // kParametricRingSeconds. It grows in proportion to frequency.
    return kPi * frequency_hz * kParametricRingSeconds / (kLn1000 * pole);
}

std::vector<parametric_filter> parametric_fit(const parametric_problem& problem, const parametric_limits& limits)
{
    // GSL's default handler aborts the program on an error. With it off, failures come back as
    // null or a status, which fit_jointly tests. The setting applies to the whole process and is
    // not restored here.
    gsl_set_error_handler_off();
    Model m{&problem, &limits, make_grid(problem, limits.rate), {}, std::log(limits.frequency_min),
            std::log(limits.frequency_max)};
    std::vector<parametric_filter> current, best;
    // The starting point is the cost of no filters at all, so an empty list is returned unless
    // some rounded set does better.
    double best_cost = parametric_cost(problem, best, limits.rate);
    const bool judged = problem.judged.bands > 0 && !problem.judged.target_db.empty();
    for (int stage = 1; stage <= limits.count; ++stage) {
        const std::vector<double> error = error_of(m, current);
        const std::vector<int> places = largest_errors(m, error);
        if (places.empty())
            break;
        // At most five places with two starts each, so up to ten joint fits in this part of a
        // stage.
        std::vector<parametric_filter> candidates;
        for (const int at : places)
            for (const parametric_filter& f : starts(m, error, at, current))
                candidates.push_back(f);
        // Starting from the current set means that a stage where no candidate helps leaves the
        // filters as they were.
        std::vector<parametric_filter> chosen = current;
        double chosen_cost = cost_of(m, current);
        for (const parametric_filter& start : candidates) {
            std::vector<parametric_filter> trial = current;
            trial.push_back(start);
            // All filters move, not just the new one, so earlier ones can give way to it.
            fit_jointly(m, trial);
            const double c = cost_of(m, trial);
            if (c < chosen_cost) {
                chosen = trial;
                chosen_cost = c;
            }
        }
        for (int restart = 0; restart < kRestarts && chosen.size() > 1; ++restart) {
            // The filter whose removal costs least starts again where the
            // error of the others is largest.
            std::size_t weakest = 0;
            double weakest_cost = 1e300;
            for (std::size_t i = 0; i < chosen.size(); ++i) {
                std::vector<parametric_filter> without = chosen;
                without.erase(without.begin() + static_cast<std::ptrdiff_t>(i));
                const double c = cost_of(m, without);
                if (c < weakest_cost) {
                    weakest_cost = c;
                    weakest = i;
                }
            }
            std::vector<parametric_filter> trial = chosen;
            trial.erase(trial.begin() + static_cast<std::ptrdiff_t>(weakest));
            const std::vector<double> e = error_of(m, trial);
            const int where = largest_error(m, e);
            // The remaining filters already leave no error above the threshold, so there is
            // nowhere to move the weakest one.
            if (where < 0)
                break;
            // The replacement is the peaking start, so a shelf taken out here comes back as a peak
            // unless the old set stays cheaper.
            trial.push_back(starts(m, e, where, trial).front());
            fit_jointly(m, trial);
            const double c = cost_of(m, trial);
            if (c < chosen_cost) {
                chosen = trial;
                chosen_cost = c;
            }
        }
        // The unrounded filters are carried on, so that rounding and boost cuts do not build up
        // from stage to stage.
        current = chosen;
        std::vector<parametric_filter> rounded = current;
        legalise(m, rounded);
        double c = parametric_cost(problem, rounded, limits.rate);
        if (judged && !current.empty()) {
            std::vector<parametric_filter> polished = current;
            // Switched on for this one fit only: the next stage's searches must again minimise the
            // correction alone, with no judged rows.
            m.polish = true;
            fit_jointly(m, polished);
            m.polish = false;
            legalise(m, polished);
            // Both versions are compared after rounding, because a gain from polishing may be lost
            // on the device's steps.
            const double p = parametric_cost(problem, polished, limits.rate);
            if (p < c) {
                rounded = polished;
                c = p;
            }
        }
        // Sets from every stage compete, so the result can hold fewer filters than limits.count,
        // and a higher count cannot make its cost worse.
        if (c < best_cost) {
            best = rounded;
            best_cost = c;
        }
    }
    return best;
}
