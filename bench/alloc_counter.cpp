#include "alloc_counter.h"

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
std::atomic<long long> g_calls{0};
}

// glibc lets a program replace these four together; operator new and delete
// come through them too.
extern "C" {
void *malloc(std::size_t n) {
    g_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void *calloc(std::size_t n, std::size_t m) {
    g_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
void *realloc(void *p, std::size_t n) {
    g_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void free(void *p) {
    if (p != nullptr) g_calls.fetch_add(1, std::memory_order_relaxed);
    __libc_free(p);
}
}

namespace tq::bench {
long long heapCalls() { return g_calls.load(std::memory_order_relaxed); }
void marker() { (void)getppid(); }
}  // namespace tq::bench
