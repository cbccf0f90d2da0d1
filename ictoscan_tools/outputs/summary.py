"""The texts of a scan's folder: summary.json's record and scan.log."""

from __future__ import annotations

from importlib import metadata

from .. import events as ev
from .. import scanning
from ..electrodes import measure_medians


def program_version() -> str:
    try:
        return metadata.version("ictoscan")
    except metadata.PackageNotFoundError:
        return "unknown"


def plural(count: int, one: str, many: str) -> str:
    return f"{count} {one if count == 1 else many}"


def summary_of(result: scanning.ScanResult, analysis: bool, outputs: list[str]) -> dict:
    """What summary.json holds: the event counts (events.summarise), the
    medians per kind of the interval measures, the network events
    (NetworkAnalysis.summary), the recording's facts, how the scan went, and
    the files the scan wrote."""
    facts = result.recording
    summary = ev.summarise(result.events, len(result.channels), str(facts.path), facts.duration_s)
    if facts.well:
        summary["well"] = facts.well
    summary.update(
        unit=facts.unit,
        conversion=facts.calibration,
        sampling_rate=facts.sampling_rate,
        analysis=analysis,
        medians=measure_medians(result.events),
        network=result.network_events.summary(),
        wall_s=result.wall_s,
        memory_limit=result.memory_limit,
        passes=result.passes,
        streamed=result.streamed,
        version=program_version(),
        outputs=outputs,
    )
    return summary


def network_settings(link_distance: int, pitch_um: float | None) -> str:
    pitch = "no electrode pitch given (no speeds in mm/s)" if pitch_um is None else f"electrode pitch {pitch_um:g} µm"
    return f"network events: link distance {plural(link_distance, 'electrode', 'electrodes')}, {pitch}"


def log_text(result: scanning.ScanResult) -> str:
    facts = result.recording
    split = (f"; {result.tasks} tasks of electrode rows, each within the limit, "
             f"{plural(result.passes, 'pass', 'passes')} over the file in all" if result.tasks > 1 else
             f", {plural(result.passes, 'pass', 'passes')} over the file")
    lines = [
        f"recording: {facts.path}" + (f" {facts.well}" if facts.well else ""),
        f"channels scanned: {len(result.channels)} of {len(facts.positions)}; {facts.frames} frames at {facts.sampling_rate:g} Hz",
        f"samples in {facts.unit}, converted with the {facts.calibration}",
        f"memory limit {scanning.format_size(result.memory_limit)}: {plural(result.workers, 'worker', 'workers')}, " +
        (f"every channel streamed block by block, {plural(result.passes, 'pass', 'passes')} over the whole file "
         "and others over the parts the detector reads again" if result.streamed else
         f"{plural(result.channels_per_pass, 'channel', 'channels')} per pass{split}"),
        network_settings(result.network_events.link_distance, result.network_events.pitch_um),
        *(f"note: {note}" for note in facts.notes),
        f"wall time {result.wall_s:.1f} s",
    ]
    return "\n".join(lines) + "\n"
