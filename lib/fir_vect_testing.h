// Test-only entry points of the direct-form engine: the instruction-set
// paths behind fir_process, so that each can be checked against the scalar
// one. Programs never include this.
#ifndef ROOMTOOLS_FIR_VECT_TESTING_H
#define ROOMTOOLS_FIR_VECT_TESTING_H

#include <vector>

#include "fir_vect_dot.h"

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
