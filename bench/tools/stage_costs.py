#!/usr/bin/env python3
"""Cost of each per-sample stage of a 19-channel 2048/s session.

Runs `bench_taliqor --stages ISA SECONDS` (the pre-filter, demodulator and
one build of the scorer over real EEG, inside runStages) under a profiler and
splits what it measured by stage: pre-filter, oscillators and cascades, ring
row, channel measures, pair measures, coherence, Z-scores, copy-out, call.
Every instruction address is mapped through its whole inline chain
(addr2line -i), innermost frame first, to the first frame a rule below
recognises, so that inlined helpers count towards the stage that uses them.

  stage_costs.py --build BUILD --isa 1 --seconds 20 --tool perf       # CPU time
  stage_costs.py --build BUILD --isa 1 --seconds 1 --tool callgrind   # instructions
  stage_costs.py --build BUILD --isa 2 --seconds 5 --silence 150      # zeros after 150 s of zeros

perf samples the CPU clock (wall-clock noise of a shared machine included;
pin with --cpu); callgrind counts executed instructions, which repeat
exactly.  Both print, per stage, the cost per call (ns or instructions) and
its share.
"""
import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

STAGES = ["pre-filter", "oscillators and cascades", "ring row", "channel measures", "  of which log10",
          "pair measures", "  of which |atan2|", "coherence", "Z-scores", "copy-out", "call"]
RATE = 2048
HERE = os.path.dirname(os.path.abspath(__file__))
FAST_PATH = os.path.join(HERE, "..", "..", "src", "measures", "fastPath.h")


def source_lines(path):
    with open(path, encoding="utf-8") as f:
        return f.read().split("\n")


class Rules:
    """Stage of one inline frame (function, file, line), or None."""

    def __init__(self):
        self.fast = source_lines(FAST_PATH)
        text = "\n".join(self.fast)

        def line_of(anchor):
            return text[: text.index(anchor)].count("\n") + 1

        self.channel_from = line_of("// Channel measures, then")
        self.pairs_from = line_of("double(*const twice[")

    def fast_path(self, func, line):
        src = self.fast[line - 1] if 0 < line <= len(self.fast) else ""
        if "storeZ" in func:
            return "Z-scores"
        if re.search(r"atan2Pos|atan2Odd|absAtan2Vec|lookup12", func):
            return "  of which |atan2|"
        if re.search(r"log10Pos|log10Odd|log10Vec", func):
            return "  of which log10"
        if re.search(r"pairInputs|pairValues|pairChunk", func) and re.search(r"twiceOld|oldI|oldQ|oIi|oQi|oldCo|oldQu", src):
            return "ring row"  # the outgoing sample's cross-spectra, formed again
        if "pairChunk" in func and re.search(r"coherenceScores|load<D>\(v\.den", src):
            return "coherence"  # the second pass's loads
        if re.search(r"pairChunk|pairInputs|pairValues|blend|angles|zeroPhases|farPhases|farScores|gatherLanes|"
                     r"crossSpectrumLanes|firstLanes", func):
            return "pair measures"
        if re.search(r"storeRowOrZeros|copyRows|copyPairRows|copyRow", func):
            return "copy-out"
        if "twiceRow" in func:
            return "pair measures"
        if "pairSums" in func:
            return "Z-scores" if "storeZ" in src else "ring row"
        if "coherenceScores" in func:
            return "Z-scores" if "storeZ" in src else "coherence"
        if "scoreSampleBody" in func:
            if "storeRowOrZeros" in src or "none" in src:
                return "copy-out"
            if re.search(r"storeZ|means\[3\]|invs\[3\]", src):
                return "Z-scores"
            if "ringPos" in src or "restartSums" in src:
                return "ring row"
            if line < self.channel_from:
                return "ring row"
            if line < self.pairs_from:
                return "channel measures"
            return "pair measures"
        return None  # loads, stores, masks: count for the caller

    def frame(self, func, path, line):
        name = os.path.basename(path)
        if name == "demodKernel.h":
            return "oscillators and cascades"
        if name == "compDemod.cpp":
            return "oscillators and cascades" if "demodulate" in func else "pre-filter"
        if name == "fastPath.h":
            return self.fast_path(func, line)
        if name == "measures.cpp":
            return "ring row" if "restartSums" in func else "call"
        if name == "bench_taliqor.cpp":
            return "call"
        return None


