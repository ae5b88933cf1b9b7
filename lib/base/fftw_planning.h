// SPDX-License-Identifier: GPL-3.0-or-later
// The suite's one lock around FFTW's planner.
//
// FFTW executes a finished plan from any thread, but making or destroying a
// plan (fftw_plan_*, fftw_destroy_plan, and the fftwf_ twins) changes the
// planner's shared state and must never run on two threads at once. Every
// module that plans takes this lock for exactly that span, so threads of
// different modules cannot meet inside the planner either. The library
// never changes FFTW's global settings (fftw_make_planner_thread_safe and
// the like): a host process that loads one of our plugins owns those.
//
// No FFTW header is needed here; the lock is an ordinary mutex.
#pragma once

#include <mutex>

// Holds the planner lock until the returned object goes out of scope.
[[nodiscard]] std::unique_lock<std::mutex> fftw_planning_lock();
