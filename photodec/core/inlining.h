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

#include <type_traits>

// Functions that are the same code compiled for processors with AVX2, chosen at run time by
// hasAvx2() (the build targets plain x86-64). Elsewhere they are plain code and never chosen.
#if defined(__GNUC__) && defined(__x86_64__)
#define PHOTODEC_AVX2 __attribute__((target("avx2")))
#else
#define PHOTODEC_AVX2
#endif

namespace photodec {

inline bool hasAvx2()
{
#if defined(__GNUC__) && defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#else
    return false;
#endif
}

// c ? a : b without a branch, for conditions the processor cannot predict (the arithmetic
// decoder's decisions and what follows from them). Clang keeps a conditional expression a select;
// GCC turned most of them back into branches (the coefficient passes took a sixth longer), so on
// x86-64 it gets the conditional move spelt out (masks elsewhere, which take three more steps in
// the decisions' chain: the passes took 4% longer with them).
template <typename T>
PHOTODEC_ALWAYS_INLINE T branchFree(bool c, T a, T b)
{
#if defined(__clang__)
    return c ? a : b;
#elif defined(__GNUC__) && defined(__x86_64__)
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "a conditional move takes 32 or 64 bits");
    __asm__("testb %[c], %[c]\n\tcmovne %[a], %[b]" : [b] "+r"(b) : [a] "rm"(a), [c] "q"(c) : "cc");
    return b;
#else
    using U = typename std::make_unsigned<T>::type;
    return T(U(b) ^ ((U(a) ^ U(b)) & (U(0) - U(c))));
#endif
}

} // namespace photodec
