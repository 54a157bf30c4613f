// Zero-filled arrays of one to four dimensions reachable with ordinary
// subscripts: N-1 levels of row pointers over one contiguous data block, so an
// N-dimensional array takes exactly N allocations.  alloc returns 1 and sets
// *ref, or returns 0 with *ref null and nothing left allocated.  free accepts
// a null reference and leaves *ref null.  Every block starts on a 64-byte
// cache line (tq::heap_alloc_lines).
#pragma once
#include <cstdint>

#define TQ_MATRIX_DECL(N, T, STARS, ...)                  \
    int32_t matrix##N##_alloc_##T(STARS *ref, __VA_ARGS__); \
    void matrix##N##_free_##T(STARS *ref);

using tq_c = char;
using tq_s = int16_t;
using tq_l = int32_t;
using tq_f = float;
using tq_d = double;

TQ_MATRIX_DECL(1, c, tq_c *, int32_t d1)
TQ_MATRIX_DECL(2, c, tq_c **, int32_t d1, int32_t d2)
TQ_MATRIX_DECL(3, c, tq_c ***, int32_t d1, int32_t d2, int32_t d3)
TQ_MATRIX_DECL(4, c, tq_c ****, int32_t d1, int32_t d2, int32_t d3, int32_t d4)
TQ_MATRIX_DECL(1, s, tq_s *, int32_t d1)
TQ_MATRIX_DECL(2, s, tq_s **, int32_t d1, int32_t d2)
TQ_MATRIX_DECL(1, l, tq_l *, int32_t d1)
TQ_MATRIX_DECL(2, l, tq_l **, int32_t d1, int32_t d2)
TQ_MATRIX_DECL(1, f, tq_f *, int32_t d1)
TQ_MATRIX_DECL(2, f, tq_f **, int32_t d1, int32_t d2)
TQ_MATRIX_DECL(3, f, tq_f ***, int32_t d1, int32_t d2, int32_t d3)
TQ_MATRIX_DECL(4, f, tq_f ****, int32_t d1, int32_t d2, int32_t d3, int32_t d4)
TQ_MATRIX_DECL(2, d, tq_d **, int32_t d1, int32_t d2)
TQ_MATRIX_DECL(3, d, tq_d ***, int32_t d1, int32_t d2, int32_t d3)
TQ_MATRIX_DECL(4, d, tq_d ****, int32_t d1, int32_t d2, int32_t d3, int32_t d4)

#undef TQ_MATRIX_DECL

// A [d1][d2] table whose rows each start on a cache line: the stride between
// rows is d2 rounded up to a multiple of 8 doubles, for rows the per-sample
// path streams whole.  Freed with matrix2_free_d.
int32_t matrix2_alloc_lines_d(tq_d ***ref, int32_t d1, int32_t d2);
