// SPDX-License-Identifier: GPL-3.0-or-later
// The instruction-set paths behind the direct-form engine's fir_process.
// Every path must give the scalar path's bits; these calls name the paths
// and choose one, so that each can be held to that.
#ifndef ROOMTOOLS_FIR_VECT_PATHS_H
#define ROOMTOOLS_FIR_VECT_PATHS_H

#include <vector>

#include "fir/fir_vect_dot.h"

struct fir_dot_path {
    const char* name;  // "scalar", "sse2", "avx2", "avx512"
    fir_dot_fn dot;
    bool supported;    // this CPU can run it
};

// Every path built into the library, the scalar one first.
std::vector<fir_dot_path> fir_dot_paths();

// The path fir_process uses now.
const char* fir_vect_path();

// Makes fir_process use the named path. Returns false, changing nothing,
// for an unknown name or a path this CPU cannot run.
bool fir_vect_use_path(const char* name);

#endif
