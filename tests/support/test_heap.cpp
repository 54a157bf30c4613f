#include "test_heap.h"

#include <cstdlib>

#include "support/heap.h"

namespace {
long g_live = 0, g_allocs = 0, g_failAt = 0;
}

namespace tq {
void *heap_alloc(std::size_t bytes) {
    ++g_allocs;
    if (g_failAt > 0 && --g_failAt == 0) return nullptr;
    void *p = bytes == 0 ? nullptr : std::malloc(bytes);
    if (p != nullptr) ++g_live;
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
void failAllocation(long nth) { g_failAt = nth; }
bool injectionPending() { return g_failAt > 0; }
}  // namespace tq::testheap
