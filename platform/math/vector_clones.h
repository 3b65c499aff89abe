// MORVAK_M_VECTOR_CLONES: compile a loop for three instruction sets and let the loader choose
// the best one the processor has (GCC function multiversioning; no intrinsics). Wider vectors
// and, for bytes, the shuffles of SSSE3 and later are what make some loops vectorise at all.
// Under ThreadSanitizer there is one baseline version: the loader runs the clones' resolvers
// while it relocates the library, before the sanitizer's runtime is ready, and they crash.
// Clang (the fuzzing build) does not multiversion function templates: one baseline version too.
#pragma once

// MORVAK_M_CLONES_WITHOUT_V4 leaves the x86-64-v4 clone out, so that a processor with AVX-512
// runs the x86-64-v3 (AVX2) clones, as the processors without it do: the build's
// `morvak-m-x86-64-v3` library, which a benchmark loads in place of libmorvak-m to measure them.
#if defined(__SANITIZE_THREAD__) || defined(__clang__)
#define MORVAK_M_VECTOR_CLONES
#elif defined(MORVAK_M_CLONES_WITHOUT_V4)
#define MORVAK_M_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define MORVAK_M_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif
