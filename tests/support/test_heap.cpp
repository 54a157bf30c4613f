/*
 * Runs the library's allocations over malloc and free, keeps atomic counts that the testheap
 * functions read, and refuses one chosen allocation once failAllocation has set a countdown.
 */
#include "test_heap.h"

#include <atomic>
#include <cstdlib>

#include "support/heap.h"

namespace {
// Atomic, so that sessions opened on two threads at once count correctly.
std::atomic<long> g_live{0}, g_allocs{0}, g_failAt{0};
std::atomic<long long> g_bytes{0};
}  // namespace

namespace tq {
void *heap_alloc(std::size_t bytes) {
    ++g_allocs;
    long armed = g_failAt.load();
    // A failed exchange reloads armed, which keeps the count from before the decrement: with 2
    // armed this call succeeds and the next, seeing 1, fails.
    while (armed > 0 && !g_failAt.compare_exchange_weak(armed, armed - 1)) {
    }
    if (armed == 1) return nullptr;
    void *p = bytes == 0 ? nullptr : std::malloc(bytes);
    if (p != nullptr) {
        ++g_live;
        g_bytes += static_cast<long long>(bytes);
    }
    return p;
}
void heap_free(void *block) {
    if (block == nullptr) return;
    --g_live;
    std::free(block);
}
}  // namespace tq

namespace tq::testheap {
long liveBlocks() { return g_live; }
long allocations() { return g_allocs; }
long long bytesAllocated() { return g_bytes; }
void failAllocation(long nth) { g_failAt = nth; }
bool injectionPending() { return g_failAt > 0; }
}  // namespace tq::testheap
