"""python3 -m taliqor: score, report, build-norms, loso, progress.

Exit status, as the taliqor command's: 0 done, 1 the run failed or a value
was refused (missing norms, an age the library refuses, --every 0, ...), 2 a
command line that cannot be understood.  Every refusal comes before the
output's size is announced.
"""
from __future__ import annotations

import argparse
import json
import re
import shlex
import sys
from pathlib import Path

from . import _headers as H
from ._constants import COLOUR_LIMIT_Z

FAILED = 1  # argparse exits 2 itself for a command line it cannot understand


def _eyes(text: str) -> int:
    from .session import eyes_state
    try:
        return eyes_state(text)
    except ValueError:
        raise argparse.ArgumentTypeError("eyes must be closed or open (or 0 or 1, any case)") from None


def _every(text: str) -> int:
    # A whole number is understood; whether it is at least 1 is the value's judgement (exit 1), as for the command.
    if not re.fullmatch(r"[+-]?\d+", text):
        raise argparse.ArgumentTypeError(f"--every must be a whole number, not {text!r}")
    return int(text)


def _years(text: str) -> float:
    # As the command reads an age: digits with an optional fraction (no exponent, no "inf"); the library
    # judges the range.
    if not re.fullmatch(r"-?(\d+\.?\d*|\.\d+)", text):
        raise argparse.ArgumentTypeError(f"--age must be a number of years such as 30 or 7.5, not {text!r}")
    return float(text)


def _npy(text: str) -> str:
    if Path(text).suffix != ".npy":
        raise argparse.ArgumentTypeError(f"--out must name a .npy file (its sidecar is written beside it as .json), "
                                         f"not {text!r}")
    return text


def _colour_limit(text: str) -> float:
    try:
        v = float(text)
    except ValueError:
        v = float("nan")
    if not (v > 0 and v < float("inf")):
        raise argparse.ArgumentTypeError(f"--colour-limit must be a positive number of Z, not {text!r}")
    return v


def _labels(text: str) -> list[str]:
    items = [t.strip() for t in text.split(",")]
    if not all(items):
        raise argparse.ArgumentTypeError(f"empty channel name in {text!r}")
    return items


def _hardware(text: str) -> int:
    # The bounds of the taliqor command's --hardware: far beyond every curve, well inside int32.
    try:
        code = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"--hardware must be a whole number, not {text!r}") from None
    if not -1000000 <= code <= 1000000:
        raise argparse.ArgumentTypeError("--hardware code out of range")
    return code


def _read_raw(path: str):
    import mne

    from ._files import require_recording_file
    require_recording_file(path)  # before MNE opens it: a FIFO would block it, /dev/zero never end
    return mne.io.read_raw(path, preload=True, verbose="ERROR")


def _recording_args(p: argparse.ArgumentParser) -> None:
    p.add_argument("recording", help="any recording MNE reads (EDF, BDF, FIF, BrainVision, ...)")
    p.add_argument("--age", type=_years, required=True, help="years, such as 30 or 7.5")
    p.add_argument("--eyes", type=_eyes, required=True, help="open or closed")
    p.add_argument("--hardware", type=_hardware, default=0, help="amplifier code (default 0, no correction)")
    p.add_argument("--channels", type=_labels, help="2 or 4 sites, e.g. O1,O2 (default all 19)")
    p.add_argument("--library", help="libtaliqor.so to load (default: TALIQOR_LIBRARY, else the installed "
                                     "library, the checkout's build/bin or the system's)")
    p.add_argument("--norms", help="score against the twelve database files in this folder "
                                   "(default: TQNORM beside the library)")
    p.add_argument("--allow-missing-norms", action="store_true",
                   help="score even where the database has no norms for the age and eyes state "
                        "(those rows are marked \"no norms\")")
    p.add_argument("--allow-nonfinite", action="store_true",
                   help="feed NaN or infinite samples to the library instead of stopping at the first")


def _check_every(a) -> None:
    if a.every is not None and a.every < 1:
        raise ValueError("--every must be a whole number of at least 1")


