"""The trend over one person's training sessions, read from `taliqor train --session` records.

    from taliqor.progress import progress
    rows = progress(["week1", "week2"], picture="trend.png")

Each record's summary.json gives, per block of the plan, its frames, reward share
(rewarded frames / frames) and mean |Z| of the targets.  The sessions are put in
the order they started (the summary's "started", UTC).  Per session, over its
training blocks: the reward share (rewarded frames / frames) and the blocks'
mean |Z| weighted by their frames.  The same table as `taliqor progress`;
the picture is drawn with matplotlib (PNG, SVG or PDF, by the file's suffix).
"""
from __future__ import annotations

import json
import math
import os
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Sequence

from ._files import kind_of, write_atomic

FORMAT = "taliqor training summary 1"
COLUMNS = ("session", "started", "folder", "subject", "protocol", "block", "block_name", "kind", "frames", "complete",
           "reward_share", "mean_abs_z", "session_reward_share", "session_mean_abs_z")
_STARTED = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z")
NAN = float("nan")


class ProgressError(ValueError):
    """A folder that is not a record, a damaged record, or two people's records; says the fix."""


@dataclass
class Block:
    name: str
    kind: str
    frames: int
    complete: bool
    reward_share: float  # NaN: no frames
    mean_abs_z: float    # NaN: no frames or no finite target


@dataclass
class Record:
    folder: str
    started: str
    subject: str
    protocol: str
    blocks: list[Block] = field(default_factory=list)
    reward_share: float = NAN
    mean_abs_z: float = NAN


def _damaged(summary: Path, what: str, folder: str):
    return ProgressError(f"{summary}: {what}: the record is damaged; make it again with taliqor train --session, "
                         f"or leave {folder} out")


def _number_or_null(b: dict, key: str, where: str, summary: Path, folder: str) -> float:
    v = b.get(key, "absent")
    if v is None:
        return NAN
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        raise _damaged(summary, f"{where} has no '{key}' (a number or null)", folder)
    return float(v)


def _sort_key(started: str) -> str:
    fraction = started[20:-1] if len(started) > 20 else ""
    return started[:19] + "." + fraction.ljust(9, "0")


def read_record(folder: str | os.PathLike) -> Record:
    """One record, checked; ProgressError naming the file and the fix."""
    folder = str(folder)
    if not Path(folder).is_dir():
        raise ProgressError(f"{folder} is not a folder: name the folders that taliqor train --session wrote")
    summary = Path(folder) / "summary.json"
    if not summary.is_file():
        raise ProgressError(f"{folder} has no summary.json, so it is not a record of taliqor train --session: name "
                            "the folder that train --session DIR wrote (train writes summary.json at the end of a run)")
    try:
        j = json.loads(summary.read_bytes())
    except ValueError:
        raise _damaged(summary, "not valid JSON", folder) from None
    if not isinstance(j, dict) or j.get("format") != FORMAT:
        raise _damaged(summary, f'not a training summary (its "format" is not "{FORMAT}")', folder)
    started = j.get("started")
    if not isinstance(started, str):
        raise ProgressError(f'{summary} has no start time ("started"; a record of an earlier taliqor train): add '
                            f'"started": "YYYY-MM-DDTHH:MM:SSZ" (UTC) to it, or leave {folder} out')
    if not _STARTED.fullmatch(started):
        raise _damaged(summary, '"started" is not a UTC time such as 2026-12-17T06:31:05Z', folder)
    subject = j.get("subject", "")
    if not isinstance(subject, str):
        raise _damaged(summary, '"subject" is not text', folder)
    protocol = j.get("protocol_name") if isinstance(j.get("protocol_name"), str) else ""
    r = Record(folder, started, subject, protocol)

    blocks = j.get("blocks")
    if not isinstance(blocks, list) or not blocks:
        raise _damaged(summary, 'no "blocks" (a list of the plan\'s blocks)', folder)
    training_frames = rewarded = z_frames = 0
    z_sum = 0.0
    for i, b in enumerate(blocks):
        where = f"block {i + 1}"
        if not isinstance(b, dict) or not isinstance(b.get("name"), str) or not isinstance(b.get("kind"), str):
            raise _damaged(summary, f"{where} has no name or kind", folder)
        frames = b.get("frames")
        if isinstance(frames, bool) or not isinstance(frames, int) or frames < 0:
            raise _damaged(summary, f"{where} has no 'frames' (a whole number)", folder)
        block = Block(b["name"], b["kind"], frames, b.get("complete") is True,
                      _number_or_null(b, "reward_share", where, summary, folder),
                      _number_or_null(b, "mean_abs_z", where, summary, folder))
        if frames > 0 and not 0 <= block.reward_share <= 1:
            raise _damaged(summary, f"{where}'s reward_share is not a fraction of its frames", folder)
        if block.kind == "training" and frames > 0:
            training_frames += frames
            rewarded += round(block.reward_share * frames)  # the count the fraction was made of
            if math.isfinite(block.mean_abs_z):
                z_frames += frames
                z_sum += block.mean_abs_z * frames
        r.blocks.append(block)
    r.reward_share = rewarded / training_frames if training_frames else NAN
    r.mean_abs_z = z_sum / z_frames if z_frames else NAN
    return r


