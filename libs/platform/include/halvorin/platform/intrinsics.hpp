#pragma once
// The processor's vector intrinsics. GCC's AVX-512 headers start some results from a register they leave
// undefined on purpose, which its own analysis then reports as uninitialised wherever they are inlined.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
