#include "MATRIX_M.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "heap.h"

namespace {

// Element count of the first `levels` dimensions; 0 when a dimension is not
// positive or the product (times the widest item we store) would not fit.
std::size_t count(const int32_t *dims, int levels, std::size_t itemSize) {
    std::size_t n = 1;
    for (int i = 0; i < levels; ++i) {
        if (dims[i] <= 0) return 0;
        const auto d = static_cast<std::size_t>(dims[i]);
        if (n > std::numeric_limits<std::size_t>::max() / itemSize / d) return 0;
        n *= d;
    }
    return n;
}

// Items a row of the last dimension takes: d, or with padRows d rounded up
// to whole cache lines; 0 (refused by count) when that would not fit an
// int32_t.
template <typename T>
int32_t rowStride(int32_t d, bool padRows) {
    if (!padRows || d <= 0) return d;
    constexpr int32_t perLine = static_cast<int32_t>(tq::kLineBytes / sizeof(T));
    static_assert(tq::kLineBytes % sizeof(T) == 0, "a cache line holds whole items");
    if (d > std::numeric_limits<int32_t>::max() - (perLine - 1)) return 0;
    return (d + perLine - 1) / perLine * perLine;
}

// Builds an N-level array: levels[0] .. levels[N-2] are pointer tables, the
// last is the data block, each starting on a cache line.  With padRows each
// row of the last dimension starts on a cache line too (its stride rounded up
// to whole lines; the padding is zero and belongs to no item).  Returns the
// outermost table (or the block for N=1).
template <typename T, int N>
void *build(const int32_t (&given)[N], bool padRows = false) {
    int32_t dims[N];
    for (int i = 0; i < N; ++i) dims[i] = given[i];
    dims[N - 1] = rowStride<T>(given[N - 1], padRows);
    void *blocks[N] = {};
    const std::size_t total = count(dims, N, sizeof(T) > sizeof(void *) ? sizeof(T) : sizeof(void *));
    if (total == 0) return nullptr;
    for (int level = 0; level < N; ++level) {
        const std::size_t items = count(dims, level + 1, sizeof(void *));
        const std::size_t itemSize = level == N - 1 ? sizeof(T) : sizeof(void *);
        blocks[level] = tq::heap_alloc_lines(items * itemSize);
        if (blocks[level] == nullptr) {
            for (int k = level - 1; k >= 0; --k) tq::heap_free_lines(blocks[k]);
            return nullptr;
        }
    }
    // Entry e of each pointer level points at entry e*d(next) of the level below.
    for (int level = 0; level + 1 < N; ++level) {
        const std::size_t items = count(dims, level + 1, sizeof(void *));
        const std::size_t stride = static_cast<std::size_t>(dims[level + 1]);
        auto **table = static_cast<void **>(blocks[level]);
        const bool toData = level + 1 == N - 1;
        for (std::size_t e = 0; e < items; ++e) {
            table[e] = toData ? static_cast<void *>(static_cast<T *>(blocks[level + 1]) + e * stride)
                              : static_cast<void *>(static_cast<void **>(blocks[level + 1]) + e * stride);
        }
    }
    T *data = static_cast<T *>(blocks[N - 1]);
    for (std::size_t e = 0; e < total; ++e) data[e] = T(0);
    return blocks[0];
}

// Releases the data block first, then the pointer tables from the innermost out,
// each found through entry 0 of the level above.
template <int N>
void release(void *outer) {
    if (outer == nullptr) return;
    void *blocks[N];
    blocks[0] = outer;
    for (int level = 1; level < N; ++level) blocks[level] = static_cast<void **>(blocks[level - 1])[0];
    for (int level = N - 1; level >= 0; --level) tq::heap_free_lines(blocks[level]);
}

}  // namespace

namespace tq {

void *heap_alloc_lines(std::size_t bytes) {
    if (bytes == 0 || bytes > std::numeric_limits<std::size_t>::max() - kLinePadding) return nullptr;
    void *raw = heap_alloc(bytes + kLinePadding);
    if (raw == nullptr) return nullptr;
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(raw);
    auto *block = static_cast<char *>(raw) + (lineStart(at) - at);
    std::memcpy(block - sizeof(void *), &raw, sizeof raw);
    return block;
}

void heap_free_lines(void *block) {
    if (block == nullptr) return;
    void *raw = nullptr;
    std::memcpy(&raw, static_cast<char *>(block) - sizeof(void *), sizeof raw);
    heap_free(raw);
}

}  // namespace tq

int32_t matrix2_alloc_lines_d(tq_d ***ref, int32_t d1, int32_t d2) {
    const int32_t dims[2] = {d1, d2};
    *ref = static_cast<tq_d **>(build<tq_d, 2>(dims, true));
    return *ref != nullptr ? 1 : 0;
}

#define TQ_MATRIX_DEF(N, T, STARS, PARAMS, DIMS)                          \
    int32_t matrix##N##_alloc_##T(STARS *ref, PARAMS) {                    \
        const int32_t dims[N] = {DIMS};                                    \
        *ref = static_cast<STARS>(build<tq_##T, N>(dims));                 \
        return *ref != nullptr ? 1 : 0;                                    \
    }                                                                      \
    void matrix##N##_free_##T(STARS *ref) {                                \
        release<N>(static_cast<void *>(*ref));                             \
        *ref = nullptr;                                                    \
    }

#define P1 int32_t d1
#define P2 int32_t d1, int32_t d2
#define P3 int32_t d1, int32_t d2, int32_t d3
#define P4 int32_t d1, int32_t d2, int32_t d3, int32_t d4
#define D1 d1
#define D2 d1, d2
#define D3 d1, d2, d3
#define D4 d1, d2, d3, d4

TQ_MATRIX_DEF(1, c, tq_c *, P1, D1)
TQ_MATRIX_DEF(2, c, tq_c **, P2, D2)
TQ_MATRIX_DEF(3, c, tq_c ***, P3, D3)
TQ_MATRIX_DEF(4, c, tq_c ****, P4, D4)
TQ_MATRIX_DEF(1, s, tq_s *, P1, D1)
TQ_MATRIX_DEF(2, s, tq_s **, P2, D2)
TQ_MATRIX_DEF(1, l, tq_l *, P1, D1)
TQ_MATRIX_DEF(2, l, tq_l **, P2, D2)
TQ_MATRIX_DEF(1, f, tq_f *, P1, D1)
TQ_MATRIX_DEF(2, f, tq_f **, P2, D2)
TQ_MATRIX_DEF(3, f, tq_f ***, P3, D3)
TQ_MATRIX_DEF(4, f, tq_f ****, P4, D4)
TQ_MATRIX_DEF(2, d, tq_d **, P2, D2)
TQ_MATRIX_DEF(3, d, tq_d ***, P3, D3)
TQ_MATRIX_DEF(4, d, tq_d ****, P4, D4)
