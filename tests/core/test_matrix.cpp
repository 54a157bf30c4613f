// The array family: one contiguous zero-filled block under N-1 pointer
// levels, N allocations, clean failure at every level; every block on a
// cache line, and the rings' tables with every row on one.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>

#include "support/MATRIX_M.h"
#include "support/heap.h"
#include "support/table.h"
#include "test_heap.h"

namespace {

TEST(Matrix, TwoDimensionalLayout) {
    const long before = tq::testheap::allocations();
    double **m = nullptr;
    ASSERT_EQ(matrix2_alloc_d(&m, 3, 4), 1);
    EXPECT_EQ(tq::testheap::allocations() - before, 2);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m[i], m[0] + 4 * i);
    for (int e = 0; e < 12; ++e) {
        EXPECT_EQ(m[0][e], 0.0);
        EXPECT_FALSE(std::signbit(m[0][e]));
    }
    EXPECT_EQ(&m[2][3], m[0] + 11);
    matrix2_free_d(&m);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(tq::testheap::liveBlocks(), 0);
}

TEST(Matrix, ThreeAndFourDimensionalLayout) {
    double ***r = nullptr;
    const long before = tq::testheap::allocations();
    ASSERT_EQ(matrix3_alloc_d(&r, 2, 10, 50), 1);
    EXPECT_EQ(tq::testheap::allocations() - before, 3);
    EXPECT_EQ(&r[1][0][0], r[0][0] + 500);
    EXPECT_EQ(&r[1][9][49], r[0][0] + 999);
    for (int e = 0; e < 1000; ++e) ASSERT_EQ(r[0][0][e], 0.0);
    matrix3_free_d(&r);

    float ****q = nullptr;
    ASSERT_EQ(matrix4_alloc_f(&q, 2, 3, 4, 5), 1);
    EXPECT_EQ(&q[1][2][3][4], q[0][0][0] + ((1 * 3 + 2) * 4 + 3) * 5 + 4);
    matrix4_free_f(&q);
    EXPECT_EQ(tq::testheap::liveBlocks(), 0);
}

TEST(Matrix, SmallIntegerMembersZeroFilled) {
    int16_t *s = nullptr;
    char *c = nullptr;
    ASSERT_EQ(matrix1_alloc_s(&s, 5), 1);
    ASSERT_EQ(matrix1_alloc_c(&c, 5), 1);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(s[i], 0);
        EXPECT_EQ(c[i], 0);
    }
    int32_t **l = nullptr;
    ASSERT_EQ(matrix2_alloc_l(&l, 2, 2), 1);
    EXPECT_EQ(l[1][1], 0);
    char ***c3 = nullptr;
    ASSERT_EQ(matrix3_alloc_c(&c3, 2, 2, 2), 1);
    EXPECT_EQ(&c3[1][1][1], c3[0][0] + 7);
    matrix1_free_s(&s);
    matrix1_free_c(&c);
    matrix2_free_l(&l);
    matrix3_free_c(&c3);
    EXPECT_EQ(tq::testheap::liveBlocks(), 0);
}

// A failure at each level of a 1- to 4-level array leaves nothing behind.
TEST(Matrix, FailureAtEveryLevelLeavesNothing) {
    struct Case {
        int levels;
        int32_t (*alloc)();
    };
    static double ****d4;
    static double ***d3;
    static double **d2;
    static float *f1;
    const Case cases[] = {
        {1, [] { return matrix1_alloc_f(&f1, 7); }},
        {2, [] { return matrix2_alloc_d(&d2, 3, 4); }},
        {3, [] { return matrix3_alloc_d(&d3, 2, 3, 4); }},
        {4, [] { return matrix4_alloc_d(&d4, 2, 3, 4, 3); }},
    };
    for (const Case &c : cases) {
        for (int fail = 1; fail <= c.levels; ++fail) {
            tq::testheap::failAllocation(fail);
            EXPECT_EQ(c.alloc(), 0) << c.levels << " levels, failing allocation " << fail;
            EXPECT_EQ(tq::testheap::liveBlocks(), 0) << c.levels << " levels, failing allocation " << fail;
        }
    }
    tq::testheap::failAllocation(0);
    EXPECT_EQ(f1, nullptr);
    EXPECT_EQ(d2, nullptr);
    EXPECT_EQ(d3, nullptr);
    EXPECT_EQ(d4, nullptr);
}

