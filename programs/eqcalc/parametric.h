// SPDX-License-Identifier: GPL-3.0-or-later
// eqcalc --q: the room correction as parametric filters, for a device
// profile, written in one of the export formats.
#ifndef ROOMTOOLS_EQCALC_PARAMETRIC_H
#define ROOMTOOLS_EQCALC_PARAMETRIC_H

#include <string>
#include <vector>

#include "audio/sound.h"
#include "equalise/biquad.h"

// The command line's words for --q, as given (null when absent).
struct parametric_command {
    const char* count = nullptr;
    const char* format = nullptr;
    const char* profile = nullptr;
    const char* band = nullptr;
    bool align = false;
    bool message = false;
    const char* signal = nullptr;
    const char* output = nullptr;
    const char* target = nullptr;
};

// Checks the values (a refusal exits 2 and writes nothing), reads the
// response, fits, and writes the output. Returns the exit status (0).
int parametric_main(const parametric_command& command, const char* procname);

// What the exports write: per channel its filters, delay and gain, and the
// preamp before them all.
struct parametric_result {
    double preamp_db = 0.0;
    bool alignment = false;
    int samplerate = 0;          // of the response (the WAVE rendering's)
    double coefficient_rate = 0.0;  // the miniDSP text's rate
    std::vector<std::vector<parametric_filter>> filters;
    std::vector<double> delay_ms, gain_db;
    std::vector<int> delay_samples;
};

std::string parametric_camilladsp_text(const parametric_result& r);
std::string parametric_minidsp_text(const parametric_result& r);
// The WAVE rendering's record (owned by the caller).
SOUND* parametric_rendering(const parametric_result& r);

#endif
