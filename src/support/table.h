// Owned arrays from the library's heap, each starting on a cache line: a
// two-dimensional table of the matrix family (row pointers over one
// zero-filled block) and a plain zero-filled row.  Each releases its memory when its owner goes, is replaced or is
// reset, so a part built from them needs no list of what to free.  The
// pointer stays public: the per-sample code of every instruction set reads it
// directly, without calling any function of this header.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>

#include "MATRIX_M.h"
#include "heap.h"

namespace tq {

inline int32_t matrixAlloc(float ***ref, int32_t d1, int32_t d2) { return matrix2_alloc_f(ref, d1, d2); }
inline int32_t matrixAlloc(double ***ref, int32_t d1, int32_t d2) { return matrix2_alloc_d(ref, d1, d2); }
inline int32_t matrixAllocLines(double ***ref, int32_t d1, int32_t d2) { return matrix2_alloc_lines_d(ref, d1, d2); }
inline void matrixFree(float ***ref) { matrix2_free_f(ref); }
inline void matrixFree(double ***ref) { matrix2_free_d(ref); }

// A [d1][d2] table of T (float or double); rows is null while absent.
template <class T>
class Table {
public:
    T **rows = nullptr;

    Table() = default;
    ~Table() { matrixFree(&rows); }
    Table(Table &&other) noexcept : rows(std::exchange(other.rows, nullptr)) {}
    Table &operator=(Table &&other) noexcept {
        if (this != &other) {
            matrixFree(&rows);
            rows = std::exchange(other.rows, nullptr);
        }
        return *this;
    }
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;

    // Replaces whatever the table held with a zero-filled one; false (and
    // absent) when the heap refuses.
    bool allocate(int32_t d1, int32_t d2) {
        matrixFree(&rows);
        return matrixAlloc(&rows, d1, d2) == 1;
    }
    // The same with every row starting on a cache line (rows streamed whole
    // by full-width vectors): the rows are d2 values each but lie a whole
    // number of lines apart, so only rows[r] (never rows[0] + r * d2) reaches
    // row r.
    bool allocateLines(int32_t d1, int32_t d2) {
        matrixFree(&rows);
        return matrixAllocLines(&rows, d1, d2) == 1;
    }
    void release() { matrixFree(&rows); }
    operator T **() const { return rows; }
};

// Rows of a table that another one owns: a measure's part of a shared block.
template <class T>
struct TableRows {
    T **rows = nullptr;
    operator T **() const { return rows; }
};

// block as M parts of rowsEach rows of cols values, one after another, and
// parts[m] the rows of part m; false (block absent, parts null) when the heap
// refuses or when rowsUsed rows would not fit in a part.
template <class T, int M>
bool allocateParts(Table<T> &block, TableRows<T> *const (&parts)[M], int32_t rowsUsed, int32_t rowsEach,
                   int32_t cols) {
    for (TableRows<T> *part : parts) part->rows = nullptr;
    if (rowsUsed > rowsEach || !block.allocate(M * rowsEach, cols)) {
        block.release();
        return false;
    }
    for (int m = 0; m < M; ++m) parts[m]->rows = block.rows + m * rowsEach;
    return true;
}

// n zero-filled values of T starting on a cache line; data is null while
// absent.
template <class T>
class Row {
public:
    T *data = nullptr;

    Row() = default;
    ~Row() { heap_free_lines(data); }
    Row(Row &&other) noexcept : data(std::exchange(other.data, nullptr)) {}
    Row &operator=(Row &&other) noexcept {
        if (this != &other) {
            heap_free_lines(data);
            data = std::exchange(other.data, nullptr);
        }
        return *this;
    }
    Row(const Row &) = delete;
    Row &operator=(const Row &) = delete;

    bool allocate(int32_t n) {
        release();
        if (n <= 0) return false;
        data = static_cast<T *>(heap_alloc_lines(sizeof(T) * static_cast<std::size_t>(n)));
        if (data == nullptr) return false;
        for (int32_t i = 0; i < n; ++i) data[i] = T(0);
        return true;
    }
    void release() {
        heap_free_lines(data);
        data = nullptr;
    }
    operator T *() const { return data; }
};

}  // namespace tq