def _score(a, raw, every: int | None, on_open=None):
    from .raw import score_raw
    return score_raw(raw, a.age, a.eyes, hardware=a.hardware, channels=a.channels, every=every, library=a.library,
                     norms=a.norms, allow_missing_norms=a.allow_missing_norms, allow_nonfinite=a.allow_nonfinite,
                     on_open=on_open)


def _table_args(p: argparse.ArgumentParser) -> None:
    p.add_argument("--table", required=True, help="CSV listing the recordings, one per row")
    p.add_argument("--path-template", default="{path}",
                   help="recording path from the row's columns, e.g. '{Subject}_1.edf' (default '{path}')")
    p.add_argument("--age-column", default="age")
    g = p.add_mutually_exclusive_group()
    g.add_argument("--eyes", type=_eyes, help="eyes state of every recording (open or closed)")
    g.add_argument("--eyes-column", default="eyes", help="column with closed/open or 0/1 (default 'eyes')")
    p.add_argument("--subject-column", help="column naming the subject (default: recording file stem)")
    p.add_argument("--settle", type=float, default=None, help="seconds left out at the start of each recording")
    p.add_argument("--reject-uv", type=float, help="leave out samples within half a second of any |value| above this")
    p.add_argument("--keep-artifacts", action="store_true",
                   help="pool samples the artifact detector flags too (default: left out, docs/artifacts.md)")
    p.add_argument("--partitions", type=int, help="Dask partitions (default one per recording)")
    p.add_argument("--workers", type=int, help="local worker processes (default: one per core)")
    p.add_argument("--scheduler", help="address of a Dask distributed scheduler (default: local processes)")
    p.add_argument("--scheduler-timeout", type=float, default=30.0,
                   help="seconds to wait for the scheduler and its first worker (default 30)")
    p.add_argument("--library", help="libtaliqor.so beside whose tools library the recordings are measured")
    p.add_argument("--progress", metavar="FILE",
                   help="write a line per measured recording to FILE (default: standard error)")


def _recordings(a):
    from .builder import read_table
    return read_table(a.table, a.path_template, a.age_column, a.eyes,
                      a.eyes_column if a.eyes is None else "eyes", a.subject_column)


def _listed_twice(recs, table) -> bool:
    """Names every row that lists a recording again (one recording counted twice
    would weigh one subject as two); True when there is one."""
    from .builder import duplicate_rows
    repeated = duplicate_rows(recs, table)
    for p in repeated:
        print(f"taliqor: {p}", file=sys.stderr)
    if repeated:
        print(f"taliqor: {table} lists {len(repeated)} recording(s) more than once: keep one row of each; "
              "nothing written", file=sys.stderr)
    return bool(repeated)


def _measure(a, recs, merged):
    from .builder import DEFAULT_SETTLE_S, measure_all
    return measure_all(recs, settle_s=DEFAULT_SETTLE_S if a.settle is None else a.settle, reject_uv=a.reject_uv,
                       keep_artifacts=a.keep_artifacts, library=a.library, partitions=a.partitions,
                       scheduler=a.scheduler, workers=a.workers, merged=merged, timeout=a.scheduler_timeout,
                       progress=a.progress or True)


def _note_absent_sites(sc) -> None:
    absent = [H.POSITION_LABELS[p] for p in range(H.POSITIONS) if sc.nch == H.POSITIONS and p not in sc.positions]
    if absent:
        print(f"note: the recording lacks {', '.join(absent)}: scored as channels without a site, "
              "their rows marked \"no norms\"")


def _print_norms(session, chosen_by: str, age: float) -> None:
    """The database scored against, as the command prints it before scoring."""
    cov = session.coverage
    synthetic = ", synthetic: its figures mean nothing clinically" if cov.synthetic else ""
    print(f"Norms: {cov.database} ({chosen_by}{synthetic}), {cov.subject_text(age)}")
    if not cov.complete():
        print(f"No norms for {cov.missing_text()}: those rows hold 0.0, marked \"no norms\" below and in the sidecar")


