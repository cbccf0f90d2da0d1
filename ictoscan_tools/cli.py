"""The ictoscan command: synth, scan, trace, batch, export and demo."""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import tempfile
import time
from pathlib import Path
from typing import NoReturn, Sequence

import numpy as np

from . import events as ev
from . import job, network, scanning
from .outputs.atomic import write_atomically, written_atomically
from .synthetic import scoring, synth, wells
from .progress import ProgressBar

DEMO_SEED = 7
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


def index_range(text: str) -> tuple[int, int]:
    first, last = parse_pair(text, ":", "a range")
    if first > last:
        raise argparse.ArgumentTypeError(f"a range runs from low to high, not {text!r}")
    return first, last


def memory_size(text: str) -> int:
    try:
        return scanning.parse_size(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def add_layout_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--well", metavar="NAME", help="only the well NAME (e.g. Well_A1) of a recording of several wells")
    p.add_argument("--grid-cols", type=positive(int), default=64, metavar="N",
                   help="electrodes per row of a well-based recording, which the file does not state reliably (default 64)")


def link_distance(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be a whole number of electrodes, 0 or more, not {text!r}")
    return value


def pitch(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be a positive number of micrometres, not {text!r}")
    return value


def add_network_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--link-distance", type=link_distance, default=network.DEFAULT_LINK_DISTANCE, metavar="N",
                   help="intervals that overlap in time on electrodes at most N rows and N columns apart belong to "
                   f"one network event (default {network.DEFAULT_LINK_DISTANCE})")
    p.add_argument("--pitch-um", type=pitch, metavar="UM",
                   help="the distance between neighbouring electrodes in micrometres, for speeds in mm/s")


def add_memory_option(p: argparse.ArgumentParser) -> None:
    share = f"{scanning.MEMORY_SHARE:.0%}".replace("%", "%%")  # argparse formats help with %
    p.add_argument(
        "--memory", type=memory_size, metavar="SIZE",
        help=f"memory to use, e.g. 512M or 8G (default {share} of the memory available at the start, "
        f"now {scanning.format_size(scanning.default_memory_limit())})",
    )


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
    try:
        options = synth.SynthOptions(
            rows, cols, args.fs, args.minutes, args.seed, not args.no_calibration,
            chunked=args.chunked, gzip_level=args.gzip, layout=args.layout, wells=args.wells,
            settings_form=args.settings_form,
        )
    except ValueError as error:
        raise UserError(str(error)) from None
    synthesise(Path(args.out), options)
    return 0


# --- scan ---------------------------------------------------------------------


def opened(recording: Path, well: str | None = None, grid_cols: int = 64) -> list[scanning.Recording]:
    """The recordings in the file (one, or one per well; only ``well`` when
    given), or one line saying why they cannot be scanned."""
    try:
        if well is None:
            found = scanning.open_recordings(recording, grid_cols)
        else:
            found = [scanning.open_recording(recording, well, grid_cols)]
    except scanning.UnreadableRecording as error:
        raise UserError(str(error)) from None
    for facts in found:
        problem = scanning.rate_problem(facts)
        if problem:
            raise UserError(problem)
    return found


def opened_one(recording: Path, well: str | None, grid_cols: int) -> scanning.Recording:
    found = opened(recording, well, grid_cols)
    if len(found) > 1:
        raise UserError(f"{recording}: holds the wells {', '.join(f.well for f in found)}; choose one with --well")
    return found[0]


def scan(facts: scanning.Recording, out: Path, options: job.JobOptions) -> job.JobReport:
    """Runs the scan job over the recording into out (events.csv,
    network_events.csv, summary.json, scan.log and, on request, scan.png,
    network_events.png, report.html and the exports) and prints the table."""
    from .export import ExportError

    recording = facts.path
    writable_dir(out)
    if not scanning.select_channels(facts, options.rows, options.cols):
        raise UserError(f"{recording}: no electrode lies in the selected rows and columns")
    bar = ProgressBar()
    try:
        done = job.scan_into(out, facts, options, progress=bar)
    except scanning.MemoryLimitTooSmall as error:
        raise UserError(f"{recording}: {error} (give more with --memory)") from None
    except MemoryError:
        raise UserError(f"{recording}: out of memory; give a smaller --memory") from None
    except (scanning.UnreadableRecording, ExportError) as error:
        raise UserError(str(error)) from None
    finally:
        bar.close()
    print(ev.format_summary(done.summary))
    for note in facts.notes:
        print(f"note: {note}")
    print(f"scanned in {done.summary['wall_s']:.1f} s; wrote {', '.join(str(out / name) for name in done.files)}")
    return done


def cmd_scan(args) -> int:
    recording = Path(args.recording)
    out = Path(args.out) if args.out else Path(recording.stem + "_ictoscan")
    require_export_libraries(args.export)
    found = opened(recording, args.well, args.grid_cols)
    options = job.JobOptions(analysis=not args.no_analysis, plot=args.plot, report=args.report, memory=args.memory,
                             rows=args.rows, cols=args.cols, link_distance=args.link_distance, pitch_um=args.pitch_um,
                             export=args.export)
    if len(found) == 1:
        scan(found[0], out, options)
        return 0
    # A plate: each well is a recording of its own, in a folder named after it.
    wells = {}
    for facts in found:
        print(f"\n{facts.well}:")
        done = scan(facts, out / facts.well, options)
        wells[facts.well] = {"folder": facts.well, "channels": len(facts.positions),
                             "intervals": {kind: sum(e.kind == kind for e in done.events) for kind in ev.KINDS},
                             "network_events": done.summary["network"]["events"]}
    write_atomically(out / job.SUMMARY, json.dumps({"recording": str(recording), "wells": wells}, indent=1))
    print(f"\nscanned {len(wells)} wells into {out}")
    return 0


# --- trace --------------------------------------------------------------------


def cmd_trace(args) -> int:
    recording = Path(args.recording)
    facts = opened_one(recording, args.well, args.grid_cols)
    row, col = args.channel
    if args.channel not in facts.positions:
        raise UserError(f"{recording} has no channel at row {row}, column {col}")
    if facts.frames == 0:
        raise UserError(f"{recording}: holds no samples to trace")
    fs = facts.sampling_rate
    start = 0.0 if args.start is None else args.start
    end = facts.duration_s if args.end is None else args.end
    if not start < end:
        raise UserError(f"--start ({start:g} s) must lie before --end ({end:g} s)")
    try:
        x = scanning.read_traces(facts, [args.channel], memory=args.memory)[args.channel]
    except (scanning.MemoryLimitTooSmall, MemoryError) as error:
        raise UserError(f"{recording}: cannot read the channel: {error}") from None
    except scanning.UnreadableRecording as error:
        raise UserError(str(error)) from None
    t = np.arange(len(x)) / fs
    spikeloom = extension("spikeloom")
    # A spacing longer than the trace means the same as the whole trace, and keeps within spikeloom's integer.
    distance = max(1, min(len(x), int(args.distance_ms * fs / 1000.0)))
    analyser = spikeloom.Spikeloom(t, n_std_dev=args.n_std_dev, distance=distance, sampling_rate=fs)
    peak_t, peak_v, slope_t, slope_v = analyser.analyze_signal(x, start, end)
    print(f"channel ({row},{col}), {start:g} to {end:g} s: {len(peak_t)} peaks, {len(slope_t)} max-slope points")
    print(f"{'peak s':>12}{'value ' + facts.unit:>14}")
    for pt, pv in list(zip(peak_t, peak_v))[:LISTED_PEAKS]:
        print(f"{pt:>12.4f}{pv:>14.4f}")
    if len(peak_t) > LISTED_PEAKS:
        print(f"... {len(peak_t) - LISTED_PEAKS} more")
    if args.plot:
        out = writable_dir(Path(args.out))
        from .outputs.plots import plot_trace

        window = (t >= start) & (t < end)
        png = out / f"trace_{row}_{col}.png"
        with written_atomically(png) as partial, open(partial, "wb") as image:
            plot_trace(image, t[window], x[window], (peak_t, peak_v), (slope_t, slope_v), f"{facts.name} ({row},{col})",
                       unit=facts.unit)
        print(f"wrote {png}")
    return 0


# --- batch --------------------------------------------------------------------


def cmd_batch(args) -> int:
    from . import batch

    require_export_libraries(args.export)
    out = writable_dir(Path(args.out))
    recordings = batch.find_recordings([Path(p) for p in args.inputs])
    if not recordings:
        raise UserError(f"no recordings (HDF5 files) in {', '.join(args.inputs)}")
    try:
        with batch.connect(args.workers, args.scheduler) as client:
            outcome = batch.run_batch(recordings, out, client, memory=args.memory, force=args.force,
                                      plot=args.plot, report=args.report, link_distance=args.link_distance,
                                      pitch_um=args.pitch_um, export=args.export)
    except (batch.BatchError, batch.ClusterLost) as error:
        raise UserError(str(error)) from None
    if outcome.failed:
        raise UserError(f"{outcome.failed} of {outcome.total} recordings failed; see {out / batch.FAILURES_CSV}")
    return 0


# --- export -------------------------------------------------------------------


def export_formats(text: str) -> tuple[str, ...]:
    from .export import parse_formats

    try:
        return parse_formats(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def require_export_libraries(formats: Sequence[str]) -> None:
    """Before a scan asked to export: one line naming the extra to install when a library is missing."""
    from .export import MissingExtra, require_libraries

    try:
        require_libraries(formats)
    except MissingExtra as error:
        raise UserError(str(error)) from None


def add_export_option(p: argparse.ArgumentParser, where: str) -> None:
    p.add_argument("--export", type=export_formats, default=(), metavar="nwb,bids,mne",
                   help=f"also write the results in the forms other tools read, {where}: scan.nwb, bids/ "
                   "(events.tsv, channels.tsv and their sidecars), scan-annot.txt (MNE annotations); "
                   "as ictoscan export writes them")


def cmd_export(args) -> int:
    from .export import ExportError, export_folder, export_formats

    try:
        if len(args.to) == 1:
            written = [export_folder(args.scan_dir, args.to[0], args.out)]
        else:
            written = export_formats(args.scan_dir, args.to, args.out)
    except ExportError as error:
        raise UserError(str(error)) from None
    for path in written:
        print(f"wrote {path}")
    return 0


# --- demo ---------------------------------------------------------------------


def cmd_demo(args) -> int:
    directory = writable_dir(Path(args.dir))
    started = time.perf_counter()
    recording = directory / "demo.h5"
    truth = synthesise(recording, synth.SynthOptions(seed=DEMO_SEED))
    options = job.JobOptions(plot=True, report=True, link_distance=args.link_distance, pitch_um=args.pitch_um)
    done = scan(opened_one(recording, None, 64), directory, options)
    found, analysis = done.events, done.network
    scores = scoring.score(truth, found)
    noisy = scoring.noisy_quiet_channels(truth, found)
    n_quiet = sum(c.role == synth.QUIET for c in truth.channels)
    print("\nplanted versus detected (overlap on the same electrode):")
    print(scoring.format_scores(scores, noisy, n_quiet))
    network_scores, network_passed = scoring.score_network(truth, found, analysis)
    print()
    print(scoring.format_network_scores(network_scores, analysis.link_distance))
    print(f"demo wall time {time.perf_counter() - started:.1f} s")
    if not scoring.meets_targets(scores, noisy):
        raise UserError("the detector missed planted events or reported events on quiet channels")
    if not network_passed:
        raise UserError("planted network events were not found as planted")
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
    p.add_argument("--chunked", action="store_true", help="store the raw counts in chunks (about 1 MiB each)")
    p.add_argument("--gzip", type=int, metavar="LEVEL", help="gzip-compress the raw counts at LEVEL 0-9 (implies --chunked)")
    p.add_argument("--layout", choices=(synth.CLASSIC, synth.WELLS), default=synth.CLASSIC,
                   help="the file layout: the older one with recording variables and a channel table (default), "
                   "or the newer one with a table of contents and wells")
    p.add_argument("--wells", type=positive(int), default=1, help="with --layout wells: the number of wells (default 1)")
    p.add_argument("--settings-form", choices=wells.SETTINGS_FORMS, default="attributes",
                   help="with --layout wells: where the converter settings are stored (default attributes)")
    p.set_defaults(run=cmd_synth)

    p = commands.add_parser(
        "scan", help="detect events on every channel of a recording",
        description="Detect seizures, discharges and status epilepticus on every selected electrode. The recording "
        "is read in groups of channels that fit the memory limit, so recordings of any size can be scanned.",
    )
    p.add_argument("recording", metavar="REC.h5")
    p.add_argument("--out", metavar="DIR", help="output directory (default REC_ictoscan)")
    add_memory_option(p)
    p.add_argument("--rows", type=index_range, metavar="A:B", help="only electrodes in rows A to B (inclusive)")
    p.add_argument("--cols", type=index_range, metavar="A:B", help="only electrodes in columns A to B (inclusive)")
    p.add_argument("--no-analysis", action="store_true", help="only read and convert the channels")
    p.add_argument("--plot", action="store_true", help="also write scan.png and network_events.png")
    p.add_argument("--report", action="store_true", help="also write report.html, a page to open in a browser")
    add_export_option(p, "into DIR")
    add_network_options(p)
    add_layout_options(p)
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
    add_memory_option(p)
    add_layout_options(p)
    p.set_defaults(run=cmd_trace)

    p = commands.add_parser(
        "export", help="write a scan folder's results as NWB, BIDS events or MNE annotations",
        description="Convert the results of a finished scan (no new scan) into the forms other tools read: an NWB "
        "file (scan.nwb), BIDS events.tsv and channels.tsv with their sidecars (bids/), or MNE annotations "
        "(scan-annot.txt). Electrodes are named r<row>c<col> in all of them.",
    )
    p.add_argument("scan_dir", metavar="SCAN_DIR", help="a folder written by scan (or one recording's folder of a batch)")
    p.add_argument("--to", type=export_formats, required=True, metavar="nwb|bids|mne",
                   help="the form, or several as a comma list (nwb,bids,mne)")
    p.add_argument("--out", metavar="PATH", help="the file to write (for bids, the directory; a directory that exists takes the usual "
                   "name); with several forms, the directory to write them into under their usual names (default: "
                   "the scan folder)")
    p.set_defaults(run=cmd_export)

    p = commands.add_parser("demo", help="synthesise, scan and compare planted with detected events")
    p.add_argument("--dir", default="ictoscan-demo", help="working directory (default ictoscan-demo)")
    add_network_options(p)
    p.set_defaults(run=cmd_demo)

    p = commands.add_parser(
        "batch", help="scan many recordings on a Dask cluster, resuming where a run stopped",
        description="Scan every recording named and every HDF5 file found in the directories named (with their "
        "subdirectories; a file counts as HDF5 when it carries the HDF5 signature at its start or after a user "
        "block, whatever its extension). Each recording is scanned in Dask tasks within --memory per task, on a "
        "local cluster of worker processes or on a running cluster whose workers see the same paths. DIR gets a "
        "folder per recording with what scan writes (the exports asked for included), recordings.csv, events.csv, network_events.csv and "
        "failures.csv; recordings whose outputs are complete and whose file is unchanged since are skipped unless "
        "--force.",
    )
    p.add_argument("inputs", nargs="+", metavar="REC_OR_DIR")
    p.add_argument("--out", metavar="DIR", required=True, help="output directory")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--workers", type=positive(int), metavar="N",
                       help=f"worker processes of the local cluster (default one per core: {os.cpu_count()})")
    where.add_argument("--scheduler", metavar="ADDRESS", help="a running dask.distributed scheduler, e.g. tcp://host:8786")
    p.add_argument("--memory", type=memory_size, metavar="SIZE",
                   help="memory per task, e.g. 512M or 8G (default half the workers' memory limit per worker thread); "
                   "a recording that does not fit one pass over the file is scanned in groups of electrode rows")
    p.add_argument("--force", action="store_true", help="scan every recording again")
    p.add_argument("--plot", action="store_true", help="also write scan.png and network_events.png per recording")
    p.add_argument("--report", action="store_true", help="also write report.html per recording and an index report.html in DIR")
    add_export_option(p, "per recording, into its folder")
    add_network_options(p)
    p.set_defaults(run=cmd_batch)
    return top


def subject_of(args: argparse.Namespace) -> str:
    """What a failure is about: the recording, or the file being written."""
    return str(getattr(args, "recording", None) or getattr(args, "scan_dir", None) or getattr(args, "out", None)
               or getattr(args, "dir", None) or args.command)


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    try:
        return args.run(args)
    except UserError as error:
        print(f"ictoscan: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("ictoscan: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of our output went away (a pager, head): nothing to report.
        sys.stderr.close()
        return 1
    except MemoryError:
        print(f"ictoscan: error: {subject_of(args)}: out of memory; give a smaller --memory", file=sys.stderr)
        return 1
    except Exception as error:  # noqa: BLE001 - one line instead of a traceback, as for every other failure
        if os.environ.get("ICTOSCAN_DEBUG"):
            raise
        print(f"ictoscan: error: {subject_of(args)}: {args.command} failed: {type(error).__name__}: {error} "
              "(set ICTOSCAN_DEBUG=1 for the traceback)", file=sys.stderr)
        return 1
