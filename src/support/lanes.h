// Vectors of N doubles, their lane masks and N floats, as GCC and clang build
// them.  Types only: the code that uses them is compiled once per
// instruction set, each build in its own namespace.
#pragma once

namespace tq {

template <int N>
struct Lanes {
    typedef double D __attribute__((vector_size(8 * N)));
    typedef long long L __attribute__((vector_size(8 * N)));
    typedef float F __attribute__((vector_size(4 * N)));
};

}  // namespace tq
