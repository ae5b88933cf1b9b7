// SPDX-License-Identifier: GPL-3.0-or-later
// The cases every FIR engine must pass, shared by the engines' test programs.
// The two engines are separate libraries defining the same functions, so each
// test program links one engine, compiles tests/lib/fir_engine_cases.cpp and
// instantiates the cases for its engine with the engine's own tolerance:
//
//     INSTANTIATE_TEST_SUITE_P(Fir, FirEngineCase, ::testing::Values(&kDirectForm), fir_engine_name);
#ifndef ROOMTOOLS_FIR_ENGINE_CASES_H
#define ROOMTOOLS_FIR_ENGINE_CASES_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fir_test_signals.h"

struct FirEngine {
    // Names the cases' runs (letters, digits and underscores).
    const char* name;
    // Ways the engine can run that must all give its results (the direct
    // form's instruction-set paths); select makes one current and returns
    // false if it cannot. The cases restore the first one when they end.
    std::vector<std::string> (*variants)();
    bool (*select)(const std::string& variant);
    // The tap count to create a filter with for a kernel of ntap
    // coefficients that must take blocks of block samples in one call.
    int (*taps_for_block)(int ntap, int block);
    // The longest block a filter created for ntap taps takes in one call.
    int (*longest_block)(int ntap);
    // The first s.size() outputs the engine must give for kernel h: its own
    // reading of the convolution.
    Signal (*expected)(const Signal& h, const Signal& s);
    // How closely: bit for bit, or to rounding_db (the level of the
    // difference relative to the expected signal).
    bool bit_exact;
    double rounding_db;
};

// Test descriptions show the engine's name, not its address.
inline void PrintTo(const FirEngine* engine, std::ostream* os) { *os << engine->name; }

// The test name suffix for an engine: its name.
inline std::string fir_engine_name(const ::testing::TestParamInfo<const FirEngine*>& info) { return info.param->name; }

// The shared cases, one run per engine given as the parameter.
class FirEngineCase : public ::testing::TestWithParam<const FirEngine*> {
protected:
    const FirEngine& engine() const { return *GetParam(); }
    // Leaves the engine on its first variant.
    void TearDown() override;
};

#endif
