// The library's heap: every long-lived block comes from here.  The shipped
// library takes it from the C heap (heap.cpp); the test builds link a
// counting, fault-injecting heap in its place.
#pragma once
#include <cstddef>

namespace tq {
void *heap_alloc(std::size_t bytes);  // nullptr on failure; never throws
void heap_free(void *block);          // nullptr is ignored
}  // namespace tq
