/*
 * Passes blocks through to malloc and free, with zero bytes giving null.
 */
#include "heap.h"

#include <cstdlib>

namespace tq {
void *heap_alloc(std::size_t bytes) { return bytes == 0 ? nullptr : std::malloc(bytes); }
void heap_free(void *block) { std::free(block); }
}  // namespace tq
