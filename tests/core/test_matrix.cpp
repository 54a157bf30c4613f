// The array family: one contiguous zero-filled block under N-1 pointer
// levels, N allocations, clean failure at every level.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "support/MATRIX_M.h"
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

}  // namespace
