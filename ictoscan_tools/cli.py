"""The ictoscan command: synth, scan, trace and demo."""

from __future__ import annotations

import argparse
import json
import sys
import tempfile
import time
from pathlib import Path
from typing import NoReturn, Sequence

import numpy as np

from . import events as ev
from . import layout, scoring, synth

DEMO_SEED = 7
TOP_TRACES = 4
LISTED_PEAKS = 20


class UserError(Exception):
    """A mistake the user can fix; reported as one line, without a traceback."""


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message}\n")


def parse_pair(text: str, separator: str, what: str) -> tuple[int, int]:
    parts = text.split(separator)
    try:
        a, b = (int(p) for p in parts)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{what} must be two integers as A{separator}B, not {text!r}") from None
    return a, b


def grid(text: str) -> tuple[int, int]:
    rows, cols = parse_pair(text, "x", "--grid")
    if rows < 1 or cols < 1 or rows * cols > 4096:
        raise argparse.ArgumentTypeError(f"--grid must hold 1 to 4096 electrodes, not {text!r}")
    return rows, cols


def channel(text: str) -> tuple[int, int]:
    return parse_pair(text, ",", "--channel")


def positive(kind):
    def convert(text: str):
        value = kind(text)
        if value <= 0:
            raise argparse.ArgumentTypeError(f"must be positive, not {text!r}")
        return value

    convert.__name__ = kind.__name__
    return convert


def writable_dir(path: Path) -> Path:
    try:
        path.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryFile(dir=path):
            pass
    except OSError as error:
        raise UserError(f"cannot write to {path}: {error.strerror or error}") from None
    return path


def extension(name: str):
    try:
        return __import__(name)
    except ImportError as error:
        raise UserError(f"the {name} extension module is not available ({error}); build and install the project first") from None


# --- synth --------------------------------------------------------------------


def synthesise(path: Path, options: synth.SynthOptions) -> synth.GroundTruth:
    writable_dir(path.parent)
    started = time.perf_counter()
    try:
        truth = synth.synthesise(path, options)
    except OSError as error:
        raise UserError(f"cannot write {path}: {error.strerror or error}") from None
    roles = {role: sum(c.role == role for c in truth.channels) for role in synth.ROLES}
    planted = {kind: sum(e.kind == kind for c in truth.channels for e in c.events) for kind in (*synth.DETECTABLE_KINDS, synth.SPIKE)}
    print(
        f"wrote {path} ({len(truth.channels)} channels, {truth.duration_s:.0f} s at {truth.sampling_rate:g} Hz) "
        f"in {time.perf_counter() - started:.1f} s and its ground truth {synth.truth_path(path)}"
    )
    print("channels: " + ", ".join(f"{n} {role}" for role, n in roles.items()))
    print("planted:  " + ", ".join(f"{n} {kind}" for kind, n in planted.items()))
    return truth


def cmd_synth(args) -> int:
    rows, cols = args.grid
    options = synth.SynthOptions(rows, cols, args.fs, args.minutes, args.seed, not args.no_calibration)
    synthesise(Path(args.out), options)
    return 0


# --- scan ---------------------------------------------------------------------


def recording_facts(path: Path) -> tuple[list[tuple[int, int]], float, float]:
    """Positions, sampling rate and duration, checking the layout first."""
    with layout.open_recording(path) as f:
        fs = layout.sampling_rate(f)
        n_frames = int(np.asarray(f[f"{layout.VARS}/NRecFrames"]).reshape(-1)[0])
        return layout.positions(f), fs, n_frames / fs


def most_active(results, events: Sequence[ev.Event], count: int):
    """The busiest channel of each kind first, then the busiest of the rest,
    by time spent in intervals."""
    busy: dict[tuple[int, int], float] = {}
    for e in events:
        busy[e.position] = busy.get(e.position, 0.0) + e.end_s - e.start_s
    ranked = sorted(busy, key=lambda p: -busy[p])
    leaders = [next(p for p in ranked if any(e.position == p and e.kind == kind for e in events)) for kind in {e.kind for e in events}]
    chosen = sorted(set(leaders), key=ranked.index)
    chosen += [p for p in ranked if p not in chosen]
    by_position = {(r.Row, r.Col): r for r in results}
    return [by_position[p] for p in chosen[:count]]


def scan(recording: Path, out: Path, analysis: bool, plot: bool) -> list[ev.Event]:
    """Runs the detector over the whole recording and writes events.csv,
    summary.json and (with plot) scan.png into out; prints the table."""
    from .progress import run_with_progress

    positions, fs, duration_s = recording_facts(recording)
    writable_dir(out)
    ictoscan = extension("ictoscan")
    log = out / "scan.log"
    try:
        results, wall_s = run_with_progress(
            lambda directory: ictoscan.processAllChannels(str(recording), analysis, directory), len(positions), log
        )
    except RuntimeError as error:
        raise UserError(f"{recording}: {error} (details in {log})") from None
    found = ev.events_of(results)
    ev.write_csv(found, out / "events.csv")
    summary = ev.summarise(found, len(results), str(recording), duration_s)
    summary.update(analysis=analysis, sampling_rate=fs, wall_s=wall_s)
    (out / "summary.json").write_text(json.dumps(summary, indent=1))
    print(ev.format_summary(summary))
    print(f"scanned in {wall_s:.1f} s; wrote {out / 'events.csv'} and {out / 'summary.json'}")
    if plot:
        traces = [((r.Row, r.Col), fs, np.asarray(r.signal)) for r in most_active(results, found, TOP_TRACES)]
        from .plots import plot_scan

        plot_scan(out / "scan.png", found, positions, duration_s, traces, recording.name)
        print(f"wrote {out / 'scan.png'}")
    return found


