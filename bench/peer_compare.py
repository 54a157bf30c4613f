"""Side by side: the library, one sample per ComputeOutput call from a C++
driver (bench_run), and a block-vectorised NumPy/SciPy computation of the same
measures and Z-scores, written from the documentation of what the library
computes.  Both run on the same input in the same run; the script checks that
they agree and prints the timing ratio.

    /usr/bin/python3 bench/peer_compare.py --build build-perf [--rate 2048]
        [--seconds 60] [--nch 19] [--file eegmat/Subject00_1.edf]

Needs numpy, scipy and mne from Debian (python3-numpy python3-scipy
python3-mne).  The recordings are looked for in ../shared/data/eeg beside the
repository; without them a clearly labelled synthetic signal is used.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy import signal

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
EEG_DIR = os.path.join(REPO, "..", "shared", "data", "eeg")

# Band table: centre Hz, half-width Hz, low-pass order.
BANDS = [(2.5, 1.5, 4), (6.0, 2.0, 5), (10.0, 2.0, 6), (18.5, 6.5, 16), (27.5, 2.5, 6),
         (13.5, 1.5, 5), (16.5, 1.5, 4), (21.5, 3.5, 9), (9.0, 1.0, 3), (11.0, 1.0, 3)]
RATIOS = [(0, 1), (0, 2), (0, 3), (0, 4), (1, 2), (1, 3), (1, 4), (2, 3), (2, 4), (3, 4)]
LABELS = ["Fp1", "Fp2", "F7", "F3", "Fz", "F4", "F8", "T3", "C3", "Cz",
          "C4", "T4", "T5", "P3", "Pz", "P4", "T6", "O1", "O2"]
COLUMNS = {2: [17, 18], 4: [0, 1, 17, 18], 19: list(range(19))}
NORM_MEAN, NORM_SD = np.float32(0.5), np.float32(1.5)  # the driver's database


def load_input(path, rate, seconds, nch):
    """float32 samples (n, nch) at `rate` and a description of the source."""
    if os.path.exists(path):
        import mne
        raw = mne.io.read_raw_edf(path, preload=True, verbose="error")
        names = {n.replace("EEG ", "").rstrip(". "): n for n in raw.ch_names}
        data = raw.get_data(picks=[names[l] for l in LABELS]) * 1e6  # volts to microvolts
        fs = int(round(raw.info["sfreq"]))
        g = np.gcd(rate, fs)
        data = signal.resample_poly(data, rate // g, fs // g, axis=1)
        what = os.path.relpath(path, EEG_DIR)
    else:
        print(f"note: {path} not found; using a SYNTHETIC signal", file=sys.stderr)
        rng = np.random.default_rng(7)
        t = np.arange(int(seconds * rate)) / rate
        data = (20 * np.sin(2 * np.pi * 10 * t + 0.3 * np.arange(19)[:, None])
                + rng.normal(0, 5, (19, t.size)))
        what = "SYNTHETIC alpha + noise"
    n = int(seconds * rate)
    reps = -(-n // data.shape[1])
    data = np.tile(data, (1, reps))[:, :n]  # loop a short recording
    return np.ascontiguousarray(data[COLUMNS[nch]].T, dtype=np.float32), what


def band_sos(order, sr, half_width):
    """All-pole Butterworth low-pass as cascaded sections sharing one input
    gain, unity at 0 Hz, magnitude^2 1 / (1 + (sin(w/2) / sin(wc/2))^(2N));
    sections [g, 0, 0, 1, -a1, -a2]."""
    T = np.float32(1.0 / sr)
    s = np.sin(np.pi * float(T) * float(np.float32(half_width)))
    M = order // 2
    rows, G = [], 1.0
    d = np.pi / order
    for i in range(M):
        b = s * np.sin(i * d + d / 2)
        c = 1 - s * s
        h = (np.sqrt(c * c + 4 * b * b) - c) * 0.5
        q = np.sqrt(h + 1) + np.sqrt(h)
        a1 = 2 * (2 * b * b / h - 1) / (q * q)
        a2 = -1 / q ** 4.0
        G *= (1 - a1) - a2
        rows.append((a1, a2))
    if order % 2:
        a1 = (2 * s * s + 1) - 2 * s * np.sqrt(s * s + 1)
        G *= 1 - a1
        rows.append((a1, 0.0))
    g = G ** (1.0 / len(rows))
    return np.array([[g, 0, 0, 1, -a1, -a2] for a1, a2 in rows])


def peer(x, sr, keep_every, block=2048):
    """Z-scores (zap zrp zpr zaa zco zpha, flattened per kept sample) of
    every keep_every-th sample, computed block by block over the recording."""
    n, nch = x.shape
    pi_, pj_ = np.triu_indices(nch, 1)
    npairs = pi_.size
    W = sr // 2
    pre = signal.butter(3, 0.5, "highpass", fs=sr, output="sos")
    pre_zi = np.zeros((pre.shape[0], 2, nch))
    sos = [band_sos(o, sr, hw) for _, hw, o in BANDS]
    zis = [np.zeros((s.shape[0], 2, 2 * nch)) for s in sos]
    steps = np.array([6.283185307179586 * np.float32(c) / sr for c, _, _ in BANDS])
    phase0 = np.zeros(10)
    # The last W values of power, co- and quad-spectrum, for the window sums.
    tail_p = np.zeros((W, nch, 10))
    tail_c = np.zeros((W, npairs, 10))
    tail_q = np.zeros((W, npairs, 10))
    mean, sd = np.float64(NORM_MEAN), np.float64(NORM_SD)
    out = []
    for start in range(0, n, block):
        xb = x[start:start + block].astype(np.float64)
        B = xb.shape[0]
        f, pre_zi = signal.sosfilt(pre, xb, axis=0, zi=pre_zi)
        f = f.astype(np.float32).astype(np.float64)  # the library keeps it as float
        I = np.empty((B, nch, 10))
        Q = np.empty((B, nch, 10))
        for k in range(10):
            # The oscillator phase grows by one step per sample, added one by one.
            ph = np.cumsum(np.concatenate(([phase0[k]], np.full(B, steps[k]))))[1:]
            phase0[k] = ph[-1]
            mixed = np.concatenate((f * np.cos(ph)[:, None], f * np.sin(ph)[:, None]), axis=1)
            y, zis[k] = signal.sosfilt(sos[k], mixed, axis=0, zi=zis[k])
            I[:, :, k], Q[:, :, k] = y[:, :nch], y[:, nch:]
        P = 2.0 * (I * I + Q * Q)
        Ii, Ij, Qi, Qj = I[:, pi_], I[:, pj_], Q[:, pi_], Q[:, pj_]
        C = 2.0 * (Ii * Ij + Qi * Qj)
        S = 2.0 * (Ii * Qj - Qi * Ij)

        # Samples of this block to report, and their window sums.
        t = np.arange(start, start + B)
        pick = np.nonzero((t + 1) % keep_every == 0)[0]
        if pick.size:
            def window_sums(tail, now):
                cs = np.cumsum(np.concatenate((tail, now)), axis=0)
                cs = np.concatenate((np.zeros((1,) + cs.shape[1:]), cs))
                return cs[pick + W + 1] - cs[pick + 1]
            ps, cs, qs = window_sums(tail_p, P), window_sums(tail_c, C), window_sums(tail_q, S)
            A = P[pick]  # no band correction for amplifier code 0
            total = A[..., 0] + A[..., 1] + A[..., 2] + A[..., 3] + A[..., 4]
            rel = 100.0 * A / total[..., None]
            ratio = np.stack([A[..., a] / A[..., b] for a, b in RATIOS], axis=-1)
            with np.errstate(divide="ignore", invalid="ignore"):
                zap = (np.log10(A) - mean) / sd
                zrp = (np.log10(rel) - mean) / sd
                zpr = (np.log10(ratio) - mean) / sd
            Pi, Pj = A[:, pi_], A[:, pj_]
            zaa = (200.0 * ((Pi - Pj) / (Pi + Pj)) - mean) / sd
            zpha = (np.abs(np.arctan2(S[pick], C[pick])) * 57.29577951308232 - mean) / sd
            c, q = cs / W, qs / W
            coh = 100.0 * (c * c + q * q) / ((ps[:, pi_] / W) * (ps[:, pj_] / W))
            zco = (coh - mean) / sd
            zco[t[pick] + 1 < W] = 0.0  # the driver's arrays start at 0 and stay so
            for r in range(pick.size):
                out.append(np.concatenate([a[r].ravel() for a in (zap, zrp, zpr, zaa, zco, zpha)]))
        tail_p = np.concatenate((tail_p, P))[-W:]
        tail_c = np.concatenate((tail_c, C))[-W:]
        tail_q = np.concatenate((tail_q, S))[-W:]
    return np.array(out, dtype=np.float32)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(REPO, "build-perf"))
    ap.add_argument("--rate", type=int, default=2048)
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--nch", type=int, default=19, choices=(2, 4, 19))
    ap.add_argument("--file", default="eegmat/Subject00_1.edf")
    ap.add_argument("--every", type=int, default=97, help="compare every N-th sample's outputs")
    a = ap.parse_args()
    driver = os.path.join(a.build, "bin", "bench_run")
    if not os.path.exists(driver):
        sys.exit(f"{driver} not found: build with -DTALIQOR_BUILD_BENCH=ON first")

    x, what = load_input(os.path.join(EEG_DIR, a.file), a.rate, a.seconds, a.nch)
    n = x.shape[0]
    with tempfile.TemporaryDirectory() as tmp:
        raw, zout = os.path.join(tmp, "in.f32"), os.path.join(tmp, "z.f32")
        x.tofile(raw)
        res = subprocess.run([driver, raw, str(a.nch), str(a.rate), zout, str(a.every)],
                             check=True, capture_output=True, text=True)
        lib_cpu = float(res.stdout.split()[1])
        lib = np.fromfile(zout, dtype=np.float32)
    c0 = time.process_time()
    ref = peer(x, a.rate, a.every)
    peer_cpu = time.process_time() - c0
    lib = lib.reshape(ref.shape)

    both_nan = np.isnan(lib) & np.isnan(ref)
    fin = np.isfinite(lib) & np.isfinite(ref)
    same_inf = np.isinf(lib) & (lib == ref)
    mismatch = ~(both_nan | fin | same_inf)
    d = np.abs(lib[fin].astype(np.float64) - ref[fin])
    rel = d / np.maximum(1.0, np.abs(ref[fin]))
    agree = mismatch.sum() == 0 and rel.max() <= 1e-4

    print(f"input: {what}, {a.nch} channels at {a.rate}/s, {n} samples ({n / a.rate:.0f} s)")
    print(f"library (C entry points, one sample per call): {lib_cpu:.3f} CPU s, "
          f"{n / lib_cpu:,.0f} samples/s, {n / lib_cpu / a.rate:.1f}x real time, "
          f"{1e6 * lib_cpu / n:.2f} us/sample")
    print(f"NumPy/SciPy peer (blocks of 2048 samples):     {peer_cpu:.3f} CPU s, "
          f"{n / peer_cpu:,.0f} samples/s, {n / peer_cpu / a.rate:.1f}x real time, "
          f"{1e6 * peer_cpu / n:.2f} us/sample")
    print(f"ratio peer/library: {peer_cpu / lib_cpu:.1f}x")
    print(f"agreement over {ref.size:,} Z-scores of {ref.shape[0]} samples: "
          f"largest |difference| {d.max():.3g}, relative to max(1,|Z|) {rel.max():.3g}, "
          f"99.9th percentile {np.percentile(rel, 99.9):.3g}; "
          f"{int(mismatch.sum())} non-finite mismatches -> {'AGREE' if agree else 'DISAGREE'}")
    return 0 if agree else 1


if __name__ == "__main__":
    sys.exit(main())