def cmd_score(a) -> int:
    from .sidecar import check_targets, save
    from .summary import summary_table
    _check_every(a)
    raw = _read_raw(a.recording)
    out = Path(a.out or Path(a.recording).with_suffix("").name + ".zscores.npy")
    check_targets(out, [a.recording])

    def announce(session, every: int) -> None:
        # The library has taken the inputs and the norms were checked: nothing is refused from here on.
        _print_norms(session, "--norms" if a.norms else "beside the library", a.age)
        rows, frames = 3 * session.nch + 3 * session.npairs, (raw.n_times - 1) // every + 1
        print(f"Writing {out}: {frames} frames (1 in {every} samples) x {rows} rows x {H.BANDS} float32 = "
              f"{frames * rows * H.BANDS * 4 / 1e6:.1f} MB" + ("; --every 1 writes every sample" if every > 1 else ""),
              flush=True)

    # As the taliqor command: about 10 frames a second unless told.
    sc = _score(a, raw, a.every, on_open=announce)
    out, side = save(sc, out, "python3 -m taliqor score", inputs=[a.recording])
    print(summary_table(sc).to_text())
    _note_absent_sites(sc)
    print(f"wrote {out} ({len(sc.frames)} frames) and {side}")
    return 0


def cmd_report(a) -> int:
    from .report import report
    _check_every(a)
    raw = _read_raw(a.recording)
    sc = _score(a, raw, a.every or max(1, int(raw.info["sfreq"]) // 20))
    out = Path(a.out or Path(a.recording).with_suffix("").name + ".report.png")
    report(sc, out, bands=a.bands, trace_channels=a.trace_channels, pdf=a.pdf, settle_s=a.settle,
           colour_limit=a.colour_limit)
    _note_absent_sites(sc)
    print(f"wrote {out}" + (f" and {out.with_suffix('.pdf')}" if a.pdf else ""))
    return 0


class _Stopped(BaseException):
    """SIGTERM or SIGHUP: unwinds like Ctrl-C, so that workers and temporary files go."""


def _stop_on_signals():
    import signal

    def stop(signum, frame):
        raise _Stopped(signum)
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, stop)


def cmd_build_norms(a) -> int:
    import os
    import shutil
    import tempfile

    from .builder import DEFAULT_SETTLE_S, BuildError, check_recording, interrupted_text, write_norms
    _stop_on_signals()
    # Every temporary file of this run and of its local workers lives here,
    # and goes however the run ends.
    scratch = tempfile.mkdtemp(prefix="taliqor-build-norms-")
    saved = os.environ.get("TMPDIR"), tempfile.tempdir
    os.environ["TMPDIR"] = tempfile.tempdir = scratch
    try:
        recs = _recordings(a)
        if not recs:
            print(f"taliqor: {a.table} lists no recordings; nothing written", file=sys.stderr)
            return 1
        print(f"checking {len(recs)} recordings listed in {a.table}", file=sys.stderr)
        problems = [p for p in map(check_recording, recs) if p]
        if problems:
            for p in problems:
                print(f"taliqor: {p}", file=sys.stderr)
            print(f"taliqor: {len(problems)} of {len(recs)} recordings cannot be used: mend or remove them from "
                  f"{a.table}; nothing written", file=sys.stderr)
            return 1
        if _listed_twice(recs, a.table):
            return 1
        where = f"the Dask scheduler at {a.scheduler}" if a.scheduler else "local worker processes"
        print(f"measuring {len(recs)} recordings on {where}", file=sys.stderr)
        total = _measure(a, recs, merged=True)
        out, info = write_norms(a.out, total, {"settle_s": DEFAULT_SETTLE_S if a.settle is None else a.settle,
                                               "reject_uv": a.reject_uv, "keep_artifacts": a.keep_artifacts,
                                               "command": "python3 -m taliqor " + shlex.join(sys.argv[1:])})
    except BuildError as e:
        print(f"taliqor: {e}; nothing written", file=sys.stderr)
        return 1
    except (KeyboardInterrupt, _Stopped) as e:
        print(f"taliqor: {interrupted_text(e)}", file=sys.stderr)
        return 1
    finally:
        if saved[0] is None:
            del os.environ["TMPDIR"]
        else:
            os.environ["TMPDIR"] = saved[0]
        tempfile.tempdir = saved[1]
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"wrote the twelve database files and provenance.json to {out}")
    art = info["artifacts"]
    print(f"  artifacts: {art['seconds']:.1f} s flagged ({100 * art['share']:.1f} % of the time after settling), "
          + ("left out of the norms (--keep-artifacts keeps them)" if art["left_out"] else "kept (--keep-artifacts)"))
    for name, g in info["groups"].items():
        print(f"  {name}: {len(g['recordings'])} recordings, up to {g['values_per_cell_max']} values per cell")
    return 0