def read_records(folders: Sequence[str | os.PathLike], *, notes=sys.stderr) -> list[Record]:
    """The records in the order they started; refuses two people's, notes those that do not say whose."""
    records = sorted((read_record(f) for f in folders), key=lambda r: _sort_key(r.started))
    for a, b in zip(records, records[1:]):
        if _sort_key(a.started) == _sort_key(b.started):
            raise ProgressError(f"{a.folder} and {b.folder} started at the same moment ({b.started}): the same "
                                "session given twice? Name each session once")
    named = next((r for r in records if r.subject), None)
    if named is not None:
        for r in records:
            if r.subject and r.subject != named.subject:
                raise ProgressError(f'{named.folder} is a session of "{named.subject}" and {r.folder} one of '
                                    f'"{r.subject}": progress draws one person\'s sessions; name only that '
                                    "person's folders")
        for r in records:
            if not r.subject and notes is not None:
                print(f"taliqor: note: {r.folder} does not say whose session it is (train --subject); drawn as one "
                      f"of \"{named.subject}\"'s", file=notes)
    return records


def table_rows(records: Sequence[Record]) -> list[dict]:
    """A row per session and block, keyed by COLUMNS."""
    rows = []
    for s, r in enumerate(records, 1):
        for b, block in enumerate(r.blocks, 1):
            rows.append({"session": s, "started": r.started, "folder": r.folder, "subject": r.subject or "-",
                         "protocol": r.protocol or "-", "block": b, "block_name": block.name, "kind": block.kind,
                         "frames": block.frames, "complete": int(block.complete),
                         "reward_share": block.reward_share, "mean_abs_z": block.mean_abs_z,
                         "session_reward_share": r.reward_share, "session_mean_abs_z": r.mean_abs_z})
    return rows


def _cell(v) -> str:
    text = repr(v) if isinstance(v, float) else str(v)
    return re.sub(r"[\t\r\n]", " ", text) or "-"


def table_text(rows: Sequence[dict]) -> str:
    """The TSV: a header, then the rows."""
    return "".join("\t".join(_cell(row[c]) for c in COLUMNS) + "\n" for row in [dict(zip(COLUMNS, COLUMNS)), *rows])


