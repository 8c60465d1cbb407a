// The process's use of address space: malloc arenas and thread stacks. glibc gives every thread that
// allocates an arena of its own, up to eight per core, and each reserves 64 MiB of address space that
// is never given back; every thread's stack reserves as much as the stack limit (8 MiB by default).
// The program starts with a few arenas and widens the bound for the speech engine's threads while a
// model is loaded; under an address-space limit its threads get smaller stacks.
#pragma once

namespace pravik {

// The arenas every run has: the main thread's and a few the program's other threads share.
inline constexpr int kBaseMallocArenas = 4;

// Bounds the arenas at kBaseMallocArenas plus one for each of `compute_threads` (0 at start and
// after a model is unloaded). Arenas already made stay; only new ones are bounded.
void size_malloc_arenas(int compute_threads);

// Hands the free memory of every arena back to the system (after a model is unloaded).
void release_free_memory();

// Under an address-space limit (ulimit -v), threads made from now on without a stack size of their
// own get kLimitedThreadStack instead of the stack limit's 8 MiB; without a limit nothing changes.
inline constexpr unsigned long kLimitedThreadStack = 2ul << 20;
void fit_thread_stacks_to_memory_limit();

}  // namespace pravik
