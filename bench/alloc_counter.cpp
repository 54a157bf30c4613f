/*
 * Wraps the C library's allocation functions around glibc's own __libc_ versions and keeps two
 * process-wide totals. Blocks are sized by malloc_usable_size both on arrival and on departure, so
 * the byte total balances without a table of blocks.
 */
#include "alloc_counter.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void __libc_free(void *);
}

namespace {
// Constant-initialised, so allocations made before any constructor runs are already counted.
std::atomic<long long> g_calls{0};
std::atomic<long long> g_bytes{0};

void *counted(void *p) {
    if (p != nullptr) g_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}

// Reads the size from the block itself, so it must run before the block is released.
void uncount(void *p) {
    if (p != nullptr) g_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
}
}  // namespace

// glibc lets a program replace these four together; operator new and delete
// come through them too.
extern "C" {
void *malloc(std::size_t n) {
    g_calls.fetch_add(1, std::memory_order_relaxed);
    return counted(__libc_malloc(n));
}
void *calloc(std::size_t n, std::size_t m) {
    g_calls.fetch_add(1, std::memory_order_relaxed);
    return counted(__libc_calloc(n, m));
}
void *realloc(void *p, std::size_t n) {
    g_calls.fetch_add(1, std::memory_order_relaxed);
    // A failed realloc leaves the old block live.
    const long long before = p != nullptr ? static_cast<long long>(malloc_usable_size(p)) : 0;
    void *q = __libc_realloc(p, n);
    // With n zero, a null result means glibc freed the block, so its bytes come off too. Growing
    // 104 usable bytes to 200 subtracts 104, then adds 200.
    if (q != nullptr || n == 0) g_bytes.fetch_sub(before, std::memory_order_relaxed);
    return counted(q);
}
void free(void *p) {
    if (p != nullptr) g_calls.fetch_add(1, std::memory_order_relaxed);
    uncount(p);
    __libc_free(p);
}
}

namespace tq::bench {
long long heapCalls() { return g_calls.load(std::memory_order_relaxed); }
long long heapBytes() { return g_bytes.load(std::memory_order_relaxed); }
void marker() { (void)getppid(); }
}  // namespace tq::bench