def cmd_loso(a) -> int:
    from ._files import write_atomic
    from .loso import leave_one_out
    recs = _recordings(a)
    if _listed_twice(recs, a.table):
        return 1
    partials = _measure(a, recs, merged=False)
    result = leave_one_out(recs, partials, library=a.library, settle_s=5.0 if a.settle is None else a.settle,
                           scheduler=a.scheduler, workers=a.workers, progress=a.progress or True,
                           keep_artifacts=a.keep_artifacts)
    total = result.pop("total")
    if a.norms_out:
        from .builder import database
        from .normdb import write_database
        write_database(a.norms_out, database(total))
    text = json.dumps(result, indent=2) + "\n"
    if a.out:
        write_atomic(a.out, lambda f: f.write(text.encode()))
    print(result["table"])
    return 0


def cmd_progress(a) -> int:
    from .progress import progress, table_text
    rows = progress(a.folders, picture=a.out, table=a.table)
    if a.table is None:
        sys.stdout.write(table_text(rows))
    return 0


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(prog="python3 -m taliqor", description="Live EEG Z-scores through the taliqor library.")
    sub = ap.add_subparsers(dest="command", required=True)

    p = sub.add_parser("score", help="Z-scores of a recording, saved as NPY frames with a JSON sidecar")
    _recording_args(p)
    p.add_argument("--every", type=_every, help="keep every N-th frame (default: rate/10, about 10 a second; "
                                                "1 keeps every sample's)")
    p.add_argument("--out", type=_npy, help="output .npy (default RECORDING-STEM.zscores.npy); its sidecar "
                                            "FILE.json beside it")
    p.set_defaults(func=cmd_score)

    p = sub.add_parser("report", help="one picture of a recording's Z-scores")
    _recording_args(p)
    p.add_argument("--every", type=_every, help="frames kept for the time courses (default: 20 per second)")
    p.add_argument("--bands", type=_labels, help="bands of the time courses, by name (default delta,theta,alpha,beta)")
    p.add_argument("--trace-channels", type=_labels, help="channels of the time courses (default Fz,Cz,Pz,O1)")
    p.add_argument("--settle", type=float, default=5.0, help="seconds left out of the means (default 5)")
    p.add_argument("--pdf", action="store_true", help="also write a PDF beside the PNG")
    p.add_argument("--colour-limit", type=_colour_limit, default=None,
                   help=f"Z at the ends of every colour scale (default {COLOUR_LIMIT_Z:g}, as the live view)")
    p.add_argument("--out", help="output .png (default RECORDING-STEM.report.png)")
    p.set_defaults(func=cmd_report)

    p = sub.add_parser("build-norms", help="a normative database from recordings of healthy subjects")
    p.add_argument("out", help="folder for the twelve files (use it as TQNORM)")
    _table_args(p)
    p.set_defaults(func=cmd_build_norms)

    p = sub.add_parser("loso", help="leave-one-subject-out check of norms built from a table of recordings")
    _table_args(p)
    p.add_argument("--out", help="write the full result as JSON")
    p.add_argument("--norms-out", help="also write the database of all recordings to this folder")
    p.set_defaults(func=cmd_loso)

    p = sub.add_parser("progress", help="the trend over one person's training sessions (taliqor train --session "
                                        "records), as the taliqor command's progress")
    p.add_argument("folders", nargs="+", metavar="DIR", help="a record of taliqor train --session")
    p.add_argument("--out", help="draw the trend into this .png, .svg or .pdf (matplotlib)")
    p.add_argument("--table", help="write the table into this TSV (default: standard output)")
    p.set_defaults(func=cmd_progress)

    a = ap.parse_args(argv)  # a command line it cannot understand: status 2
    from .session import TaliqorError
    try:
        return a.func(a)
    except (ValueError, OSError, TaliqorError) as e:
        print(f"taliqor: {e}", file=sys.stderr)
        return FAILED


if __name__ == "__main__":
    sys.exit(main())