def cmd_scan(args) -> int:
    recording = Path(args.recording)
    out = Path(args.out) if args.out else Path(recording.stem + "_ictoscan")
    scan(recording, out, not args.no_analysis, args.plot)
    return 0


# --- trace --------------------------------------------------------------------


def cmd_trace(args) -> int:
    recording = Path(args.recording)
    with layout.open_recording(recording) as f:
        positions = layout.positions(f)
        if args.channel not in positions:
            row, col = args.channel
            raise UserError(f"{recording} has no channel at row {row}, column {col}")
        fs = layout.sampling_rate(f)
        x = layout.read_channel(f, positions.index(args.channel))
    t = np.arange(len(x)) / fs
    start = 0.0 if args.start is None else args.start
    end = len(x) / fs if args.end is None else args.end
    if not start < end:
        raise UserError(f"--start ({start:g} s) must lie before --end ({end:g} s)")
    spikeloom = extension("spikeloom")
    analyser = spikeloom.Spikeloom(t, n_std_dev=args.n_std_dev, distance=max(1, int(args.distance_ms * fs / 1000.0)), sampling_rate=fs)
    peak_t, peak_v, slope_t, slope_v = analyser.analyze_signal(x, start, end)
    row, col = args.channel
    print(f"channel ({row},{col}), {start:g} to {end:g} s: {len(peak_t)} peaks, {len(slope_t)} max-slope points")
    print(f"{'peak s':>12}{'value':>12}")
    for pt, pv in list(zip(peak_t, peak_v))[:LISTED_PEAKS]:
        print(f"{pt:>12.4f}{pv:>12.4f}")
    if len(peak_t) > LISTED_PEAKS:
        print(f"... {len(peak_t) - LISTED_PEAKS} more")
    if args.plot:
        out = writable_dir(Path(args.out))
        from .plots import plot_trace

        window = (t >= start) & (t < end)
        png = out / f"trace_{row}_{col}.png"
        plot_trace(png, t[window], x[window], (peak_t, peak_v), (slope_t, slope_v), f"{recording.name} ({row},{col})")
        print(f"wrote {png}")
    return 0


# --- demo ---------------------------------------------------------------------


def cmd_demo(args) -> int:
    directory = writable_dir(Path(args.dir))
    started = time.perf_counter()
    recording = directory / "demo.h5"
    truth = synthesise(recording, synth.SynthOptions(seed=DEMO_SEED))
    found = scan(recording, directory, analysis=True, plot=True)
    scores = scoring.score(truth, found)
    noisy = scoring.noisy_quiet_channels(truth, found)
    n_quiet = sum(c.role == synth.QUIET for c in truth.channels)
    print("\nplanted versus detected (overlap on the same electrode):")
    print(scoring.format_scores(scores, noisy, n_quiet))
    print(f"demo wall time {time.perf_counter() - started:.1f} s")
    if not scoring.meets_targets(scores, noisy):
        raise UserError("the detector missed planted events or reported events on quiet channels")
    return 0


# --- entry point ----------------------------------------------------------------


def parser() -> Parser:
    top = Parser(prog="ictoscan", description="Find seizures, discharges and status epilepticus in MEA recordings.")
    commands = top.add_subparsers(dest="command", required=True, parser_class=Parser)

    p = commands.add_parser("synth", help="write a synthetic recording with planted events and its ground truth")
    p.add_argument("out", metavar="OUT.h5")
    p.add_argument("--grid", type=grid, default=(8, 8), help="ROWSxCOLS electrodes (default 8x8)")
    p.add_argument("--fs", type=positive(float), default=2000.0, help="sampling rate in Hz (default 2000)")
    p.add_argument("--minutes", type=positive(float), default=10.0, help="length (default 10)")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--no-calibration", action="store_true", help="leave out the calibration attributes (legacy conversion)")
    p.set_defaults(run=cmd_synth)

    p = commands.add_parser("scan", help="detect events on every channel of a recording")
    p.add_argument("recording", metavar="REC.h5")
    p.add_argument("--out", metavar="DIR", help="output directory (default REC_ictoscan)")
    p.add_argument("--no-analysis", action="store_true", help="only load the channels")
    p.add_argument("--plot", action="store_true", help="also write scan.png")
    p.set_defaults(run=cmd_scan)

    p = commands.add_parser("trace", help="peaks and max-slope points of one channel (spikeloom)")
    p.add_argument("recording", metavar="REC.h5")
    p.add_argument("--channel", type=channel, required=True, metavar="ROW,COL")
    p.add_argument("--start", type=float, metavar="S")
    p.add_argument("--end", type=float, metavar="S")
    p.add_argument("--n-std-dev", type=positive(float), default=5.0, help="peak threshold in standard deviations (default 5)")
    p.add_argument("--distance-ms", type=positive(float), default=50.0, help="least spacing of peaks (default 50 ms)")
    p.add_argument("--plot", action="store_true", help="also write trace_ROW_COL.png")
    p.add_argument("--out", metavar="DIR", default=".", help="directory of the plot (default .)")
    p.set_defaults(run=cmd_trace)

    p = commands.add_parser("demo", help="synthesise, scan and compare planted with detected events")
    p.add_argument("--dir", default="ictoscan-demo", help="working directory (default ictoscan-demo)")
    p.set_defaults(run=cmd_demo)
    return top


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    try:
        return args.run(args)
    except (UserError, layout.NotARecording) as error:
        print(f"ictoscan: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("ictoscan: interrupted", file=sys.stderr)
        return 130
