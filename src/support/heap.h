// The library's heap: every long-lived block comes from here.  The shipped
// library takes it from the C heap (heap.cpp); the test builds link a
// counting, fault-injecting heap in its place.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tq {
void *heap_alloc(std::size_t bytes);  // nullptr on failure; never throws
void heap_free(void *block);          // nullptr is ignored

// Blocks that start on a cache line, for the tables the per-sample path
// streams with full-width vector loads: one heap_alloc each (so the test heap
// counts and fails them like any other), a few bytes more than asked, with
// the block heap_alloc returned kept just before the line-aligned start.
// Defined with the matrix family (MATRIX_M.cpp), which both builds link.
constexpr std::size_t kLineBytes = 64;
void *heap_alloc_lines(std::size_t bytes);  // nullptr on failure, for 0 bytes or when the size overflows
void heap_free_lines(void *block);          // only blocks of heap_alloc_lines; nullptr is ignored

// Where heap_alloc_lines places a block inside one of heap_alloc's starting
// at `raw`: the first multiple of kLineBytes that leaves room for the raw
// pointer before it.  The block asked of heap_alloc is kLinePadding bytes
// larger, which covers the pointer and the largest shift.
constexpr std::size_t kLinePadding = sizeof(void *) + kLineBytes - 1;
constexpr std::uintptr_t lineStart(std::uintptr_t raw) {
    return (raw + sizeof(void *) + kLineBytes - 1) & ~static_cast<std::uintptr_t>(kLineBytes - 1);
}
}  // namespace tq
