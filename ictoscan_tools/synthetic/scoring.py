"""Planted-versus-detected comparison of a synthetic recording."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Sequence

from ..events import Event
from .synth import DETECTABLE_KINDS, QUIET, GroundTruth, PlantedEvent


@dataclass(frozen=True)
class KindScore:
    kind: str
    planted: int
    found: int  # planted events overlapped by a detected interval of the same kind
    detected: int
    matched: int  # detected intervals that overlap a planted event of the same kind

    @property
    def recall(self) -> float | None:
        return self.found / self.planted if self.planted else None

    @property
    def precision(self) -> float | None:
        return self.matched / self.detected if self.detected else None


def overlaps(a_start: float, a_end: float, b_start: float, b_end: float) -> bool:
    """Closed intervals share at least one instant."""
    return a_start <= b_end and b_start <= a_end


def hits(event: Event | PlantedEvent, others: Sequence[Event | PlantedEvent]) -> bool:
    return any(overlaps(event.start_s, event.end_s, o.start_s, o.end_s) for o in others)


def score(truth: GroundTruth, events: Sequence[Event]) -> list[KindScore]:
    """Per detectable kind: recall and precision by interval overlap on the same electrode."""
    scores = []
    for kind in DETECTABLE_KINDS:
        planted = {(c.row, c.col): [e for e in c.events if e.kind == kind] for c in truth.channels}
        detected: dict[tuple[int, int], list[Event]] = {}
        for e in events:
            if e.kind == kind:
                detected.setdefault(e.position, []).append(e)
        scores.append(
            KindScore(
                kind,
                planted=sum(len(p) for p in planted.values()),
                found=sum(hits(p, detected.get(pos, [])) for pos, ps in planted.items() for p in ps),
                detected=sum(len(d) for d in detected.values()),
                matched=sum(hits(d, planted.get(pos, [])) for pos, ds in detected.items() for d in ds),
            )
        )
    return scores


def noisy_quiet_channels(truth: GroundTruth, events: Sequence[Event]) -> list[tuple[int, int]]:
    """Quiet electrodes (nothing planted) that nevertheless report intervals."""
    quiet = {(c.row, c.col) for c in truth.channels if c.role == QUIET}
    return sorted(quiet & {e.position for e in events})


def format_scores(scores: Sequence[KindScore], noisy_quiet: Sequence[tuple[int, int]], n_quiet: int) -> str:
    def ratio(value: float | None) -> str:
        return "-" if value is None else f"{100.0 * value:.0f}%"

    lines = [f"{'kind':<20}{'planted':>8}{'found':>7}{'recall':>8}{'detected':>10}{'matched':>9}{'precision':>11}"]
    for s in scores:
        lines.append(
            f"{s.kind:<20}{s.planted:>8}{s.found:>7}{ratio(s.recall):>8}{s.detected:>10}{s.matched:>9}{ratio(s.precision):>11}"
        )
    lines.append(f"quiet channels reporting events: {len(noisy_quiet)} of {n_quiet}")
    return "\n".join(lines)


def meets_targets(scores: Sequence[KindScore], noisy_quiet: Sequence[tuple[int, int]]) -> bool:
    """Every seizure and status-epilepticus stretch found, at least 90% of
    the discharge trains, and nothing on quiet channels."""
    required = {"seizure": 1.0, "status_epilepticus": 1.0, "discharge": 0.9}
    return not noisy_quiet and all(s.recall is None or s.recall >= required[s.kind] for s in scores)
