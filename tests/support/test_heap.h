// Counting, fault-injecting heap linked into the test builds in place of the
// library's plain one.
#pragma once

namespace tq::testheap {
long liveBlocks();                 // blocks allocated and not yet freed
long allocations();                // allocations made since start
long long bytesAllocated();        // bytes asked for by every allocation since start (frees not deducted)
void failAllocation(long nth);     // make the nth allocation from now fail (1-based); 0 disarms
bool injectionPending();           // armed and not yet reached
}  // namespace tq::testheap