def draw(records: Sequence[Record], out: str | os.PathLike) -> Path:
    """Reward share (top) and mean |Z| (bottom): a point per session and block, a line through the sessions."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    out = Path(out)
    fmt = out.suffix.lstrip(".").lower()
    if fmt not in ("png", "svg", "pdf"):
        raise ProgressError(f"--out {out}: name a .png, .svg or .pdf file for the picture")
    colours = {"training": "#1f77b4", "baseline": "#7f7f7f"}
    fig, axes = plt.subplots(2, 1, figsize=(10, 6.5), sharex=True)
    subject = next((r.subject for r in records if r.subject), "one person")
    sessions = f"{len(records)} session" + ("" if len(records) == 1 else "s")
    fig.suptitle(f"Training progress of {subject}, {sessions}\na point per block (blue training, grey baseline, "
                 "olive rest); red: the session, over its training blocks", fontsize=11)
    for ax, key, title in ((axes[0], "reward_share", "reward share of the frames"),
                           (axes[1], "mean_abs_z", "mean |Z| of the targets")):
        ax.set_title(title, loc="left", fontsize=10)
        for s, r in enumerate(records):
            n = len(r.blocks)
            for b, block in enumerate(r.blocks):
                v = getattr(block, key)
                if math.isfinite(v):
                    ax.plot(s + 0.1 + (b + 0.5) / n * 0.8, v, "o", color=colours.get(block.kind, "#bcbd22"))
        xs = [s + 0.5 for s, r in enumerate(records) if math.isfinite(getattr(r, key))]
        ys = [getattr(r, key) for r in records if math.isfinite(getattr(r, key))]
        ax.plot(xs, ys, "-", color="#d62728")
        ax.hlines(ys, [x - 0.4 for x in xs], [x + 0.4 for x in xs], color="#d62728", linewidth=2)
        ax.set_ylim(bottom=0)
    axes[0].set_ylim(0, 1)
    zs = [b.mean_abs_z for r in records for b in r.blocks if math.isfinite(b.mean_abs_z)]
    axes[1].set_ylim(0, max([1.0] + [math.floor(z * 2) / 2 + 0.5 for z in zs]))  # as the command's SVG
    axes[1].set_xticks([s + 0.5 for s in range(len(records))],
                       [f"{s + 1}: {r.started[:10]} {r.started[11:16]} UTC" for s, r in enumerate(records)])
    axes[1].set_xlim(0, max(len(records), 1))
    try:
        write_atomic(out, lambda f: fig.savefig(f, format=fmt, dpi=80))
    finally:
        plt.close(fig)
    return out


def _check_output(path: str | os.PathLike, inputs: Sequence[Path]) -> None:
    """An output is a new or regular file and none of the records' files."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return
    import stat
    if not stat.S_ISREG(st.st_mode):
        raise ProgressError(f"{path} exists and is {kind_of(st.st_mode)}: name a new file for the output")
    for i in inputs:
        try:
            si = os.stat(i)
        except OSError:
            continue
        if (si.st_dev, si.st_ino) == (st.st_dev, st.st_ino):
            raise ProgressError(f"{path} is the input {i}: name another file for the output")


def progress(folders: Sequence[str | os.PathLike], *, picture: str | os.PathLike | None = None,
             table: str | os.PathLike | None = None, notes=sys.stderr) -> list[dict]:
    """The table's rows (dicts keyed by COLUMNS) over the records in folders; optionally the picture and the TSV.

    Raises ProgressError (a ValueError) for a folder that is not a record, a damaged one, or two people's
    records; nothing is written then.
    """
    if picture is not None and Path(picture).suffix.lower() not in (".png", ".svg", ".pdf"):
        raise ProgressError(f"--out {picture}: name a .png, .svg or .pdf file for the picture")
    if picture is not None and table is not None and Path(picture) == Path(table):
        raise ProgressError("--out and --table name the same file: name two files")
    records = read_records(folders, notes=notes)
    rows = table_rows(records)
    inputs = [e for r in records for e in Path(r.folder).iterdir()]
    for out in (picture, table):
        if out is not None:
            _check_output(out, inputs)
    if picture is not None:
        draw(records, picture)
    if table is not None:
        text = table_text(rows)
        write_atomic(table, lambda f: f.write(text.encode()))
    return rows
