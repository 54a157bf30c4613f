// Counts every heap call of the process (the benchmark binary replaces
// malloc and friends), so a timed loop can show that it allocates nothing.
#pragma once

namespace tq::bench {
long long heapCalls();
// Bytes of the process's live heap blocks (as the C library sized them).
long long heapBytes();
// A cheap, recognisable system call (getppid) that brackets a loop in an
// strace log: nothing between two markers means the loop made no system call.
void marker();
}  // namespace tq::bench
