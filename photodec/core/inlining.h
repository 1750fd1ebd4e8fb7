#pragma once

// For the few small functions of the decoder's inner loops that must be inlined, whatever the
// compiler's own judgement: the arithmetic decoder's decision, and the synthesis steps that are
// compiled once more for AVX2 (a function is only compiled for AVX2 where it is inlined into
// the AVX2 caller).
#if defined(__GNUC__)
#define PHOTODEC_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define PHOTODEC_ALWAYS_INLINE inline
#endif