TEST(Matrix, ImpossibleOrEmptySizesFailCleanly) {
    double ***d3 = reinterpret_cast<double ***>(0x1);  // stale value must be overwritten
    EXPECT_EQ(matrix3_alloc_d(&d3, INT_MAX, INT_MAX, INT_MAX), 0);
    EXPECT_EQ(d3, nullptr);
    float **f2 = nullptr;
    EXPECT_EQ(matrix2_alloc_f(&f2, 0, 10), 0);
    EXPECT_EQ(matrix2_alloc_f(&f2, 10, -1), 0);
    EXPECT_EQ(f2, nullptr);
    EXPECT_EQ(tq::testheap::liveBlocks(), 0);
}

TEST(Matrix, ReleaseOfAbsentOrReleasedIsHarmless) {
    float **f = nullptr;
    matrix2_free_f(&f);
    ASSERT_EQ(matrix2_alloc_f(&f, 2, 2), 1);
    matrix2_free_f(&f);
    matrix2_free_f(&f);
    EXPECT_EQ(f, nullptr);
    double ****d = nullptr;
    matrix4_free_d(&d);
    EXPECT_EQ(tq::testheap::liveBlocks(), 0);
}

// Offset of p within its cache line.
std::uintptr_t lineOffset(const void *p) { return reinterpret_cast<std::uintptr_t>(p) % tq::kLineBytes; }

// Wherever heap_alloc's block starts, the line-aligned start leaves room for
// the raw pointer before it and stays inside the kLinePadding extra bytes.
TEST(Lines, StartInsideTheLargerBlock) {
    for (std::uintptr_t raw : {0x1000u, 0x1001u, 0x1008u, 0x1010u, 0x1037u, 0x1038u, 0x1039u, 0x103fu, 0x1040u}) {
        const std::uintptr_t start = tq::lineStart(raw);
        EXPECT_EQ(start % tq::kLineBytes, 0u) << std::hex << raw;
        EXPECT_GE(start - raw, sizeof(void *)) << std::hex << raw;
        EXPECT_LE(start - raw, tq::kLinePadding) << std::hex << raw;
    }
    // The first start past the pointer's room, not one line later.
    EXPECT_EQ(tq::lineStart(0x1000), 0x1040u);
    EXPECT_EQ(tq::lineStart(0x1038), 0x1040u);
    EXPECT_EQ(tq::lineStart(0x1039), 0x1080u);
}

// One heap block each, on a line, given back whole; refusals leave nothing.
TEST(Lines, BlocksFromTheLibraryHeap) {
    for (std::size_t bytes : {1u, 8u, 63u, 64u, 65u, 4096u, 13680u}) {
        const long before = tq::testheap::allocations();
        auto *p = static_cast<unsigned char *>(tq::heap_alloc_lines(bytes));
        ASSERT_NE(p, nullptr) << bytes;
        EXPECT_EQ(lineOffset(p), 0u) << bytes;
        EXPECT_EQ(tq::testheap::allocations() - before, 1) << bytes;
        for (std::size_t b = 0; b < bytes; ++b) p[b] = 0xA5;  // the whole block is usable (ASan)
        tq::heap_free_lines(p);
        EXPECT_EQ(tq::testheap::liveBlocks(), 0) << bytes;
    }
    EXPECT_EQ(tq::heap_alloc_lines(0), nullptr);
    EXPECT_EQ(tq::heap_alloc_lines(std::numeric_limits<std::size_t>::max()), nullptr);
    EXPECT_EQ(tq::heap_alloc_lines(std::numeric_limits<std::size_t>::max() - tq::kLinePadding + 1), nullptr);
    tq::testheap::failAllocation(1);
    EXPECT_EQ(tq::heap_alloc_lines(100), nullptr);
    tq::testheap::failAllocation(0);
    tq::heap_free_lines(nullptr);
    EXPECT_EQ(tq::testheap::liveBlocks(), 0);
}