def library_stage(symbol):
    """Stage of a sample in a shared library, by symbol."""
    if re.search(r"sincos|^__sin|^__cos|^sin$|^cos$", symbol):
        return "oscillators and cascades"
    if "atan2" in symbol:
        return "  of which |atan2|"
    if "log10" in symbol or "__ieee754_log" in symbol or "kernel_standard" in symbol:
        return "  of which log10"
    return None


def inline_chains(binary, addresses):
    """address -> [(function, file, line)], innermost first."""
    if not addresses:
        return {}
    out = subprocess.run(["addr2line", "-a", "-i", "-f", "-C", "-e", binary],
                         input="\n".join("%x" % a for a in addresses), capture_output=True, text=True,
                         check=True).stdout.split("\n")
    chains, current, i = {}, None, 0
    while i < len(out):
        row = out[i]
        if row.startswith("0x"):
            current = int(row, 16)
            chains[current] = []
            i += 1
            continue
        if current is not None and i + 1 < len(out):
            where = out[i + 1]
            m = re.match(r"(.*):(\d+)", where.split(" (discriminator")[0])
            if m:
                chains[current].append((row, m.group(1), int(m.group(2))))
            i += 2
            continue
        i += 1
    return chains


def classify(binary, costs):
    """costs: {file address: cost} in the binary -> {stage: cost}, unmapped cost."""
    rules = Rules()
    chains = inline_chains(binary, sorted(costs))
    by_stage, unmapped = collections.Counter(), 0
    for addr, cost in costs.items():
        stage = None
        for func, path, line in chains.get(addr, []):
            stage = rules.frame(func, path, line)
            if stage:
                break
        if stage:
            by_stage[stage] += cost
        else:
            unmapped += cost
    return by_stage, unmapped


def symbol_addresses(binary):
    out = subprocess.run(["nm", binary], capture_output=True, text=True, check=True).stdout
    table = {}
    for row in out.split("\n"):
        parts = row.split()
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    return table


def stages_command(args):
    return [os.path.join(args.build, "bin", "bench_taliqor"), "--stages", str(args.isa), str(args.seconds),
            str(args.silence)]


def run_perf(args, tmp):
    data = os.path.join(tmp, "perf.data")
    # perf starts with its events off; bench_taliqor turns them on around
    # runStages through these fifos.
    ctl, ack = os.path.join(tmp, "perf.ctl"), os.path.join(tmp, "perf.ack")
    os.mkfifo(ctl)
    os.mkfifo(ack)
    env = dict(os.environ, TALIQOR_PERF_CTL=ctl, TALIQOR_PERF_ACK=ack)
    subprocess.run(["perf", "record", "-q", "-D", "-1", "--control", "fifo:%s,%s" % (ctl, ack), "-F",
                    str(args.frequency), "-e", "cpu-clock", "-o", data, "--", "taskset", "-c", str(args.cpu)] +
                   stages_command(args), check=True, stdout=subprocess.DEVNULL, env=env)
    script = subprocess.run(["perf", "script", "--no-demangle", "-i", data, "-F", "ip,sym,symoff,dso"],
                            capture_output=True, text=True, check=True).stdout
    binary = stages_command(args)[0]
    symbols = symbol_addresses(binary)
    in_binary, libs = collections.Counter(), collections.Counter()
    for row in script.split("\n"):
        m = re.match(r"\s*[0-9a-f]+ (\S+)\+0x([0-9a-f]+) \((.*)\)", row)
        if not m:
            continue
        sym, off, dso = m.group(1), int(m.group(2), 16), m.group(3)
        if os.path.basename(dso) == "bench_taliqor":
            if sym in symbols:
                in_binary[symbols[sym] + off] += 1
        else:
            stage = library_stage(sym)
            if stage:
                libs[stage] += 1
    by_stage, _ = classify(binary, in_binary)
    by_stage.update(libs)
    # Each sample stands for 1/F s of CPU; perf counted inside runStages only.
    calls = args.seconds * RATE
    return {s: c / args.frequency / calls * 1e9 for s, c in by_stage.items()}, "ns"


