#pragma once
// NV_AVX2_CLONES marks a function whose loops are also built for AVX2, the
// build picked at load time when the processor has it. Without FMA every
// product and sum rounds as in the base build, so both give the same bits.
// GCC's release build only: the sanitized clang builds keep one plain
// version, with no load-time resolver to instrument.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define NV_AVX2_CLONES [[gnu::target_clones("avx2", "default")]]
#else
#define NV_AVX2_CLONES
#endif