// Every table of the family, and every Row, starts on a cache line: the
// pointer levels and the data block.
TEST(Lines, EveryMatrixBlockOnALine) {
    float **f = nullptr;
    ASSERT_EQ(matrix2_alloc_f(&f, 3, 5), 1);
    EXPECT_EQ(lineOffset(f), 0u);
    EXPECT_EQ(lineOffset(f[0]), 0u);
    matrix2_free_f(&f);
    double ***d = nullptr;
    ASSERT_EQ(matrix3_alloc_d(&d, 2, 3, 7), 1);
    EXPECT_EQ(lineOffset(d), 0u);
    EXPECT_EQ(lineOffset(d[0]), 0u);
    EXPECT_EQ(lineOffset(d[0][0]), 0u);
    EXPECT_EQ(d[1][2], d[0][0] + 5 * 7);  // unpadded: one block, rows end to end
    matrix3_free_d(&d);
    tq::Row<double> row;
    ASSERT_TRUE(row.allocate(19));
    EXPECT_EQ(lineOffset(row.data), 0u);
    row.release();
    EXPECT_EQ(tq::testheap::liveBlocks(), 0);
}

// Tables with every row on a line: the row stride is the row rounded up to
// whole lines (8 doubles), each row zero-filled and apart from the others.
TEST(Lines, PaddedRowsEachOnALine) {
    struct Case {
        int32_t rows, items, stride;
    };
    const Case cases[] = {{3, 1, 8}, {2, 8, 8}, {2, 9, 16}, {1024, 10, 16}, {1024, 20, 24}, {50, 190, 192},
                          {50, 1710, 1712}};
    for (const Case &c : cases) {
        const long before = tq::testheap::allocations();
        double **m = nullptr;
        ASSERT_EQ(matrix2_alloc_lines_d(&m, c.rows, c.items), 1) << c.items;
        EXPECT_EQ(tq::testheap::allocations() - before, 2) << c.items;
        EXPECT_EQ(lineOffset(m), 0u) << c.items;
        for (int32_t r = 0; r < c.rows; ++r) {
            EXPECT_EQ(m[r], m[0] + static_cast<std::ptrdiff_t>(r) * c.stride) << c.items << " row " << r;
            EXPECT_EQ(lineOffset(m[r]), 0u) << c.items << " row " << r;
        }
        // Zero-filled, and writing every item of every row disturbs no other.
        bool zero = true;
        for (int32_t r = 0; r < c.rows; ++r)
            for (int32_t e = 0; e < c.items; ++e) zero = zero && m[r][e] == 0.0;
        EXPECT_TRUE(zero) << c.items;
        for (int32_t r = 0; r < c.rows; ++r)
            for (int32_t e = 0; e < c.items; ++e) m[r][e] = r * 10000.0 + e;
        bool kept = true;
        for (int32_t r = 0; r < c.rows; ++r)
            for (int32_t e = 0; e < c.items; ++e) kept = kept && m[r][e] == r * 10000.0 + e;
        EXPECT_TRUE(kept) << c.items;
        matrix2_free_d(&m);
        EXPECT_EQ(tq::testheap::liveBlocks(), 0) << c.items;
    }
    for (int fail = 1; fail <= 2; ++fail) {
        double **m = nullptr;
        tq::testheap::failAllocation(fail);
        EXPECT_EQ(matrix2_alloc_lines_d(&m, 4, 10), 0) << "failing allocation " << fail;
        EXPECT_EQ(m, nullptr);
        EXPECT_EQ(tq::testheap::liveBlocks(), 0) << "failing allocation " << fail;
    }
    tq::testheap::failAllocation(0);
    double **m = nullptr;
    EXPECT_EQ(matrix2_alloc_lines_d(&m, 2, INT_MAX), 0);  // the padded row would not fit
    EXPECT_EQ(matrix2_alloc_lines_d(&m, 2, 0), 0);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(tq::testheap::liveBlocks(), 0);
}

}  // namespace