def run_callgrind(args, tmp):
    out = os.path.join(tmp, "callgrind.out")
    subprocess.run(["valgrind", "--tool=callgrind", "--toggle-collect=*runStages*", "--dump-instr=yes",
                    "--dump-line=no", "--compress-pos=no", "--compress-strings=no", "--callgrind-out-file=" + out] +
                   stages_command(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    binary = stages_command(args)[0]
    per_obj = collections.defaultdict(collections.Counter)
    fn_of_addr = {}
    ob = fn = ""
    skip_next = False
    with open(out, encoding="utf-8", errors="replace") as f:
        for row in f:
            if row.startswith("ob="):
                ob = row[3:].strip()
            elif row.startswith("fn="):
                fn = row[3:].strip()
            elif row.startswith("calls="):
                skip_next = True  # the next cost line is the callee's, inclusive
            elif row.startswith("0x"):
                if skip_next:
                    skip_next = False
                    continue
                addr, ir = row.split()[:2]
                per_obj[ob][int(addr, 16)] += int(ir)
                fn_of_addr[(ob, int(addr, 16))] = fn
    # The PIE binary's load base: runStages' lowest executed address is its entry.
    symbols = symbol_addresses(binary)
    entry = next(v for k, v in symbols.items() if "runStages" in k and not k.endswith("kCols"))
    mine = next(o for o in per_obj if os.path.basename(o) == "bench_taliqor")
    run_addrs = [a for (o, a), f in fn_of_addr.items() if o == mine and "runStages" in f]
    base = min(run_addrs) - entry
    by_stage, _ = classify(binary, {a - base: c for a, c in per_obj[mine].items()})
    for o, costs in per_obj.items():
        if o == mine:
            continue
        for a, c in costs.items():
            stage = library_stage(fn_of_addr.get((o, a), ""))
            if stage:
                by_stage[stage] += c
    calls = args.seconds * RATE  # inside runStages only
    return {s: c / calls for s, c in by_stage.items()}, "instructions"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", required=True, help="build directory with bin/bench_taliqor")
    ap.add_argument("--isa", type=int, default=0, help="scorer build: 0 baseline, 1 AVX2, 2 AVX-512")
    ap.add_argument("--seconds", type=int, default=20, help="seconds of signal after the first")
    ap.add_argument("--silence", type=int, default=0,
                    help="seconds of zeros before the profiled ones; the profiled seconds are zeros too")
    ap.add_argument("--tool", choices=["perf", "callgrind"], default="perf")
    ap.add_argument("--cpu", type=int, default=1, help="CPU to pin the perf run to")
    ap.add_argument("--frequency", type=int, default=10000, help="perf samples per CPU second")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="stage_costs.") as tmp:
        costs, unit = (run_perf if args.tool == "perf" else run_callgrind)(args, tmp)
    # The parts "of which" count towards the stage above them too.
    costs["channel measures"] = costs.get("channel measures", 0.0) + costs.get("  of which log10", 0.0)
    costs["pair measures"] = costs.get("pair measures", 0.0) + costs.get("  of which |atan2|", 0.0)
    total = sum(c for s, c in costs.items() if not s.startswith("  "))
    print("19 channels, 2048/s, scorer build %d, %s per call, %s%s" %
          (args.isa, unit, args.tool, ", zeros after %d s of them" % args.silence if args.silence else ""))
    for s in STAGES:
        c = costs.get(s, 0.0)
        print("  %-26s %10.1f  %5.1f%%" % (s, c, 100.0 * c / total if total else 0.0))
    print("  %-26s %10.1f" % ("total", total))
    return 0


if __name__ == "__main__":
    sys.exit(main())
