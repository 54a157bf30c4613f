"""Coefficients of the polynomial P in atan(u) = u + u*z*P(z), z = u*u, on
|u| <= 7/16, fitted at Chebyshev nodes in 60-digit arithmetic.  The
library's fast phase uses them; rerun to check or refit.

    /usr/bin/python3 bench/tools/fit_atan.py [degree]
"""
import sys

import mpmath as mp

mp.mp.dps = 60
deg = int(sys.argv[1]) if len(sys.argv) > 1 else 11
zmax = mp.mpf(7) ** 2 / 16 ** 2


def f(z):
    if z == 0:
        return mp.mpf(-1) / 3
    u = mp.sqrt(z)
    return (mp.atan(u) - u) / (u * z)


# Least squares at many Chebyshev nodes (close to minimax for a smooth f),
# weighted by the size of the term u*z*P relative to atan(u).
n = 4 * (deg + 1)
nodes = [zmax * (1 - mp.cos(mp.pi * (i + mp.mpf(1) / 2) / n)) / 2 for i in range(n)]
A = mp.matrix(n, deg + 1)
b = mp.matrix(n, 1)
for r, z in enumerate(nodes):
    for c in range(deg + 1):
        A[r, c] = z ** c
    b[r] = f(z)
coef = mp.lu_solve(A.T * A, A.T * b)
worst = max(abs(sum(coef[c] * z ** c for c in range(deg + 1)) - f(z)) * z
            for z in [zmax * i / 2000 for i in range(2001)])
print(f"// degree {deg}, largest |error| of u*z*P relative to u: {mp.nstr(worst, 3)}")
for c in range(deg + 1):
    print(f"    {float(coef[c])!r},")
